/*
 * Decides which peers count as trusted proxies, reads version 1 PROXY lines and checks the bounds
 * of the proxy settings. TrustedPeer::parse stores a network already masked to its prefix, and
 * contains masks the candidate address the same way, so that a plain byte comparison settles
 * membership. The line parser works on its own: it does not ask whether the sender is trusted, so
 * its caller has to. Failures are returned as values, with display giving their text.
 */
#include "http/proxy.hpp"

#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/ip_text.hpp"
#include "base/utf8.hpp"

namespace tarnwick::http {

std::string_view as_str(ForwardingSource s) noexcept {
    switch (s) {
        case ForwardingSource::ProxyV1: return "proxy_v1";
        case ForwardingSource::ProxyV2: return "proxy_v2";
        case ForwardingSource::Forwarded: return "forwarded";
        case ForwardingSource::LegacyForwarded: return "legacy_forwarded";
    }
    return "";
}

std::string_view ProxyLineError::display() const noexcept {
    switch (kind_) {
        case TooLong: return "PROXY line too long";
        case Malformed: return "malformed PROXY line";
    }
    return "";
}

// ---------------------------------------------------------------------------
// Trusted peers

namespace {

constexpr std::uint8_t full_prefix(TrustedPeer::Family f) noexcept { return f == TrustedPeer::Family::V4 ? 32 : 128; }

// The address as family + 16 bytes (IPv4 in the first 4).
struct RawIp {
    TrustedPeer::Family family;
    std::array<std::uint8_t, 16> bytes{};
};

RawIp raw_ip(const boost::asio::ip::address& ip) noexcept {
    // For IPv4 the last 12 bytes stay zero, so networks and addresses can be compared over all 16
    // bytes whatever the family.
    RawIp out{TrustedPeer::Family::V4, {}};
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.bytes.begin());
    } else {
        out.family = TrustedPeer::Family::V6;
        out.bytes = ip.to_v6().to_bytes();
    }
    return out;
}

// Clears every bit beyond the first prefix_len.
void mask_to_prefix(std::array<std::uint8_t, 16>& bytes, unsigned prefix_len) noexcept {
    for (unsigned i = 0; i < bytes.size(); ++i) {
        unsigned first_bit = i * 8;
        if (prefix_len >= first_bit + 8) continue;
        if (prefix_len <= first_bit) {
            bytes[i] = 0;
        } else {
            unsigned keep = prefix_len - first_bit;  // 1..7
            // The shift is done in int, and the cast drops what moved above bit 7: keeping 4 bits,
            // 0xFF0 becomes 0xF0.
            bytes[i] &= static_cast<std::uint8_t>(0xFF << (8 - keep));
        }
    }
}

}  // namespace

Result<TrustedPeer, std::string> TrustedPeer::parse(std::string_view text) {
    // Declared outside the block because text, and later the trimmed view, may point into it until
    // the function returns.
    std::string repaired;
    if (!utf8::is_valid(text)) {
        repaired = utf8::lossy(text);
        text = repaired;
    }
    const std::string_view trimmed = utf8::trim_unicode_whitespace(text);
    if (trimmed.empty()) return Err{std::string("trusted peer is empty")};

    const auto slash = trimmed.find('/');
    // Without a slash the entry names a single host, so the prefix covers the full address.
    if (slash == std::string_view::npos) {
        auto ip = parse_ip_text(trimmed);
        if (!ip) return Err{fmt::format("invalid IP in trusted peer {}; DNS names are never trusted", trimmed)};
        RawIp raw = raw_ip(*ip);
        return TrustedPeer{raw.family, raw.bytes, full_prefix(raw.family)};
    }

    auto ip = parse_ip_text(utf8::trim_unicode_whitespace(trimmed.substr(0, slash)));
    if (!ip) return Err{fmt::format("invalid IP in trusted peer {}", trimmed)};

    std::string_view prefix_text = utf8::trim_unicode_whitespace(trimmed.substr(slash + 1));
    // Only one plus sign is removed, so "+24" is read as "24".
    if (!prefix_text.empty() && prefix_text.front() == '+') prefix_text.remove_prefix(1);
    auto prefix = parse_decimal<std::uint8_t>(prefix_text);
    if (!prefix) return Err{fmt::format("invalid prefix length in trusted peer {}", trimmed)};

    RawIp raw = raw_ip(*ip);
    // A number can fit in a byte and still be too long for the family, such as 33 for IPv4.
    if (*prefix > full_prefix(raw.family))
        return Err{fmt::format("prefix length {} out of range for trusted peer {}", *prefix, trimmed)};
    mask_to_prefix(raw.bytes, *prefix);
    return TrustedPeer{raw.family, raw.bytes, *prefix};
}

bool TrustedPeer::contains(const boost::asio::ip::address& ip) const noexcept {
    RawIp raw = raw_ip(ip);
    // Goes by the address's own type: an IPv4-mapped IPv6 address counts as IPv6 and does not
    // match an IPv4 network.
    if (raw.family != family) return false;
    if (prefix_len > full_prefix(family)) return false;  // never built by parse
    // Prefix 0 clears every byte, so such a network holds all addresses of its family.
    mask_to_prefix(raw.bytes, prefix_len);
    return raw.bytes == network;
}

