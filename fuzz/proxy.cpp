// PROXY preambles, version 1 lines and version 2 headers, read through the
// same reading rules as a connection. Properties: the outcome does not
// depend on how the bytes were split into reads, the bytes after the
// preamble are handed on exactly, a version 1 line is refused or read as a
// plain reading of its fields says (the addresses and ports its text
// names), and a version 2 header is refused (too long or invalid) or
// accepted as a plain reading of its layout says (signature, version and
// command, family and protocol, the address length against its family's
// smallest block and the limit, the end of the stream), carrying the
// addresses and ports its bytes hold (none for LOCAL, UNIX and unspecified
// ones).
#include <arpa/inet.h>

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.hpp"
#include "port_model.hpp"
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

constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// What reading a version 2 header from the front of `input` (the stream
// then ending) must give by the header's layout: a refusal, or the header
// with the addresses its bytes hold; and the header's length. None when the
// input does not start as a version 2 header.
struct V2Reading {
    std::optional<core::PreambleError::Kind> error;
    http::ProxyHeader header{std::nullopt, std::nullopt, http::ForwardingSource::ProxyV2};
    std::size_t length = 0;
};

std::optional<V2Reading> read_v2(std::string_view input) {
    const std::size_t signature = std::min(input.size(), kV2Signature.size());
    if (input.empty() || input.substr(0, signature) != kV2Signature.substr(0, signature)) return std::nullopt;
    V2Reading r;
    auto refuse = [&](core::PreambleError::Kind kind) {
        r.error = kind;
        return r;
    };
    if (input.size() < 16) return refuse(core::PreambleError::Invalid);  // the stream ended first
    const std::size_t length = u16_at(input, 14);
    if (length > 1024) return refuse(core::PreambleError::TooLong);
    r.length = 16 + length;
    if (input.size() < r.length) return refuse(core::PreambleError::Invalid);
    const auto version = static_cast<unsigned char>(input[12]) >> 4;
    const auto command = static_cast<unsigned char>(input[12]) & 0x0F;
    const auto family = static_cast<unsigned char>(input[13]) >> 4;
    const auto protocol = static_cast<unsigned char>(input[13]) & 0x0F;
    // Version 2; LOCAL or PROXY; unspecified, IPv4, IPv6 or UNIX; unspecified, stream or datagram.
    if (version != 2 || command > 1 || family > 3 || protocol > 2) return refuse(core::PreambleError::Invalid);
    if (command == 0) return r;                    // LOCAL: the proxy's own connection, whatever the rest
    if (family == 0 && protocol == 0) return r;    // unknown origin
    // A stream over a known family, with at least that family's address block.
    constexpr std::size_t kSmallestBlock[] = {0, 12, 36, 216};
    if (family == 0 || protocol != 1 || length < kSmallestBlock[family]) return refuse(core::PreambleError::Invalid);
    if (family == 1) {
        r.header.source = endpoint_at<boost::asio::ip::address_v4>(input, 16, 24);
        r.header.destination = endpoint_at<boost::asio::ip::address_v4>(input, 20, 26);
    } else if (family == 2) {
        r.header.source = endpoint_at<boost::asio::ip::address_v6>(input, 16, 48);
        r.header.destination = endpoint_at<boost::asio::ip::address_v6>(input, 32, 50);
    }
    return r;
}

// What a version 1 line says by its rules: too long, malformed, or a header.
enum class LineRefusal { TooLong, Malformed };
using LineReading = std::variant<LineRefusal, http::ProxyHeader>;

// Dotted decimal: four parts of 0 to 255, no leading zeros.
std::optional<boost::asio::ip::address_v4> dotted_quad(std::string_view s) {
    boost::asio::ip::address_v4::bytes_type bytes{};
    for (std::size_t part = 0; part < 4; ++part) {
        const std::size_t end = part < 3 ? s.find('.') : s.size();
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view digits = s.substr(0, end);
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
        unsigned value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return std::nullopt;
        bytes[part] = static_cast<unsigned char>(value);
        s.remove_prefix(part < 3 ? end + 1 : end);
    }
    return boost::asio::ip::address_v4(bytes);
}

// The platform's standard IPv6 text form (no brackets, no zone).
std::optional<boost::asio::ip::address_v6> ipv6(std::string_view s) {
    const std::string text(s);
    boost::asio::ip::address_v6::bytes_type bytes{};
    if (text.find('\0') != std::string::npos || ::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1)
        return std::nullopt;
    return boost::asio::ip::address_v6(bytes);
}

