/*
 * Resolves a host in two stages: the text is first tried as an IP literal, which answers without
 * the resolver, and only then passed to getaddrinfo. The port never reaches the resolver; it is
 * attached to each endpoint as the results are copied out.
 */
#include "base/host_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/io_error.hpp"
#include "base/ip_text.hpp"

namespace tarnwick {

std::string HostLookupError::display() const {
    // For EAI_SYSTEM the resolver's text says only that a system error occurred; the saved errno
    // holds the cause.
    if (gai_code == EAI_SYSTEM) return os_error_text(os_code);
    return std::string(::gai_strerror(gai_code));
}

Result<std::vector<boost::asio::ip::tcp::endpoint>, HostLookupError> lookup_host(std::string_view host,
                                                                                 std::uint16_t port) {
    namespace ip = boost::asio::ip;
    std::vector<ip::tcp::endpoint> out;
    if (auto literal = parse_ip_text(host)) {
        out.emplace_back(*literal, port);
        return out;
    }
    // c_str() would end at the NUL, so "local\0host" would be looked up as "local".
    if (host.find('\0') != std::string_view::npos) return Err{HostLookupError{EAI_NONAME, 0}};
    const std::string node(host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(node.c_str(), nullptr, &hints, &list);
    // errno has meaning only with EAI_SYSTEM and is read at once, before another call can change
    // it.
    if (rc != 0) return Err{HostLookupError{rc, rc == EAI_SYSTEM ? errno : 0}};
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in sin;
            std::memcpy(&sin, ai->ai_addr, sizeof sin);
            ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sin.sin_addr, b.size());
            out.emplace_back(ip::address_v4(b), port);
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 sin6;
            std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
            ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6.sin6_addr, b.size());
            // The scope id is kept because a link-local address needs it to name its interface.
            out.emplace_back(ip::address_v6(b, sin6.sin6_scope_id), port);
        }
    }
    ::freeaddrinfo(list);
    return out;
}

}  // namespace tarnwick
