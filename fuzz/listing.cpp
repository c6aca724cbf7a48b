// Directory-listing escaping and pages. Input: names separated by NUL bytes
// (a name that starts with "/" is a directory). Properties: escaped text
// reads back, entity by entity, to the (repaired) text it was made from and
// holds no raw byte that the escaping replaces; a page is the head, one item
// per entry in the entries' order, and the tail, where each item's link is
// its name percent-encoded and its text, read back, is its name (a
// directory's both with "/"); the page respects its bound.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "check.hpp"
#include "staticfiles/listing.hpp"

using namespace tarnwick;
using namespace tarnwick::staticfiles;

namespace {

void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The text an escaped text stands for; none when it holds a raw character
// that must be escaped (& " ' < >, U+0000-U+001F, U+007F-U+009F) or an
// entity other than the escaper's: &amp; &quot; &#x27; &lt; &gt; and &#x
// with upper-case hex digits, no leading zero, for a control character.
std::optional<std::string> unescape(std::string_view s) {
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"&amp;", '&'}, {"&quot;", '"'}, {"&#x27;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == '"' || b == '\'' || b == '<' || b == '>' || b < 0x20 || b == 0x7F) return std::nullopt;
        if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return std::nullopt;
        if (b != '&') {
            out += s[i++];
            continue;
        }
        bool named = false;
        for (const auto& [entity, c] : kNamed) {
            if (s.substr(i).starts_with(entity)) {
                out += c;
                i += entity.size();
                named = true;
                break;
            }
        }
        if (named) continue;
        if (!s.substr(i).starts_with("&#x")) return std::nullopt;
        std::size_t j = i + 3;
        unsigned cp = 0;
        for (; j < s.size() && j - i < 6; ++j) {
            const char c = s[j];
            if (c >= '0' && c <= '9') cp = cp * 16 + static_cast<unsigned>(c - '0');
            else if (c >= 'A' && c <= 'F') cp = cp * 16 + static_cast<unsigned>(c - 'A' + 10);
            else break;
        }
        if (j == i + 3 || j >= s.size() || s[j] != ';') return std::nullopt;
        if (s[i + 3] == '0' && j != i + 4) return std::nullopt;  // a leading zero
        if (!(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))) return std::nullopt;
        append_utf8(out, cp);
        i = j + 1;
    }
    return out;
}

std::string repaired(std::string_view text) { return utf8::is_valid(text) ? std::string(text) : utf8::lossy(text); }

std::string percent_encoded(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '-' || b == '.' ||
            b == '_' || b == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

// Takes `piece` from the front of `page`, or fails the property.
void expect(std::string_view& page, std::string_view piece) {
    FUZZ_CHECK(page.starts_with(piece));
    page.remove_prefix(piece.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto escaped = lib::escape_html(input);
    FUZZ_CHECK(unescape(escaped) == repaired(input));

    std::vector<ListingEntry> entries;
    std::size_t start = 0;
    while (start <= input.size() && entries.size() < 64) {
        std::size_t end = input.find('\0', start);
        if (end == std::string_view::npos) end = input.size();
        std::string_view name = input.substr(start, end - start);
        const bool is_dir = !name.empty() && name.front() == '/';
        if (is_dir) name.remove_prefix(1);
        if (!name.empty()) entries.push_back(ListingEntry::from_raw_name(name, is_dir));
        start = end + 1;
    }
    sort_listing_entries(entries);
    for (std::size_t i = 1; i < entries.size(); ++i) FUZZ_CHECK(!(entries[i].name < entries[i - 1].name));

    constexpr std::size_t kBound = 16384;
    auto page = render_listing_page(entries, kBound);
    if (!page) return 0;
    FUZZ_CHECK(page->size() <= kBound);
    std::string_view rest(*page);
    expect(rest, kListingHead);
    for (const ListingEntry& entry : entries) {
        const std::string_view slash = entry.is_dir ? "/" : "";
        expect(rest, "<li><a href=\"");
        expect(rest, percent_encoded(entry.name) + std::string(slash));
        expect(rest, "\">");
        // The text runs to the item's end: escaped text holds no "<".
        const std::size_t end = rest.find("</a></li>\n");
        FUZZ_CHECK(end != std::string_view::npos);
        FUZZ_CHECK(unescape(rest.substr(0, end)) == entry.name + std::string(slash));
        rest.remove_prefix(end);
        expect(rest, "</a></li>\n");
    }
    FUZZ_CHECK(rest == kListingTail);
    return 0;
}
