// PROXY preambles, version 1 lines and version 2 headers, read through the
// same reading rules as a connection. Properties: the outcome does not
// depend on how the bytes were split into reads, the bytes after the
// preamble are handed on exactly, an accepted version 1 line is no longer
// than its limit, and a decoded version 2 header carries the addresses and
// ports its bytes hold (none for LOCAL, UNIX and unspecified ones).
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/proxy_preamble.hpp"
#include "http/proxy.hpp"

namespace {

using namespace tarnwick;
using core::proxy::PreambleReader;

struct Outcome {
    std::optional<int> error;
    std::optional<http::ProxyHeader> header;
    std::string leftover;
    std::size_t consumed = 0;  // bytes of the input the reads took
    bool operator==(const Outcome&) const = default;
};

// Reads input in reads of at most piece bytes (0: as much as fits), then
// ends the stream.
std::uint16_t u16_at(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) << 8 | static_cast<unsigned char>(s[at + 1]));
}

template <class Address>
boost::asio::ip::tcp::endpoint endpoint_at(std::string_view s, std::size_t at, std::size_t port_at) {
    typename Address::bytes_type bytes;
    std::memcpy(bytes.data(), s.data() + at, bytes.size());
    return {Address(bytes), u16_at(s, port_at)};
}

// A version 2 header decoded from `input` (its first bytes) against what
// those bytes say, read here by their layout.
void check_v2(std::string_view input, const http::ProxyHeader& header) {
    FUZZ_CHECK(header.kind == http::ForwardingSource::ProxyV2);
    FUZZ_CHECK(input.size() >= 16);
    const auto command = static_cast<unsigned char>(input[12]) & 0x0F;
    const auto family = static_cast<unsigned char>(input[13]) >> 4;
    const auto protocol = static_cast<unsigned char>(input[13]) & 0x0F;
    std::optional<boost::asio::ip::tcp::endpoint> source, destination;
    if (command == 1 && protocol == 1 && family == 1) {
        source = endpoint_at<boost::asio::ip::address_v4>(input, 16, 24);
        destination = endpoint_at<boost::asio::ip::address_v4>(input, 20, 26);
    } else if (command == 1 && protocol == 1 && family == 2) {
        source = endpoint_at<boost::asio::ip::address_v6>(input, 16, 48);
        destination = endpoint_at<boost::asio::ip::address_v6>(input, 32, 50);
    }
    FUZZ_CHECK(header.source == source);
    FUZZ_CHECK(header.destination == destination);
}

constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

Outcome read(std::string_view input, std::size_t piece) {
    PreambleReader reader;
    std::size_t pos = 0;
    for (;;) {
        if (auto e = reader.check_before_read()) return {static_cast<int>(e->kind()), std::nullopt, {}, pos};
        const auto area = reader.read_area();
        std::size_t n = std::min(area.size(), input.size() - pos);
        if (piece != 0) n = std::min(n, piece);
        std::memcpy(area.data(), input.data() + pos, n);
        pos += n;
        if (auto done = reader.on_read(n)) {
            if (!*done) return {static_cast<int>(done->error().kind()), std::nullopt, {}, pos};
            return {std::nullopt, done->value().header, std::string(done->value().leftover.view()), pos};
        }
        FUZZ_CHECK(n != 0);  // the end of the stream always finishes the reading
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    (void)http::proxy::parse_v1_line(input);
    if (auto line = http::proxy::parse_v1_line(input)) FUZZ_CHECK(input.size() <= http::MAX_V1_LINE_BYTES);
    if (auto v2 = core::proxy::decode_v2_header(input)) check_v2(input, v2.value());

    const Outcome whole = read(input, 0);
    if (whole.header && input.substr(0, kV2Signature.size()) == kV2Signature) check_v2(input, *whole.header);
    if (whole.header) {
        // Whatever followed the preamble in the reads is handed on unchanged.
        const std::string_view read_part = input.substr(0, whole.consumed);
        FUZZ_CHECK(read_part.size() >= whole.leftover.size());
        FUZZ_CHECK(read_part.substr(read_part.size() - whole.leftover.size()) == whole.leftover);
    }
    // The outcome is the same for small reads, except for what was read
    // past the preamble, which differs with the read sizes.
    for (std::size_t piece : {1u, 5u, 16u}) {
        Outcome split = read(input, piece);
        FUZZ_CHECK(split.error == whole.error && split.header == whole.header);
        if (whole.header) {
            const std::size_t preamble_whole = whole.consumed - whole.leftover.size();
            FUZZ_CHECK(split.consumed - split.leftover.size() == preamble_whole);
        }
    }
    return 0;
}
