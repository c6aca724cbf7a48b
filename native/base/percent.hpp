// Percent-encoding (RFC 3986) of names and paths that go into URIs: one
// encoder, with the set of bytes that may stay as they are chosen by the use.
#pragma once

#include <string>
#include <string_view>

#include "base/ascii.hpp"

namespace tarnwick::percent {

// Unreserved: ALPHA, DIGIT, "-", ".", "_", "~".
constexpr bool is_unreserved(unsigned char b) noexcept {
    return ascii::is_alnum(b) || b == '-' || b == '.' || b == '_' || b == '~';
}

// May stand as it is in a URI path (pchar and "/"): unreserved, sub-delims,
// ":", "@" and "/". Never "%", "?", "#", a space or a byte >= 0x80.
constexpr bool is_path_char(unsigned char b) noexcept {
    if (is_unreserved(b)) return true;
    switch (b) {
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
        case '=': case ':': case '@': case '/':
            return true;
        default:
            return false;
    }
}

// Appends `bytes`, writing every byte that `keep` refuses as "%XX" (upper-case hex).
void append_encoded(std::string& out, std::string_view bytes, bool (*keep)(unsigned char) noexcept);

}  // namespace tarnwick::percent
