// Header fields and the ordered header block used for request headers,
// response headers, trailers and interim responses. Names are RFC 9110 tokens
// stored as given; values are trimmed, control-free and shared, not copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/result.hpp"
#include "base/shared_bytes.hpp"
#include "http/header_name.hpp"

namespace tarnwick::http {

enum class HeaderFieldError : std::uint8_t {
    InvalidName,
    InvalidValue,
    NameTooLong,
};

// "invalid header name", "invalid header value (contains a control character)",
// "header name too long".
std::string_view display(HeaderFieldError e) noexcept;
// The variant name: "InvalidName", "InvalidValue", "NameTooLong".
std::string_view debug_name(HeaderFieldError e) noexcept;

inline constexpr std::size_t kMaxHeaderNameLength = 256;

struct HeaderField {
    HeaderName name;    // validated token, case as given
    SharedBytes value;  // validated, trimmed
};

// Failure of a unique lookup: the name as the caller passed it and the number
// of fields that matched it (2 or more).
struct DuplicateHeader {
    std::string name;
    std::size_t count = 0;
};

class HeaderBlock {
public:
    using Fields = std::vector<HeaderField>;

    HeaderBlock() = default;
    // Takes over fields already validated (names checked, values trimmed).
    explicit HeaderBlock(Fields fields) noexcept : fields_(std::move(fields)) {}

    // Appends an already validated field; cannot fail.
    void push(HeaderField field) { fields_.push_back(std::move(field)); }
    // Made in its place: no field is made first and moved in. A literal
    // name (or HeaderName::known) costs nothing.
    void push(HeaderName name, SharedBytes value) { fields_.emplace_back(std::move(name), std::move(value)); }
    // Room for n fields in all, so that building a block of a known size does not regrow it.
    void reserve(std::size_t n) { fields_.reserve(n); }

    // Validates the name, then the value, and appends the pair; on failure the
    // block is unchanged and the first error is returned.
    Result<void, HeaderFieldError> try_append(std::string_view name, std::string_view value);
    // As try_append, taking the value bytes over without copying them.
    Result<void, HeaderFieldError> append(std::string_view name, std::string value);
    // As try_append, taking the name over and sharing the value's bytes.
    Result<void, HeaderFieldError> append_shared(HeaderName name, const SharedBytes& value);

    bool contains(std::string_view name) const noexcept;
    // The first value with that name, or null.
    const SharedBytes* get_first(std::string_view name) const noexcept;
    // Every value with that name, in block order.
    std::vector<SharedBytes> get_all(std::string_view name) const;
    // Null when absent, the value when exactly one field matches.
    Result<const SharedBytes*, DuplicateHeader> get_unique(std::string_view name) const;
    // Number of fields with that name.
    std::size_t count(std::string_view name) const noexcept;
    // True when the last field has exactly that name and value and no other
    // field has that name (in any case).
    bool last_is_only(std::string_view name, std::string_view value) const noexcept;

    // Removes every field with that name, keeping the order of the rest.
    void remove_all(std::string_view name);
    // Removes hop-by-hop fields and every field named by a Connection token.
    void strip_hop_by_hop();
    // Keeps the fields whose name satisfies keep(name), in order.
    template <class Pred>
    void retain(Pred keep) {
        std::size_t out = 0;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (keep(std::string_view(fields_[i].name))) {
                if (out != i) fields_[out] = std::move(fields_[i]);
                ++out;
            }
        }
        fields_.resize(out);
    }

    // Copied names, shared values, same order.
    HeaderBlock clone() const { return *this; }
    // Takes the fields out, with their list's room; the block is left empty.
    Fields take_fields() noexcept { return std::move(fields_); }

    // Sum over the fields of name length plus value length, saturating.
    std::uint64_t byte_size() const noexcept;

    std::size_t size() const noexcept { return fields_.size(); }
    bool empty() const noexcept { return fields_.empty(); }
    const Fields& fields() const noexcept { return fields_; }
    Fields::const_iterator begin() const noexcept { return fields_.begin(); }
    Fields::const_iterator end() const noexcept { return fields_.end(); }
    const HeaderField& operator[](std::size_t i) const noexcept { return fields_[i]; }

private:
    Fields fields_;
};

namespace header_block {

// Whether two field names are one name (ASCII case ignored). Names are mostly
// compared as they are written (lower case), so equal bytes settle a match
// without folding each byte.
[[gnu::always_inline]] inline bool same_name(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && (a == b || ascii::equals_ignore_case(a, b));
}

// True when every byte is a token character (also for an empty input).
bool is_token(std::string_view bytes) noexcept;
// InvalidName (empty, or a byte that is no token character) or NameTooLong.
Result<void, HeaderFieldError> check_name(std::string_view name) noexcept;
Result<HeaderName, HeaderFieldError> parse_name(std::string_view name);
// The same check on a name the caller already holds; it is kept without a copy.
Result<HeaderName, HeaderFieldError> parse_name_owned(HeaderName name);
// InvalidValue for a byte below 0x20 other than HTAB, or 0x7F.
Result<void, HeaderFieldError> find_control_char(std::string_view bytes) noexcept;
// Without leading and trailing SP and HTAB.
std::string_view trim_ows(std::string_view bytes) noexcept;
Result<SharedBytes, HeaderFieldError> parse_value(std::string_view bytes);
// The trimmed value shares the caller's buffer instead of copying it.
Result<SharedBytes, HeaderFieldError> parse_value_owned(std::string bytes);
Result<SharedBytes, HeaderFieldError> parse_value_shared(const SharedBytes& bytes);
// parse_value_shared on a value in place: kept as it is when already trimmed.
Result<void, HeaderFieldError> check_value_in_place(SharedBytes& value);
Result<SharedBytes, HeaderFieldError> parse_value_from_str(std::string_view text);

// Calls f(element) for every piece of s between commas (untrimmed; an empty
// s gives one empty piece). Stops early when f returns false; returns
// whether every call returned true.
template <class F>
bool for_each_list_element(std::string_view s, F&& f) {
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = s.find(',', start);
        if (comma == std::string_view::npos) return f(s.substr(start));
        if (!f(s.substr(start, comma - start))) return false;
        start = comma + 1;
    }
}

// connection, keep-alive, proxy-authenticate, proxy-authorization,
// proxy-connection, te, trailer, transfer-encoding, upgrade.
bool is_hop_by_hop(std::string_view name) noexcept;
bool is_end_to_end(std::string_view name) noexcept;
bool is_not_upgrade_or_connection(std::string_view name) noexcept;
bool is_not_content_length(std::string_view name) noexcept;
bool is_not_trailer(std::string_view name) noexcept;

// The lower-cased tokens of every Connection field, in field order. A value
// that is not UTF-8 contributes none.
std::vector<std::string> connection_tokens(const HeaderBlock& block);
// The first element of a comma-separated list that is not empty after
// trimming Unicode white space.
std::optional<std::string_view> has_nonempty_element(std::string_view text) noexcept;

}  // namespace header_block

}  // namespace tarnwick::http
