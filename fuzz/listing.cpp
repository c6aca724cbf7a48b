// Directory-listing escaping and pages. Input: names separated by NUL bytes
// (a name that starts with "/" is a directory). Properties: escaped text
// holds no byte that could open a tag, an attribute or an entity of its
// own, and is valid UTF-8; every link of a page is percent-encoded and
// decodes back to its entry's name (a directory's with "/"); the page
// respects its bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "check.hpp"
#include "staticfiles/listing.hpp"

using namespace tarnwick;
using namespace tarnwick::staticfiles;

namespace {

void check_escaped(std::string_view out) {
    FUZZ_CHECK(utf8::is_valid(out));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto b = static_cast<unsigned char>(out[i]);
        FUZZ_CHECK(b != '<' && b != '>' && b != '"' && b != '\'' && b >= 0x20 && b != 0x7F);
        // No C1 control (U+0080-U+009F) either.
        if (b == 0xC2 && i + 1 < out.size()) FUZZ_CHECK(static_cast<unsigned char>(out[i + 1]) > 0x9F);
        if (b == '&') {
            // Only the escaper's own entities: "&amp;" "&lt;" ... "&#x..;".
            const std::size_t semi = out.find(';', i);
            FUZZ_CHECK(semi != std::string_view::npos && semi - i <= 7);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_escaped(lib::escape_html(input));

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
    FUZZ_CHECK(std::string_view(*page).substr(0, kListingHead.size()) == kListingHead);
    // Every href value is made of unreserved bytes, "%" escapes and "/",
    // and names its entry, in the entries' order.
    std::size_t item = 0;
    for (std::size_t at = page->find("href=\""); at != std::string::npos; at = page->find("href=\"", at + 1)) {
        const std::size_t begin = at + 6;
        const std::size_t close = page->find('"', begin);
        FUZZ_CHECK(close != std::string::npos);
        std::string decoded;
        for (std::size_t i = begin; i < close; ++i) {
            const auto b = static_cast<unsigned char>((*page)[i]);
            const bool unreserved = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                                    b == '-' || b == '.' || b == '_' || b == '~' || b == '%' || b == '/';
            FUZZ_CHECK(unreserved);
            if (b != '%') {
                decoded += static_cast<char>(b);
                continue;
            }
            FUZZ_CHECK(i + 2 < close);
            const int hi = ascii::hex_value(ascii::byte((*page)[i + 1]));
            const int lo = ascii::hex_value(ascii::byte((*page)[i + 2]));
            FUZZ_CHECK(hi >= 0 && lo >= 0);
            decoded += static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        FUZZ_CHECK(item < entries.size());
        FUZZ_CHECK(decoded == entries[item].name + (entries[item].is_dir ? "/" : ""));
        ++item;
    }
    FUZZ_CHECK(item == entries.size());
    return 0;
}
