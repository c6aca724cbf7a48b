// The listening address of the command line: the grammars of the --bind and
// --addr values, resolution of a host text and port into one socket address
// (loopback first, then IPv4, then the smallest address text), and the
// refusal of the unspecified address without --public.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"

namespace tarnwick::cli::args {

using Endpoint = boost::asio::ip::tcp::endpoint;

struct HostPort {
    std::string host;
    std::optional<std::uint16_t> port;

    friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Port syntax: an optional "+" and one or more ASCII digits, 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept;

// A literal "a.b.c.d:port" or "[v6]:port" (digits only in the port).
std::optional<Endpoint> parse_socket_address_literal(std::string_view text) noexcept;

// The address alone, IPv6 without brackets ("::1").
std::string ip_text(const boost::asio::ip::address& ip);

// HOST or HOST:PORT; a bracketed host may be any text.
Result<HostPort, std::string> parse_bind_value(std::string_view value);
// HOST:PORT as a socket-address literal.
Result<HostPort, std::string> parse_addr_value(std::string_view value);

// An address literal is taken as it is; any other host goes to the system
// resolver (blocking) and the preferred answer is kept.
Result<Endpoint, std::string> resolve_bind_address(std::string_view host, std::uint16_t port);

// The preference order of resolved addresses: true when a comes before b.
bool compare_bind_addresses(const Endpoint& a, const Endpoint& b);
// The first address by that order, ties kept in the given order; none for an empty list.
std::optional<Endpoint> preferred_bind_address(std::span<const Endpoint> candidates);

// Refuses 0.0.0.0 and :: unless public exposure was acknowledged.
Result<void, std::string> check_public_exposure(const Endpoint& address, bool public_ok);

}  // namespace tarnwick::cli::args
