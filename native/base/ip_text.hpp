// IP addresses in their plain text forms, read with the platform's inet_pton:
// IPv4 is four dotted-decimal parts of 0 to 255 without leading zeros (no
// short or hexadecimal forms); IPv6 is the standard text without brackets
// and without a zone.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tarnwick {

std::optional<boost::asio::ip::address_v4> parse_ipv4_text(std::string_view text) noexcept;
std::optional<boost::asio::ip::address_v6> parse_ipv6_text(std::string_view text) noexcept;
// IPv4 first, then IPv6.
std::optional<boost::asio::ip::address> parse_ip_text(std::string_view text) noexcept;

// Whether a listener bound to `ip` answers on every address of the host: the
// unspecified address of either family, or the IPv4-mapped unspecified
// address (::ffff:0.0.0.0), which takes every IPv4 address.
bool binds_every_address(const boost::asio::ip::address& ip) noexcept;

}  // namespace tarnwick
