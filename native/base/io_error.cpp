#include "base/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tarnwick {

std::string strerror_text(int code) {
    char buf[256];
    // GNU strerror_r: returns a pointer that may or may not be buf.
    const char* text = ::strerror_r(code, buf, sizeof buf);
    return std::string(text ? text : "Unknown error");
}

std::string os_error_text(int code) { return fmt::format("{} (os error {})", strerror_text(code), code); }

IoError IoError::last() noexcept { return IoError{errno}; }

}  // namespace tarnwick