namespace proxy {

bool trusted_peers_contain(std::span<const TrustedPeer> peers, const boost::asio::ip::address& ip) noexcept {
    for (const auto& peer : peers)
        if (peer.contains(ip)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Version 1 lines

Result<ProxyHeader, ProxyLineError> parse_v1_line(std::string_view line) {
    // Tested first, so an overlong line is TooLong whatever else is wrong with it.
    if (line.size() > MAX_V1_LINE_BYTES) return Err{ProxyLineError::TooLong};
    // Eight is the six bytes of "PROXY " plus CR LF.
    if (line.size() < 8 || !line.ends_with("\r\n") || !line.starts_with("PROXY ")) return Err{ProxyLineError::Malformed};
    // The cast matters where char is signed, since a byte such as 0xC3 would be negative there and
    // pass the comparison.
    for (char c : line)
        if (static_cast<unsigned char>(c) >= 0x80) return Err{ProxyLineError::Malformed};
    line.remove_suffix(2);

    // Anything after UNKNOWN and a space is ignored, and the line succeeds without addresses.
    // "PROXY UNKNOWNX" does not match and fails further down.
    if (line == "PROXY UNKNOWN" || line.starts_with("PROXY UNKNOWN "))
        return ProxyHeader{std::nullopt, std::nullopt, ForwardingSource::ProxyV1};

    std::array<std::string_view, 6> fields;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const auto space = line.find(' ', start);
        const auto field = line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
        // Fields are split at single spaces, so a doubled, leading or trailing space yields an
        // empty field and is refused. The count test stops a seventh field before it is written
        // past the array.
        if (field.empty() || count == fields.size()) return Err{ProxyLineError::Malformed};
        fields[count++] = field;
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    if (count != fields.size() || fields[0] != "PROXY") return Err{ProxyLineError::Malformed};

    std::optional<boost::asio::ip::address> src, dst;
    if (fields[1] == "TCP4") {
        auto a = parse_ipv4_text(fields[2]);
        auto b = parse_ipv4_text(fields[3]);
        // Both addresses must be of the family the line names; if either fails, src and dst both
        // stay empty.
        if (a && b) src = *a, dst = *b;
    } else if (fields[1] == "TCP6") {
        auto a = parse_ipv6_text(fields[2]);
        auto b = parse_ipv6_text(fields[3]);
        if (a && b) src = *a, dst = *b;
    }
    // Also catches a protocol other than TCP4 and TCP6, which set neither address.
    if (!src || !dst) return Err{ProxyLineError::Malformed};

    // 65535 is the largest uint16_t, so the casts below lose nothing.
    auto src_port = parse_decimal_max(fields[4], 65535, 5);
    auto dst_port = parse_decimal_max(fields[5], 65535, 5);
    if (!src_port || !dst_port) return Err{ProxyLineError::Malformed};

    return ProxyHeader{
        boost::asio::ip::tcp::endpoint(*src, static_cast<std::uint16_t>(*src_port)),
        boost::asio::ip::tcp::endpoint(*dst, static_cast<std::uint16_t>(*dst_port)),
        ForwardingSource::ProxyV1,
    };
}

}  // namespace proxy

// ---------------------------------------------------------------------------
// Settings

std::string ProxySettingsError::display() const {
    switch (kind) {
        case Kind::TrustedPeer: return fmt::format("invalid trusted peer: {}", text);
        case Kind::ProxyProtocol: return fmt::format("invalid proxy protocol config: {}", text);
        case Kind::Forwarded: return fmt::format("invalid forwarded config: {}", text);
    }
    return text;
}

Result<void, ProxySettingsError> ProxySettings::validate() const {
    using K = ProxySettingsError::Kind;
    if (proxy_protocol_timeout.is_zero())
        return Err{ProxySettingsError{K::ProxyProtocol, "proxy protocol timeout must be > 0"}};
    if (proxy_protocol_timeout > Duration::from_secs(60))
        return Err{ProxySettingsError{K::ProxyProtocol, "proxy protocol timeout must be <= 60s"}};
    // Both ends are allowed: 256 and 16384 pass, 255 and 16385 do not. The element bounds below
    // work the same way.
    if (forwarded_max_bytes < FORWARDED_MAX_BYTES_MIN || forwarded_max_bytes > FORWARDED_MAX_BYTES_MAX)
        return Err{ProxySettingsError{K::Forwarded, fmt::format("forwarded max_bytes must be between {} and {}",
                                                                FORWARDED_MAX_BYTES_MIN, FORWARDED_MAX_BYTES_MAX)}};
    if (forwarded_max_elements < FORWARDED_MAX_ELEMENTS_MIN || forwarded_max_elements > FORWARDED_MAX_ELEMENTS_MAX)
        return Err{ProxySettingsError{K::Forwarded, fmt::format("forwarded max_elements must be between {} and {}",
                                                                FORWARDED_MAX_ELEMENTS_MIN,
                                                                FORWARDED_MAX_ELEMENTS_MAX)}};
    return {};
}

}  // namespace tarnwick::http
