/*
 * Turns directory entries into an HTML page of bounded size and wraps that page in a 200 response
 * plan. listing_response reads the directory under the policy and hands the entries to
 * listing_plan, which renders them through render_listing_page and then sets headers and body.
 * Every item is appended to one string, its name percent-encoded for the link and HTML-escaped for
 * the text. The order of the entries is kept as given, and failures come back as a ListingError
 * without a partial page.
 */
#include "staticfiles/listing.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "staticfiles/secure_root.hpp"

namespace tarnwick::staticfiles {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Writes at most two digits, so cp must stay below 0x100 or the table index runs past its end.
// There is no leading zero: 0x7 gives "&#x7;" and 0x9F gives "&#x9F;".
void append_hex_reference(std::string& out, unsigned cp) {
    out += "&#x";
    if (cp >= 0x10) out.push_back(kUpperHex[cp >> 4]);
    out.push_back(kUpperHex[cp & 0xF]);
    out.push_back(';');
}

// Escapes valid UTF-8. The C1 controls U+0080-U+009F are the two-byte
// sequences C2 80 to C2 9F.
void append_escaped_valid(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char b = ascii::byte(text[i]);
        switch (b) {
            case '&': out += "&amp;"; continue;
            case '"': out += "&quot;"; continue;
            case '\'': out += "&#x27;"; continue;
            case '<': out += "&lt;"; continue;
            case '>': out += "&gt;"; continue;
            default: break;
        }
        if (ascii::is_control(b)) {
            append_hex_reference(out, b);
        } else if (b == 0xC2 && i + 1 < text.size() && ascii::byte(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F have a second byte equal to the code point, so C2 85 becomes
            // "&#x85;". No lower bound is tested because a continuation byte in valid UTF-8 is at
            // least 0x80.
            append_hex_reference(out, ascii::byte(text[i + 1]));
            // Skips the continuation byte, which would otherwise be copied alone and break the
            // UTF-8.
            ++i;
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
}

// Percent-encoding leaves only characters that escape_html copies as they
// are, so the encoded link goes into the page directly.
void append_link(std::string& out, std::string_view name) {
    percent::append_encoded(out, name, percent::is_unreserved);
}

void append_item(std::string& page, const ListingEntry& entry) {
    page += "<li><a href=\"";
    append_link(page, entry.name);
    // Added after the encoding, so it stays a literal path separator in the link.
    if (entry.is_dir) page.push_back('/');
    page += "\">";
    lib::append_escaped_html(page, entry.name);
    if (entry.is_dir) page.push_back('/');
    page += "</a></li>\n";
}

}  // namespace

ListingEntry ListingEntry::from_raw_name(std::string_view raw_name, bool is_dir) {
    return ListingEntry{utf8::is_valid(raw_name) ? std::string(raw_name) : utf8::lossy(raw_name), is_dir};
}

void sort_listing_entries(std::vector<ListingEntry>& entries) {
    // std::string compares its bytes as unsigned char.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
}

std::string_view display(ListingError e) noexcept {
    switch (e) {
        case ListingError::Failed: return "directory listing failed";
        case ListingError::ExceedsBound: return "directory listing exceeds configured bound";
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // about an unhandled new one.
    return "directory listing failed";
}

Result<std::string, ListingError> render_listing_page(std::span<const ListingEntry> entries,
                                                      std::size_t max_bytes) {
    // An empty directory never enters the loop below, so this is its only bound check: 133 + 22 =
    // 155 bytes at least.
    if (max_bytes < kListingHead.size() + kListingTail.size()) return Err{ListingError::ExceedsBound};
    std::string page;
    page.reserve(std::min<std::size_t>(max_bytes, 4096));
    page += kListingHead;
    for (const ListingEntry& entry : entries) {
        append_item(page, entry);
        // Counts the tail before it is appended, so the append after the loop cannot pass the
        // bound. The string overshoots by at most one item before the refusal.
        if (page.size() + kListingTail.size() > max_bytes) return Err{ListingError::ExceedsBound};
    }
    page += kListingTail;
    return page;
}

Result<ResponsePlan, ListingError> listing_plan(std::span<const ListingEntry> entries, std::size_t max_bytes,
                                                bool is_head) {
    auto page = render_listing_page(entries, max_bytes);
    if (!page) return Err{page.error()};
    ResponsePlan plan;
    plan.status = 200;
    plan.headers.reserve(5);
    plan.headers.emplace_back("content-type", "text/html; charset=utf-8");
    // HEAD renders the whole page too, so its length and its ExceedsBound match those of a GET.
    // The size is read here, before the body below moves the page away.
    if (is_head) plan.headers.emplace_back("content-length", std::to_string(page.value().size()));
    plan.headers.emplace_back("x-content-type-options", "nosniff");
    plan.headers.emplace_back("content-security-policy", "default-src 'none'; base-uri 'none'; form-action 'none'");
    plan.headers.emplace_back("referrer-policy", "no-referrer");
    if (is_head) {
        plan.body = PlanBody::Empty{};
    } else {
        plan.body = PlanBody::Bytes{std::move(page).value()};
    }
    return plan;
}

Result<ResponsePlan, ListingError> listing_response(const ResolvedDirectory& dir, const StaticPolicy& policy,
                                                    std::size_t max_entries, std::size_t max_bytes, bool is_head) {
    auto entries = dir.list(max_entries, policy.follow_symlinks, policy.allow_dotfiles);
    // Whatever error list() gives is reduced to Failed; ExceedsBound comes from the page size
    // alone.
    if (!entries) return Err{ListingError::Failed};
    return listing_plan(entries.value(), max_bytes, is_head);
}

namespace lib {

std::string escape_html(std::string_view text) {
    std::string out;
    append_escaped_html(out, text);
    return out;
}

void append_escaped_html(std::string& out, std::string_view text) {
    if (utf8::is_valid(text)) {
        append_escaped_valid(out, text);
    } else {
        append_escaped_valid(out, utf8::lossy(text));
    }
}

}  // namespace lib

}  // namespace tarnwick::staticfiles