LineReading read_v1_line(std::string_view line) {
    if (line.size() > 107) return LineRefusal::TooLong;
    if (line.size() < 8 || !line.ends_with("\r\n") || !line.starts_with("PROXY ")) return LineRefusal::Malformed;
    for (const char c : line)
        if (static_cast<unsigned char>(c) >= 0x80) return LineRefusal::Malformed;
    line.remove_suffix(2);
    if (line == "PROXY UNKNOWN" || line.starts_with("PROXY UNKNOWN ")) return http::ProxyHeader{};
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
        const std::size_t space = line.find(' ', at);
        fields.push_back(line.substr(at, space == std::string_view::npos ? line.size() - at : space - at));
        if (fields.back().empty()) return LineRefusal::Malformed;
        if (space == std::string_view::npos) break;
        at = space + 1;
    }
    if (fields.size() != 6 || fields[0] != "PROXY") return LineRefusal::Malformed;
    std::optional<boost::asio::ip::address> source, destination;
    if (fields[1] == "TCP4") {
        if (auto a = dotted_quad(fields[2])) source = *a;
        if (auto a = dotted_quad(fields[3])) destination = *a;
    } else if (fields[1] == "TCP6") {
        if (auto a = ipv6(fields[2])) source = *a;
        if (auto a = ipv6(fields[3])) destination = *a;
    }
    const auto source_port = port(fields[4]);
    const auto destination_port = port(fields[5]);
    if (!source || !destination || !source_port || !destination_port) return LineRefusal::Malformed;
    return http::ProxyHeader{boost::asio::ip::tcp::endpoint(*source, *source_port),
                             boost::asio::ip::tcp::endpoint(*destination, *destination_port),
                             http::ForwardingSource::ProxyV1};
}

void check_v1_line(std::string_view line) {
    const auto parsed = http::proxy::parse_v1_line(line);
    const LineReading want = read_v1_line(line);
    if (parsed) {
        FUZZ_CHECK(std::holds_alternative<http::ProxyHeader>(want));
        FUZZ_CHECK(*parsed == std::get<http::ProxyHeader>(want));
    } else {
        FUZZ_CHECK(std::holds_alternative<LineRefusal>(want));
        const bool too_long = parsed.error().kind() == http::ProxyLineError::TooLong;
        FUZZ_CHECK(too_long == (std::get<LineRefusal>(want) == LineRefusal::TooLong));
    }
}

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

    // The input as one line, and its first line with its CR LF.
    check_v1_line(input);
    const std::size_t eol = input.find("\r\n");
    const std::string_view first_line = input.substr(0, eol == std::string_view::npos ? input.size() : eol + 2);
    if (first_line.size() < input.size()) check_v1_line(first_line);
    const std::optional<V2Reading> v2 = read_v2(input);
    // The header alone, of its own length, decoded.
    if (v2 && v2->length > 0 && v2->length <= input.size()) {
        const auto decoded = core::proxy::decode_v2_header(input.substr(0, v2->length));
        FUZZ_CHECK(decoded.ok() == !v2->error);
        if (decoded) FUZZ_CHECK(decoded.value() == v2->header);
        if (!decoded) FUZZ_CHECK(decoded.error().kind() == *v2->error);
    }

    const Outcome whole = read(input, 0);
    if (v2) {
        if (whole.error != v2->error || (!whole.error && whole.header != v2->header)) {
            std::fprintf(stderr, "version 2 header read as %d, its layout says %d\n", whole.error.value_or(-1),
                         v2->error ? static_cast<int>(*v2->error) : -1);
            FUZZ_CHECK(whole.error == v2->error);
            FUZZ_CHECK(whole.header == v2->header);
        }
        // What followed the header is handed on.
        if (!whole.error) FUZZ_CHECK(whole.consumed - whole.leftover.size() == v2->length);
    }
    // A version 1 preamble is its first line, read as its rules say.
    if (whole.header && whole.header->kind == http::ForwardingSource::ProxyV1) {
        const LineReading want = read_v1_line(first_line);
        FUZZ_CHECK(std::holds_alternative<http::ProxyHeader>(want) && std::get<http::ProxyHeader>(want) == *whole.header);
    }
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
