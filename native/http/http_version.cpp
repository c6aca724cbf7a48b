/*
 * Maps versions to and from their texts through one table, whose positions are the stored indexes.
 */
#include "http/http_version.hpp"

#include <array>

namespace tarnwick::http {

namespace {
// Must keep the order of the header's constants: Http2 holds 2, so "HTTP/2" stands third.
constexpr std::array<std::string_view, 4> kTexts = {"HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/3"};
}  // namespace

std::optional<HttpVersion> HttpVersion::parse(std::string_view text) noexcept {
    for (std::uint8_t i = 0; i < kTexts.size(); ++i)
        if (kTexts[i] == text) return HttpVersion(i);
    return std::nullopt;
}

std::optional<HttpVersion> HttpVersion::from_index(std::uint8_t index) noexcept {
    if (index >= kTexts.size()) return std::nullopt;
    return HttpVersion(index);
}

std::string_view HttpVersion::as_str() const noexcept { return kTexts[index_]; }

}  // namespace tarnwick::http
