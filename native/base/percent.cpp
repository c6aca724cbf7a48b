/*
 * Appends bytes to a string, escaping those that the caller's predicate refuses.
 */
#include "base/percent.hpp"

namespace tarnwick::percent {

void append_encoded(std::string& out, std::string_view bytes, bool (*keep)(unsigned char) noexcept) {
    static constexpr char kUpperHex[] = "0123456789ABCDEF";
    for (char c : bytes) {
        // Unsigned, so that a byte such as 0xE9 indexes the table with 14 and 9, giving "%E9".
        const unsigned char b = ascii::byte(c);
        if (keep(b)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kUpperHex[b >> 4]);
            out.push_back(kUpperHex[b & 0xF]);
        }
    }
}

}  // namespace tarnwick::percent
