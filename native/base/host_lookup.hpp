// Turning a host text and a port into socket addresses: an IP literal is
// taken as it is, any other text goes to the system resolver (blocking).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"

namespace tarnwick {

// Why a lookup failed: the resolver's EAI_* code, and errno for EAI_SYSTEM.
struct HostLookupError {
    int gai_code = 0;
    int os_code = 0;

    // The resolver's own text ("{strerror} (os error {N})" for EAI_SYSTEM).
    std::string display() const;
};

// Every address of `host` with `port`, in the resolver's order (possibly
// none). A literal gives exactly its own address. A text holding a NUL is
// refused as an unknown name.
Result<std::vector<boost::asio::ip::tcp::endpoint>, HostLookupError> lookup_host(std::string_view host,
                                                                                 std::uint16_t port);

}  // namespace tarnwick
