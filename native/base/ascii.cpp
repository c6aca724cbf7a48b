/*
 * Applies the header's per-byte rules to whole strings; the trims return views into the caller's
 * bytes, so a result must not outlive them.
 */
#include "base/ascii.hpp"

namespace tarnwick::ascii {

std::string to_lower(std::string_view s) {
    std::string out(s);
    to_lower_in_place(out);
    return out;
}

void to_lower_in_place(std::string& s) noexcept {
    for (char& c : s) c = static_cast<char>(to_lower(byte(c)));
}

bool starts_with_ignore_case(std::string_view s, std::string_view prefix) noexcept {
    return s.size() >= prefix.size() && equals_ignore_case(s.substr(0, prefix.size()), prefix);
}

bool ends_with_ignore_case(std::string_view s, std::string_view suffix) noexcept {
    // The length test must come first: for a longer suffix the unsigned subtraction would wrap and
    // substr would throw, ending the process from a noexcept function.
    return s.size() >= suffix.size() && equals_ignore_case(s.substr(s.size() - suffix.size()), suffix);
}

// True for an empty string and for control bytes, which are below 0x80.
bool is_all_ascii(std::string_view s) noexcept {
    for (char c : s)
        if (byte(c) >= 0x80) return false;
    return true;
}

std::string_view trim_sp_htab_start(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size() && is_sp_htab(byte(s[i]))) ++i;
    return s.substr(i);
}

std::string_view trim_sp_htab_end(std::string_view s) noexcept {
    std::size_t n = s.size();
    while (n > 0 && is_sp_htab(byte(s[n - 1]))) --n;
    return s.substr(0, n);
}

// Inner blanks stay: " a b\t" gives "a b", and all blanks give an empty view.
std::string_view trim_sp_htab(std::string_view s) noexcept { return trim_sp_htab_end(trim_sp_htab_start(s)); }

}  // namespace tarnwick::ascii
