/*
 * Recognises and decodes a PROXY preamble in buffered bytes, without doing any I/O. A caller asks
 * check_before_read, fills read_area and reports the count to on_read, which adds it to the buffer
 * and answers nullopt while more is needed. A complete binary header goes to decode_v2_header, a
 * text line to http::proxy::parse_v1_line, and the bytes behind either are copied out as leftover.
 * Input that can no longer become a preamble fails at once, not at a size limit.
 */
#include "core/proxy_preamble.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace tarnwick::core {

std::string_view PreambleError::as_str() const noexcept {
    switch (kind_) {
        case Timeout: return "timeout";
        case TooLong: return "too_long";
        case Invalid: return "invalid";
        case Io: return "io";
    }
    return "";
}

namespace proxy {
namespace {

constexpr std::string_view V1_PREFIX = "PROXY ";

// Goes through an unsigned byte because char may be signed: 0xBB would otherwise turn negative and
// spoil the shifts and ors built on it.
std::uint8_t byte_at(std::string_view s, std::size_t i) noexcept { return static_cast<std::uint8_t>(s[i]); }
// Big-endian: the bytes 01 BB give 443. The caller makes sure that i + 1 is inside s.
std::uint16_t u16_at(std::string_view s, std::size_t i) noexcept {
    return static_cast<std::uint16_t>((byte_at(s, i) << 8) | byte_at(s, i + 1));
}

template <class Addr>
Addr address_at(std::string_view s, std::size_t i) {
    typename Addr::bytes_type b{};
    std::memcpy(b.data(), s.data() + i, b.size());
    return Addr(b);
}

// Where the addresses of a version 2 PROXY command lie.
struct V2Layout {
    // Counts only what follows the 16 fixed bytes, unlike the offsets below.
    std::size_t min_length;
    std::size_t src, dst, src_port, dst_port;  // offsets from the start of the header
};
// 12 is two 4-byte addresses and two 2-byte ports, starting at offset 16.
constexpr V2Layout V2_INET{12, 16, 20, 24, 26};
constexpr V2Layout V2_INET6{36, 16, 32, 48, 50};
// Two socket paths of 108 bytes each.
constexpr std::size_t V2_UNIX_MIN_LENGTH = 216;

template <class Addr>
http::ProxyHeader v2_addresses(std::string_view h, const V2Layout& l) {
    using boost::asio::ip::tcp;
    return http::ProxyHeader{
        tcp::endpoint(address_at<Addr>(h, l.src), u16_at(h, l.src_port)),
        tcp::endpoint(address_at<Addr>(h, l.dst), u16_at(h, l.dst_port)),
        http::ForwardingSource::ProxyV2,
    };
}

}  // namespace

bool could_be_v2(std::string_view buffered) noexcept {
    // Comparing zero bytes would count as a match, so empty input is ruled out first.
    if (buffered.empty()) return false;
    const std::size_t n = std::min(buffered.size(), V2_SIGNATURE.size());
    return std::memcmp(buffered.data(), V2_SIGNATURE.data(), n) == 0;
}

bool could_be_v2_or_empty(std::string_view buffered) noexcept { return buffered.empty() || could_be_v2(buffered); }

bool could_be_preamble(std::string_view buffered) noexcept {
    // Compares only what has arrived: "PRO" passes, "GET" fails, and an empty buffer passes.
    const std::size_t n = std::min(buffered.size(), V1_PREFIX.size());
    if (buffered.substr(0, n) == V1_PREFIX.substr(0, n)) return true;
    return could_be_v2_or_empty(buffered);
}

std::optional<std::size_t> find_crlf(std::string_view buffered) noexcept {
    // A lone CR is skipped: "a\rb\r\n" gives 3. A CR at the very end does not count until its LF
    // arrives.
    for (std::size_t p = buffered.find('\r'); p != std::string_view::npos; p = buffered.find('\r', p + 1))
        if (p + 1 < buffered.size() && buffered[p + 1] == '\n') return p;
    return std::nullopt;
}

Result<http::ProxyHeader, PreambleError> decode_v2_header(std::string_view h) {
    if (h.size() < V2_FIXED_BYTES) return Err{PreambleError::Invalid};
    const std::size_t length = u16_at(h, 14);
    if (length > MAX_V2_ADDRESS_LENGTH) return Err{PreambleError::TooLong};
    // An exact match, so with the minimum lengths checked below no address offset reaches past the
    // end.
    if (h.size() != V2_FIXED_BYTES + length) return Err{PreambleError::Invalid};
    if (std::memcmp(h.data(), V2_SIGNATURE.data(), V2_SIGNATURE.size()) != 0) return Err{PreambleError::Invalid};

    // Each byte holds two fields: 0x21 is version 2 with command 1, and 0x11 is family 1 with
    // protocol 1.
    const std::uint8_t version = byte_at(h, 12) >> 4;
    const std::uint8_t command = byte_at(h, 12) & 0x0F;
    const std::uint8_t family = byte_at(h, 13) >> 4;
    const std::uint8_t protocol = byte_at(h, 13) & 0x0F;
    if (version != 2) return Err{PreambleError::Invalid};
    if (command > 1) return Err{PreambleError::Invalid};
    if (family > 3 || protocol > 2) return Err{PreambleError::Invalid};

    const http::ProxyHeader none{std::nullopt, std::nullopt, http::ForwardingSource::ProxyV2};
    if (command == 0) return none;  // LOCAL: the proxy's own connection
    if (family == 0 && protocol == 0) return none;
    // Protocol 2 passed the range check above but is refused here.
    if (protocol != 1) return Err{PreambleError::Invalid};  // only streams carry addresses
    switch (family) {
        case 1:
            // A minimum only: bytes after the addresses are accepted and ignored.
            if (length < V2_INET.min_length) return Err{PreambleError::Invalid};
            return v2_addresses<boost::asio::ip::address_v4>(h, V2_INET);
        case 2:
            if (length < V2_INET6.min_length) return Err{PreambleError::Invalid};
            return v2_addresses<boost::asio::ip::address_v6>(h, V2_INET6);
        case 3:
            // The length is checked although the paths are dropped and the header names no
            // endpoints.
            if (length < V2_UNIX_MIN_LENGTH) return Err{PreambleError::Invalid};
            return none;
        default:
            return Err{PreambleError::Invalid};  // a stream over the unspecified family
    }
}

std::optional<PreambleError> PreambleReader::check_before_read() const noexcept {
    // 1040 is 16 + 1024, the largest version 2 header; exactly that much still passes.
    if (buffered_.size() > MAX_BUFFERED_BEFORE_READ) return PreambleError::TooLong;
    return std::nullopt;
}

std::optional<Result<Preamble, PreambleError>> PreambleReader::on_read(std::size_t n) {
    if (n == 0) return Result<Preamble, PreambleError>(Err{PreambleError::Invalid});
    // The cap keeps a count above the 256 bytes of scratch_ from reading past it.
    buffered_.append(scratch_.data(), std::min(n, scratch_.size()));
    const std::string_view buf = buffered_;

    using Outcome = Result<Preamble, PreambleError>;
    auto finish = [&](Result<http::ProxyHeader, PreambleError> header, std::size_t consumed) -> Outcome {
        if (!header) return Err{header.error()};
        // The leftover gets a buffer of its own; the accumulation buffer goes.
        Preamble out{std::move(header).value(), SharedBytes::copy(buf.substr(consumed))};
        // Swapping releases the storage, which clear() need not do. It must follow the copy above,
        // since buf views this string.
        std::string().swap(buffered_);
        return out;
    };

    if (!could_be_preamble(buf)) return Outcome(Err{PreambleError::Invalid});

    // Must come before the search for CR LF: the version 2 signature itself begins with one and
    // would be taken for an empty text line.
    if (could_be_v2(buf)) {
        if (buf.size() < V2_FIXED_BYTES) return std::nullopt;
        const std::size_t length = u16_at(buf, 14);
        // Refused from the length field alone, before waiting for the announced bytes.
        if (length > MAX_V2_ADDRESS_LENGTH) return Outcome(Err{PreambleError::TooLong});
        const std::size_t total = V2_FIXED_BYTES + length;
        if (buf.size() < total) return std::nullopt;
        return finish(decode_v2_header(buf.substr(0, total)), total);
    }

    if (auto p = find_crlf(buf)) {
        // Includes the CR LF: a CR at 40 makes a line of 42 bytes.
        const std::size_t line_length = *p + 2;
        if (line_length > http::MAX_V1_LINE_BYTES) return Outcome(Err{PreambleError::TooLong});
        auto line = http::proxy::parse_v1_line(buf.substr(0, line_length));
        if (!line) return Outcome(Err{PreambleError::Invalid});
        return finish(std::move(line).value(), line_length);
    }
    // Reached only without a CR LF, so 107 bytes still wait for more and 108 fail.
    if (buf.size() >= V1_UNTERMINATED_LIMIT) return Outcome(Err{PreambleError::TooLong});
    return std::nullopt;
}

PreambleError read_failure(const boost::system::error_code& ec) noexcept {
    // A peer that closes early is treated like the zero-byte read in on_read.
    if (ec == boost::asio::error::eof) return PreambleError::Invalid;
    return PreambleError::Io;
}

}  // namespace proxy
}  // namespace tarnwick::core
