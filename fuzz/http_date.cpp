// HTTP dates in all three forms. Properties: a date that parses and can be
// written prints back to the same instant, and an IMF-fixdate that parses
// prints back byte for byte (except a leap second, read as the next second).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "http/http_date.hpp"

using namespace tarnwick::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // A fixed "now" keeps RFC 850 years reproducible; the default one too.
    constexpr std::int64_t kNow = 1'700'000'000;
    const auto secs = parse_http_date(text, kNow);
    (void)parse_http_date(text);
    if (!secs) return 0;
    const auto printed = format_http_date(*secs);
    if (!printed) {
        FUZZ_CHECK(*secs < kHttpDateMinSecs || *secs > kHttpDateMaxSecs);
        return 0;
    }
    FUZZ_CHECK(parse_http_date(printed->view(), kNow) == secs);
    if (text.size() == kHttpDateLength && text.substr(3, 2) == ", " && text.substr(23, 2) != "60")
        FUZZ_CHECK(printed->view() == text);
    return 0;
}
