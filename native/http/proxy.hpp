// PROXY protocol version 1 lines, trusted peers and the proxy settings.
// A PROXY preamble or a forwarding header is honoured only from a peer that
// lies in one of the trusted networks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/duration.hpp"
#include "base/result.hpp"

namespace tarnwick::http {

// Where a request's effective client, scheme or authority came from.
enum class ForwardingSource : std::uint8_t {
    ProxyV1 = 0,
    ProxyV2 = 1,
    Forwarded = 2,
    LegacyForwarded = 3,
};
// "proxy_v1", "proxy_v2", "forwarded", "legacy_forwarded".
std::string_view as_str(ForwardingSource s) noexcept;

// The outcome of a PROXY preamble of either version.
struct ProxyHeader {
    std::optional<boost::asio::ip::tcp::endpoint> source;       // the client that connected to the proxy
    std::optional<boost::asio::ip::tcp::endpoint> destination;  // the address it connected to
    ForwardingSource kind = ForwardingSource::ProxyV1;

    friend bool operator==(const ProxyHeader&, const ProxyHeader&) = default;
};

class ProxyLineError {
public:
    enum Kind : std::uint8_t {
        TooLong = 1,    // longer than the longest accepted line
        Malformed = 2,  // anything else wrong
    };
    constexpr ProxyLineError(Kind k) noexcept : kind_(k) {}
    constexpr Kind kind() const noexcept { return kind_; }
    std::string_view display() const noexcept;
    friend constexpr bool operator==(ProxyLineError a, ProxyLineError b) noexcept { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

// The longest version 1 line accepted, CR LF included.
inline constexpr std::size_t MAX_V1_LINE_BYTES = 107;

// One trusted network.
struct TrustedPeer {
    enum class Family : std::uint8_t { V4 = 0, V6 = 1 };

    Family family = Family::V4;
    std::array<std::uint8_t, 16> network{};  // masked to the prefix; IPv4 in the first 4 bytes
    std::uint8_t prefix_len = 0;             // 0..32 for IPv4, 0..128 for IPv6

    // "10.0.0.0/8", "::1", " 192.168.1.1 / +24 ". Fails with the text shown to the user.
    static Result<TrustedPeer, std::string> parse(std::string_view text);
    bool contains(const boost::asio::ip::address& ip) const noexcept;

    friend bool operator==(const TrustedPeer&, const TrustedPeer&) = default;
};

struct ProxySettingsError {
    enum class Kind : std::uint8_t { TrustedPeer = 0, ProxyProtocol = 1, Forwarded = 2 };
    Kind kind;
    std::string text;

    // "invalid trusted peer: {}", "invalid proxy protocol config: {}", "invalid forwarded config: {}".
    std::string display() const;
    friend bool operator==(const ProxySettingsError&, const ProxySettingsError&) = default;
};

inline constexpr std::uint64_t FORWARDED_MAX_BYTES_MIN = 256;
inline constexpr std::uint64_t FORWARDED_MAX_BYTES_MAX = 16384;
inline constexpr std::uint64_t FORWARDED_MAX_ELEMENTS_MIN = 1;
inline constexpr std::uint64_t FORWARDED_MAX_ELEMENTS_MAX = 64;

struct ProxySettings {
    std::vector<TrustedPeer> trusted_peers;
    bool proxy_protocol = false;                            // read a PROXY preamble from trusted TCP peers
    Duration proxy_protocol_timeout = Duration::from_secs(5);
    bool trust_unix_local = false;                          // Unix-domain peers count as trusted
    bool forwarded_standard = false;                        // honour the forwarded header
    bool forwarded_legacy = false;                          // honour x-forwarded-for/-proto/-host
    std::uint64_t forwarded_max_bytes = 4096;
    std::uint64_t forwarded_max_elements = 16;

    // The first violated bound; the switches and the peers are not examined.
    Result<void, ProxySettingsError> validate() const;
};

namespace proxy {

// One version 1 line, CR LF included.
Result<ProxyHeader, ProxyLineError> parse_v1_line(std::string_view line);

// True when ip lies in one of the networks; IPv4 and IPv6 never match each other.
bool trusted_peers_contain(std::span<const TrustedPeer> peers, const boost::asio::ip::address& ip) noexcept;

}  // namespace proxy
}  // namespace tarnwick::http
