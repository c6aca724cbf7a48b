// System errors as values, displayed "{strerror text} (os error {N})".
#pragma once

#include <string>

namespace tarnwick {

// Thread-safe strerror text for an errno value.
std::string strerror_text(int code);
// "{strerror text} (os error {code})".
std::string os_error_text(int code);

struct IoError {
    int code = 0;  // errno value
    static IoError last() noexcept;  // from errno
    std::string display() const { return os_error_text(code); }
    friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace tarnwick
