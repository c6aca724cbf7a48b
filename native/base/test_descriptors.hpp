// For tests: the number of descriptors open in this process, as the kernel
// lists them (the listing's own descriptor included, the same in every
// count). A test takes it before and after its work to show it leaks none.
#pragma once

#include <cstddef>
#include <filesystem>

namespace tarnwick::testing_fds {

inline std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace tarnwick::testing_fds
