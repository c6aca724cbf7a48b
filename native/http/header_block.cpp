/*
 * Checks header names and values, stores accepted ones as fields in the order they were added, and
 * answers lookups over that list. In the append methods raw input passes the name check, then the
 * value check; push adds the field after both succeed and checks nothing itself. Value checks
 * yield trimmed SharedBytes, which keep the caller's buffer where it can be shared. Lookups
 * compare names without regard to ASCII case, and the filters hand a predicate to retain, which
 * compacts the list in place. Pointers returned by lookups refer into that list, so they must not
 * be held across a change to it.
 */
#include "http/header_block.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/utf8.hpp"

namespace tarnwick::http {

// The return after the switch covers a value outside the enumerators, which a cast can produce.
// The views refer to string literals, so they stay valid for the whole run.
std::string_view display(HeaderFieldError e) noexcept {
    switch (e) {
        case HeaderFieldError::InvalidName: return "invalid header name";
        case HeaderFieldError::InvalidValue: return "invalid header value (contains a control character)";
        case HeaderFieldError::NameTooLong: return "header name too long";
    }
    return "invalid header name";
}

std::string_view debug_name(HeaderFieldError e) noexcept {
    switch (e) {
        case HeaderFieldError::InvalidName: return "InvalidName";
        case HeaderFieldError::InvalidValue: return "InvalidValue";
        case HeaderFieldError::NameTooLong: return "NameTooLong";
    }
    return "InvalidName";
}

// ---- free functions ----

namespace header_block {

bool is_token(std::string_view bytes) noexcept {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return ascii::is_tchar(ascii::byte(c)); });
}

// The order of the checks decides the error: a 257-byte name with a space in it is NameTooLong,
// not InvalidName, and the character scan stays bounded by kMaxHeaderNameLength. Emptiness needs
// its own test because is_token accepts an empty input.
Result<void, HeaderFieldError> check_name(std::string_view name) noexcept {
    if (name.empty()) return Err{HeaderFieldError::InvalidName};
    if (name.size() > kMaxHeaderNameLength) return Err{HeaderFieldError::NameTooLong};
    if (!is_token(name)) return Err{HeaderFieldError::InvalidName};
    return {};
}

Result<HeaderName, HeaderFieldError> parse_name(std::string_view name) {
    if (auto r = check_name(name); !r) return Err{r.error()};
    return HeaderName(name);
}

Result<HeaderName, HeaderFieldError> parse_name_owned(HeaderName name) {
    if (auto r = check_name(name); !r) return Err{r.error()};
    return name;
}

namespace {

Result<void, HeaderFieldError> find_control_byte(std::string_view bytes) noexcept {
    for (char c : bytes) {
        const unsigned char b = ascii::byte(c);
        // HTAB (0x09) lies in the control range but may stand inside a value, so it is let through
        // ahead of the range test.
        if (b != '\t' && ascii::is_control(b)) return Err{HeaderFieldError::InvalidValue};
    }
    return {};
}

// Whether any of the eight bytes may be a control byte (one below 0x20, or
// 0x7F); never false for a word that has one.
bool may_hold_control(const char* at) noexcept {
    // Subtracting 0x20 sets the top bit of a byte below 0x20, and & ~w drops bytes that had that
    // bit already: 0x1F gives 0xFF and is flagged, 0x20 gives 0x00 and is not, 0xE9 gives 0xC9 but
    // is masked out. A borrow can also flag the byte above a real hit, which does no harm because
    // only the word as a whole is judged.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t w;
    // memcpy allows a load from any alignment. Byte order does not matter, since the answer says
    // whether a byte was found, not where.
    std::memcpy(&w, at, sizeof w);
    // The XOR turns each 0x7F into zero and nothing else, so the second half of the test below is
    // a search for a zero byte.
    const std::uint64_t del = w ^ (ones * 0x7F);
    return (((w - ones * 0x20) & ~w) | ((del - ones) & ~del)) & highs;
}

}  // namespace

// Every value of every request is checked: eight bytes at a time, and byte by
// byte only from a word that may hold a control byte (HTAB is allowed).
Result<void, HeaderFieldError> find_control_char(std::string_view bytes) noexcept {
    const std::size_t n = bytes.size();
    // Shorter input has no full word to load, and the closing read at n - 8 would start before the
    // buffer.
    if (n < 8) return find_control_byte(bytes);
    std::size_t at = 0;
    // A flagged word may hold just an HTAB, so the byte scan decides; it runs from this word to
    // the end, and the word loop is not resumed. For 20 clean bytes the loop reads 0-7 and 8-15,
    // and the closing read takes 12-19.
    for (; at + 8 <= n; at += 8)
        if (may_hold_control(bytes.data() + at)) return find_control_byte(bytes.substr(at));
    // The last word overlaps the one before it.
    if (at < n && may_hold_control(bytes.data() + n - 8)) return find_control_byte(bytes.substr(n - 8));
    return {};
}

