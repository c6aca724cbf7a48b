// Forwarded headers from a trusted peer: the standard header and the legacy
// x-forwarded-* ones. Input: header lines "name: value" (name taken from a
// small set by its first byte so the fuzzer reaches every header), plus one
// byte of switches. Properties: nothing is accepted with both options off,
// an accepted authority passes the authority rules again, and applying an
// accepted decision to a request's metadata is safe.
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "http/authority.hpp"
#include "http/forwarded.hpp"

using namespace tarnwick;
using namespace tarnwick::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t switches = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    static constexpr std::string_view kNames[] = {"forwarded", "x-forwarded-for", "x-forwarded-proto",
                                                  "x-forwarded-host", "Forwarded", "host"};
    HeaderBlock headers;
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (line.empty()) continue;
        const auto name = kNames[static_cast<unsigned char>(line.front()) % std::size(kNames)];
        (void)headers.try_append(name, line.substr(1));  // values the header rules refuse never arrive
    }

    ProxySettings settings;
    settings.forwarded_standard = (switches & 1) != 0;
    settings.forwarded_legacy = (switches & 2) != 0;
    settings.forwarded_max_bytes = (switches & 4) ? FORWARDED_MAX_BYTES_MIN : FORWARDED_MAX_BYTES_MAX;
    settings.forwarded_max_elements = (switches & 8) ? FORWARDED_MAX_ELEMENTS_MIN : FORWARDED_MAX_ELEMENTS_MAX;
    settings.trust_unix_local = true;
    auto peer = TrustedPeer::parse("0.0.0.0/0");
    FUZZ_CHECK(peer.ok());
    settings.trusted_peers.push_back(*peer);

    const std::optional<SocketAddress> from =
        (switches & 16) ? std::nullopt
                        : std::optional(SocketAddress(boost::asio::ip::make_address("192.0.2.1"), 40000));
    const ForwardedDecision decision = proxy::decide_forwarded(headers, settings, from);
    if (const ForwardedMetadata* m = decision.accepted()) {
        FUZZ_CHECK(settings.forwarded_standard || settings.forwarded_legacy);
        if (m->authority) FUZZ_CHECK(authority::parse_authority(*m->authority) == m->authority);
        ConnectionMeta meta;
        proxy::apply_forwarded(meta, *m);
    }
    if (!settings.forwarded_standard && !settings.forwarded_legacy) FUZZ_CHECK(decision.ignored());
    return 0;
}
