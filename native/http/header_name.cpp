/*
 * Copies a name longer than 31 bytes into a heap block tagged for release(), and streams names as
 * text.
 */
#include "http/header_name.hpp"

#include <ostream>

namespace tarnwick::http {

void HeaderName::assign_far(std::string_view text) {
    char* block = new char[text.size()];
    std::memcpy(block, text.data(), text.size());
    u_.far = {kHeap, block, text.size()};
}

std::ostream& operator<<(std::ostream& os, const HeaderName& name) { return os << name.view(); }

}  // namespace tarnwick::http
