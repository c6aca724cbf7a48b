// Temporary files for the body tests: unlinked at once, descriptor close-on-exec.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace tarnwick::http::testing {

// A close-on-exec descriptor of an unlinked temporary file holding `content`.
inline UniqueFd temp_file_with(std::string_view content) {
    char path[] = "/tmp/tarnwick-http-XXXXXX";
    UniqueFd fd(::mkostemp(path, O_CLOEXEC));
    if (!fd) return fd;
    ::unlink(path);
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n <= 0) return UniqueFd();
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

// True while the descriptor number refers to an open descriptor.
inline bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace tarnwick::http::testing
