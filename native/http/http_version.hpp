// Protocol versions. The index order (1.0, 1.1, 2, 3) is stored and compared.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::http {

class HttpVersion {
public:
    static const HttpVersion Http10;
    static const HttpVersion Http11;
    static const HttpVersion Http2;
    static const HttpVersion Http3;

    // The version whose text equals the input exactly, else nothing.
    static std::optional<HttpVersion> parse(std::string_view text) noexcept;
    // The version with this index (0 to 3), else nothing.
    static std::optional<HttpVersion> from_index(std::uint8_t index) noexcept;

    // "HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/3".
    std::string_view as_str() const noexcept;
    constexpr std::uint8_t index() const noexcept { return index_; }

    friend constexpr bool operator==(HttpVersion, HttpVersion) = default;
    friend constexpr auto operator<=>(HttpVersion, HttpVersion) = default;

private:
    constexpr explicit HttpVersion(std::uint8_t index) noexcept : index_(index) {}
    std::uint8_t index_;
};

inline constexpr HttpVersion HttpVersion::Http10{0};
inline constexpr HttpVersion HttpVersion::Http11{1};
inline constexpr HttpVersion HttpVersion::Http2{2};
inline constexpr HttpVersion HttpVersion::Http3{3};

}  // namespace tarnwick::http
