/*
 * Renders an IP address and port as text, with IPv6 in brackets so that the port's colon stands
 * apart. The endpoint and sockaddr overloads only unpack their input; the address overload alone
 * decides the form.
 */
#include "base/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

namespace tarnwick {

std::string socket_address_text(const boost::asio::ip::address& ip, std::uint16_t port) {
    if (ip.is_v6()) {
        // Zone ids are not part of the text form used in events and metadata.
        auto v6 = ip.to_v6();
        v6.scope_id(0);
        return fmt::format("[{}]:{}", v6.to_string(), port);
    }
    return fmt::format("{}:{}", ip.to_string(), port);
}

std::string socket_address_text(const boost::asio::ip::tcp::endpoint& ep) {
    return socket_address_text(ep.address(), ep.port());
}

std::string socket_address_text(const sockaddr* sa, socklen_t len) {
    // The length is checked before the cast, so a shorter structure is never read as a full one.
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        boost::asio::ip::address_v4::bytes_type b;
        // The address bytes stay in network order, as bytes_type expects; only the port is
        // converted: bytes 1F 90 give 8080.
        std::memcpy(b.data(), &in->sin_addr, 4);
        return socket_address_text(boost::asio::ip::address_v4(b), ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &in6->sin6_addr, 16);
        return socket_address_text(boost::asio::ip::address_v6(b), ntohs(in6->sin6_port));
    }
    // An IPv4 or IPv6 family with too small a len ends here too.
    return {};
}

}  // namespace tarnwick