std::string_view trim_ows(std::string_view bytes) noexcept { return ascii::trim_sp_htab(bytes); }

// The scan covers the untrimmed input, so a control byte among the outer spaces is refused too. CR
// and LF count as control bytes, which keeps a stored value on one line.
Result<SharedBytes, HeaderFieldError> parse_value(std::string_view bytes) {
    if (auto r = find_control_char(bytes); !r) return Err{r.error()};
    return SharedBytes::copy(trim_ows(bytes));
}

Result<SharedBytes, HeaderFieldError> parse_value_owned(std::string bytes) {
    if (auto r = find_control_char(bytes); !r) return Err{r.error()};
    return parse_value_shared(SharedBytes(std::move(bytes)));
}

// Works on a second handle, so trimming narrows that one and leaves the caller's value as it was.
Result<SharedBytes, HeaderFieldError> parse_value_shared(const SharedBytes& bytes) {
    SharedBytes value = bytes;
    if (auto r = check_value_in_place(value); !r) return Err{r.error()};
    return value;
}

Result<void, HeaderFieldError> check_value_in_place(SharedBytes& value) {
    if (auto r = find_control_char(value.view()); !r) return Err{r.error()};
    const std::string_view trimmed = trim_ows(value.view());
    // Trimming can only shorten, so equal sizes mean there is nothing to cut.
    if (trimmed.size() == value.size()) return {};
    if (trimmed.empty()) {
        value = SharedBytes();
        return {};
    }
    // Trimming only drops ends: keep the buffer and slice it.
    value = value.slice(static_cast<std::size_t>(trimmed.data() - value.data()), trimmed.size());
    return {};
}

Result<SharedBytes, HeaderFieldError> parse_value_from_str(std::string_view text) { return parse_value(text); }

// A name is compared only under the case for its own length. One added here must go under its
// exact byte count, as 17 for transfer-encoding; under any other it would never match.
bool is_hop_by_hop(std::string_view name) noexcept {
    // Checked for every field of every response: the length picks the one or
    // two names worth comparing.
    const auto is = [name](std::string_view h) { return ascii::equals_ignore_case(name, h); };
    switch (name.size()) {
        case 2: return is("te");
        case 7: return is("trailer") || is("upgrade");
        case 10: return is("connection") || is("keep-alive");
        case 16: return is("proxy-connection");
        case 17: return is("transfer-encoding");
        case 18: return is("proxy-authenticate");
        case 19: return is("proxy-authorization");
        default: return false;
    }
}

bool is_end_to_end(std::string_view name) noexcept { return !is_hop_by_hop(name); }

bool is_not_upgrade_or_connection(std::string_view name) noexcept {
    return !ascii::equals_ignore_case(name, "upgrade") && !ascii::equals_ignore_case(name, "connection");
}

bool is_not_content_length(std::string_view name) noexcept {
    return !ascii::equals_ignore_case(name, "content-length");
}

bool is_not_trailer(std::string_view name) noexcept { return !ascii::equals_ignore_case(name, "trailer"); }

// The tokens are copied into strings, so they stay usable after the block's fields are moved or
// dropped, which strip_hop_by_hop relies on.
std::vector<std::string> connection_tokens(const HeaderBlock& block) {
    std::vector<std::string> tokens;
    for (const HeaderField& f : block) {
        if (!ascii::equals_ignore_case(f.name, "connection")) continue;
        const std::string_view value = f.value.view();
        if (!utf8::is_valid(value)) continue;
        for_each_list_element(value, [&](std::string_view element) {
            element = utf8::trim_unicode_whitespace(element);
            if (!element.empty()) tokens.push_back(ascii::to_lower(element));
            return true;
        });
    }
    return tokens;
}

// Text that is not UTF-8 is still searched, with only SP and HTAB trimmed from its elements. The
// result is a view into text, which must outlive it.
std::optional<std::string_view> has_nonempty_element(std::string_view text) noexcept {
    const bool valid = utf8::is_valid(text);
    std::optional<std::string_view> found;
    for_each_list_element(text, [&](std::string_view element) {
        element = valid ? utf8::trim_unicode_whitespace(element) : ascii::trim_sp_htab(element);
        if (!element.empty()) found = element;
        // Once found is set this returns false, which ends the walk at the first hit.
        return !found;
    });
    return found;
}

}  // namespace header_block

