/*
 * Duplicates a held descriptor; fcntl's -1 on failure becomes an invalid owner.
 */
#include "base/unique_fd.hpp"

#include <fcntl.h>

namespace tarnwick {

UniqueFd UniqueFd::dup() const noexcept {
    if (fd_ < 0) return UniqueFd();
    return UniqueFd(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
}

}  // namespace tarnwick
