// For tests: reading a blocking socket the way a plain client does.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace tarnwick::testing_io {

// Up to `n` bytes (all of them when n is npos), fewer when the peer closes,
// resets or a receive time-out ends the wait first.
inline std::string recv_up_to(int fd, std::size_t n = std::string::npos) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

}  // namespace tarnwick::testing_io
