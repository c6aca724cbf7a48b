/*
 * Turns the text of a listening address into a host with an optional port, then into one endpoint,
 * and refuses public exposure that was not acknowledged. Both value parsers try the strict literal
 * parser first and write its address back through ip_text, so different spellings of one address
 * give the same host. The --bind grammar then goes on to bare addresses, bracketed text and names,
 * while --addr stops there. Resolution keeps the smallest answer by sort_key. Failures come back
 * as finished messages.
 */
#include "cli/bind_address.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/host_lookup.hpp"
#include "base/ip_text.hpp"

namespace tarnwick::cli::args {
namespace {

namespace ip = boost::asio::ip;

std::string bind_error(std::string_view value) {
    return fmt::format("invalid bind address '{}': expected HOST or HOST:PORT", value);
}

std::optional<std::uint16_t> parse_digits_port(std::string_view text) noexcept {
    auto v = parse_decimal_max(text, 65535);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(v.value());
}

// (not loopback, family, address text): the fields compared in order.
std::tuple<int, int, std::string> sort_key(const Endpoint& ep) {
    const ip::address a = ep.address();
    bool loopback = false;
    if (a.is_v4()) {
        loopback = a.to_v4().to_bytes()[0] == 127;
    } else {
        loopback = a.to_v6() == ip::address_v6::loopback();
    }
    return {loopback ? 0 : 1, a.is_v4() ? 0 : 1, ip_text(a)};
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return parse_digits_port(text);
}

std::optional<Endpoint> parse_socket_address_literal(std::string_view text) noexcept {
    // The last colon is the separator, so "::1" splits into host ":" and port 1; it is then
    // refused because a host without brackets must be IPv4.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_digits_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    const std::string_view host = text.substr(0, colon);
    // The size test must come first: ":8080" leaves an empty host, on which front() and back() are
    // undefined.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        if (auto v6 = parse_ipv6_text(host.substr(1, host.size() - 2))) return Endpoint(*v6, *port);
        return std::nullopt;
    }
    if (auto v4 = parse_ipv4_text(host)) return Endpoint(*v4, *port);
    return std::nullopt;
}

std::string ip_text(const ip::address& a) {
    if (a.is_v4()) return a.to_v4().to_string();
    ip::address_v6 v6 = a.to_v6();
    // A non-zero scope would be printed as a "%" suffix, so it is cleared on the copy.
    v6.scope_id(0);
    return v6.to_string();
}

Result<HostPort, std::string> parse_bind_value(std::string_view value) {
    if (auto literal = parse_socket_address_literal(value)) return HostPort{ip_text(literal->address()), literal->port()};
    // Bare addresses are taken before the colons are counted below, or "::1" would be refused for
    // having more than one.
    if (auto addr = parse_ip_text(value)) return HostPort{ip_text(*addr), std::nullopt};
    if (!value.empty() && value.front() == '[') {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos) return Err{bind_error(value)};
        // The length excludes both brackets: in "[]" the close is at 1, which gives an empty host.
        // "[::1]:+9000" also lands here, since the literal parser refuses the "+".
        HostPort out{std::string(value.substr(1, close - 1)), std::nullopt};
        const std::string_view rest = value.substr(close + 1);
        if (rest.empty()) return out;
        if (rest.front() != ':') return Err{bind_error(value)};
        out.port = parse_port(rest.substr(1));
        if (!out.port) return Err{bind_error(value)};
        return out;
    }
    const auto colons = std::count(value.begin(), value.end(), ':');
    if (colons > 1) return Err{bind_error(value)};
    if (colons == 1) {
        const std::size_t colon = value.find(':');
        const auto port = parse_port(value.substr(colon + 1));
        if (!port) return Err{bind_error(value)};
        const std::string_view host = value.substr(0, colon);
        return HostPort{host.empty() ? std::string("0.0.0.0") : std::string(host), port};
    }
    if (value.empty()) return Err{bind_error(value)};
    return HostPort{std::string(value), std::nullopt};
}

Result<HostPort, std::string> parse_addr_value(std::string_view value) {
    if (auto literal = parse_socket_address_literal(value)) return HostPort{ip_text(literal->address()), literal->port()};
    const bool ipv6_like = std::count(value.begin(), value.end(), ':') >= 2 && !(value.starts_with("["));
    return Err{fmt::format("invalid address '{}': invalid socket address syntax{}", value,
                           ipv6_like ? " (for IPv6 with a port, use the bracketed form: [::1]:8080)" : "")};
}

bool compare_bind_addresses(const Endpoint& a, const Endpoint& b) { return sort_key(a) < sort_key(b); }

std::optional<Endpoint> preferred_bind_address(std::span<const Endpoint> candidates) {
    // An empty range would make min_element return end(), which must not be dereferenced.
    if (candidates.empty()) return std::nullopt;
    // The first minimum of a stable ascending sort.
    return *std::min_element(candidates.begin(), candidates.end(), compare_bind_addresses);
}

Result<Endpoint, std::string> resolve_bind_address(std::string_view host, std::uint16_t port) {
    auto answers = lookup_host(host, port);
    if (!answers) return Err{fmt::format("failed to resolve bind host '{}': {}", host, answers.error().display())};
    auto best = preferred_bind_address(answers.value());
    if (!best) return Err{fmt::format("bind host '{}' did not resolve", host)};
    return *best;
}

Result<void, std::string> check_public_exposure(const Endpoint& address, bool public_ok) {
    if (public_ok || !binds_every_address(address.address())) return {};
    return Err{fmt::format("binding to {} requires --public to acknowledge public exposure intent",
                           ip_text(address.address()))};
}

}  // namespace tarnwick::cli::args