// ---- HeaderBlock ----

Result<void, HeaderFieldError> HeaderBlock::try_append(std::string_view name, std::string_view value) {
    auto n = header_block::parse_name(name);
    if (!n) return Err{n.error()};
    auto v = header_block::parse_value_from_str(value);
    if (!v) return Err{v.error()};
    // Reached only after both parses succeeded, which is what leaves the block unchanged on an
    // error.
    push(std::move(n).value(), std::move(v).value());
    return {};
}

Result<void, HeaderFieldError> HeaderBlock::append(std::string_view name, std::string value) {
    auto n = header_block::parse_name(name);
    if (!n) return Err{n.error()};
    auto v = header_block::parse_value_owned(std::move(value));
    if (!v) return Err{v.error()};
    push(std::move(n).value(), std::move(v).value());
    return {};
}

Result<void, HeaderFieldError> HeaderBlock::append_shared(HeaderName name, const SharedBytes& value) {
    auto n = header_block::parse_name_owned(std::move(name));
    if (!n) return Err{n.error()};
    auto v = header_block::parse_value_shared(value);
    if (!v) return Err{v.error()};
    push(std::move(n).value(), std::move(v).value());
    return {};
}

bool HeaderBlock::contains(std::string_view name) const noexcept { return get_first(name) != nullptr; }

const SharedBytes* HeaderBlock::get_first(std::string_view name) const noexcept {
    for (const HeaderField& f : fields_)
        if (header_block::same_name(f.name, name)) return &f.value;
    return nullptr;
}

std::vector<SharedBytes> HeaderBlock::get_all(std::string_view name) const {
    std::vector<SharedBytes> out;
    for (const HeaderField& f : fields_)
        if (header_block::same_name(f.name, name)) out.push_back(f.value);
    return out;
}

// The loop goes on past the second match because the error reports the full count. An absent name
// is a success holding null, so callers must test the pointer as well as the result.
Result<const SharedBytes*, DuplicateHeader> HeaderBlock::get_unique(std::string_view name) const {
    const SharedBytes* first = nullptr;
    std::size_t matches = 0;
    for (const HeaderField& f : fields_) {
        if (!header_block::same_name(f.name, name)) continue;
        if (matches++ == 0) first = &f.value;
    }
    if (matches > 1) return Err{DuplicateHeader{std::string(name), matches}};
    return first;
}

std::size_t HeaderBlock::count(std::string_view name) const noexcept {
    return static_cast<std::size_t>(std::count_if(fields_.begin(), fields_.end(), [name](const HeaderField& f) {
        return header_block::same_name(f.name, name);
    }));
}

// The last field must match byte for byte, while the earlier ones are compared without regard to
// case. Asked for "te", a last field "TE" gives false, and so does an earlier "TE" before a last
// "te". The empty test keeps back() and end() - 1 valid.
bool HeaderBlock::last_is_only(std::string_view name, std::string_view value) const noexcept {
    if (fields_.empty()) return false;
    const HeaderField& last = fields_.back();
    if (last.name != name || last.value.view() != value) return false;
    return std::none_of(fields_.begin(), fields_.end() - 1,
                        [name](const HeaderField& f) { return header_block::same_name(f.name, name); });
}

void HeaderBlock::remove_all(std::string_view name) {
    retain([name](std::string_view n) { return !header_block::same_name(n, name); });
}

void HeaderBlock::strip_hop_by_hop() {
    // Most blocks (every response the server makes itself) hold no hop-by-hop
    // field, so no Connection field and no tokens either: one look finds that.
    if (std::none_of(fields_.begin(), fields_.end(),
                     [](const HeaderField& f) { return header_block::is_hop_by_hop(f.name); }))
        return;
    // Collected before anything is removed: retain drops the Connection fields themselves, and a
    // token may name a field that stands ahead of them.
    const std::vector<std::string> tokens = header_block::connection_tokens(*this);
    retain([&tokens](std::string_view n) {
        if (header_block::is_hop_by_hop(n)) return false;
        return std::none_of(tokens.begin(), tokens.end(),
                            [n](const std::string& t) { return ascii::equals_ignore_case(n, t); });
    });
}

std::uint64_t HeaderBlock::byte_size() const noexcept {
    std::uint64_t total = 0;
    for (const HeaderField& f : fields_) total = saturating_add(total, saturating_add(f.name.size(), f.value.size()));
    return total;
}

}  // namespace tarnwick::http
