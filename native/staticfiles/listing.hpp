// Directory listing pages: entries, HTML escaping and the page bytes.
// Reading a directory is the resolver's job; this renders what it read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "staticfiles/planner.hpp"

namespace tarnwick::staticfiles {

struct ListingEntry {
    // Valid UTF-8: a raw name that is not is converted with one U+FFFD per
    // invalid sequence (see from_raw_name).
    std::string name;
    // The entry itself is a directory (links not followed).
    bool is_dir = false;

    // An entry from a name as the file system returned it.
    static ListingEntry from_raw_name(std::string_view raw_name, bool is_dir);
    friend bool operator==(const ListingEntry&, const ListingEntry&) = default;
};

// Ascending by the names' bytes, stable; a name that is a prefix of another
// comes first.
void sort_listing_entries(std::vector<ListingEntry>& entries);

enum class ListingError : std::uint8_t {
    Failed,        // the directory could not be read
    ExceedsBound,  // the page does not fit max_listing_response_bytes
};
std::string_view display(ListingError e) noexcept;

// Fixed pieces of the page.
inline constexpr std::string_view kListingHead =
    "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Directory listing</title>\n</head>\n"
    "<body>\n<h1>Directory listing</h1>\n<ul>\n";
inline constexpr std::string_view kListingTail = "</ul>\n</body>\n</html>\n";
static_assert(kListingHead.size() == 133 && kListingTail.size() == 22);

// The page for entries in the order given (sort them first). Every link is
// the percent-encoded name and every text the HTML-escaped name; a directory
// gets a "/" after both. Fails with ExceedsBound, and no partial page, when
// the whole page would be longer than max_bytes.
Result<std::string, ListingError> render_listing_page(std::span<const ListingEntry> entries,
                                                      std::size_t max_bytes);

// The 200 plan of a listing page: content-type, content-length (HEAD only; a
// GET takes it from the body), x-content-type-options,
// content-security-policy and referrer-policy, in that order; the page as
// the body, or no body for HEAD.
Result<ResponsePlan, ListingError> listing_plan(std::span<const ListingEntry> entries, std::size_t max_bytes,
                                                bool is_head);

struct ResolvedDirectory;
struct StaticPolicy;
// Lists the directory under the root's policy (at most max_entries entries)
// and plans its page; a directory that cannot be read fails with Failed.
Result<ResponsePlan, ListingError> listing_response(const ResolvedDirectory& dir, const StaticPolicy& policy,
                                                    std::size_t max_entries, std::size_t max_bytes, bool is_head);

namespace lib {

// Escapes & " ' < > and the control characters U+0000-U+001F and
// U+007F-U+009F ("&#x85;"); everything else is copied. Input that is not
// valid UTF-8 is first repaired with one U+FFFD per invalid sequence.
std::string escape_html(std::string_view text);
void append_escaped_html(std::string& out, std::string_view text);

}  // namespace lib

}  // namespace tarnwick::staticfiles
