// The one formatter for socket addresses: "a.b.c.d:p" and "[v6]:p".
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tarnwick {

std::string socket_address_text(const boost::asio::ip::address& ip, std::uint16_t port);
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& ep);
// IPv4/IPv6 sockaddr; "" for any other family.
std::string socket_address_text(const sockaddr* sa, socklen_t len);

}  // namespace tarnwick
