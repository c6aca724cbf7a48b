/*
 * Validates, repairs, decodes, encodes and trims UTF-8 held in plain byte strings. One strict
 * sequence check decides what is valid: validation, lossy copying and decoding call it directly,
 * and trimming reaches it through decoding. After invalid input, lossy copying skips the whole bad
 * part, whereas decoding moves on by a single byte. Encoding stands apart and does not use the
 * check.
 */
#include "base/utf8.hpp"

namespace tarnwick::utf8 {
namespace {

// Length of the valid sequence starting at s[i], or 0 when invalid. When
// invalid, *bad is the length of the maximal subpart to replace (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* bad) noexcept {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // Read without a bounds check, so i must be below s.size().
    const unsigned char b0 = at(i);
    if (b0 < 0x80) return 1;
    std::size_t need;
    // These bounds apply to the second byte only; later bytes may span 80 to BF. E0 80 AF fails at
    // once because 80 is below the A0 set for E0.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out, as they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;       // overlong
        if (b0 == 0xED) hi = 0x9F;       // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;       // overlong
        if (b0 == 0xF4) hi = 0x8F;       // above U+10FFFF
    } else {
        // A stray continuation byte, C0, C1 or anything from F5 up: no sequence starts with it.
        if (bad) *bad = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k < need; ++k) {
        if (i + k >= s.size()) break;
        const unsigned char b = at(i + k);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    if (k == need) return need;
    // The byte that broke the sequence is not counted, so it is examined afresh: for E2 82 7A the
    // length is 2 and the "z" survives.
    if (bad) *bad = k;
    return 0;
}

}  // namespace

// Stops at the first invalid or cut-off sequence: "a" followed by E2 82 gives 1. Empty input gives
// 0 and so counts as valid.
std::size_t valid_prefix_length(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t n = sequence_length(s, i, nullptr);
        if (n == 0) return i;
        i += n;
    }
    return i;
}

bool is_valid(std::string_view s) noexcept { return valid_prefix_length(s) == s.size(); }

std::string lossy(std::string_view s) {
    std::string out;
    // Only a starting size: one bad byte grows to three in the output.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        std::size_t n = sequence_length(s, i, &bad);
        if (n) {
            out.append(s.data() + i, n);
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

// pos must be below s.size(), since the byte there is read unconditionally.
char32_t decode_at(std::string_view s, std::size_t& pos) noexcept {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // Invalid or truncated input decodes as U+FFFD over one byte, so callers
    // never read past the end of what they were given.
    const std::size_t n = sequence_length(s, pos, nullptr);
    const unsigned char b0 = at(pos);
    char32_t cp;
    switch (n) {
        case 1: cp = b0; break;
        // C3 A9 gives 0x03 << 6 | 0x29, which is 0xE9. The sequence check has already ruled out
        // overlong forms and surrogates, so the bits can be joined as they are.
        case 2: cp = ((b0 & 0x1Fu) << 6) | (at(pos + 1) & 0x3Fu); break;
        case 3: cp = ((b0 & 0x0Fu) << 12) | ((at(pos + 1) & 0x3Fu) << 6) | (at(pos + 2) & 0x3Fu); break;
        case 4:
            cp = ((b0 & 0x07u) << 18) | ((at(pos + 1) & 0x3Fu) << 12) | ((at(pos + 2) & 0x3Fu) << 6) |
                 (at(pos + 3) & 0x3Fu);
            break;
        default:
            pos += 1;
            return 0xFFFD;
    }
    pos += n;
    return cp;
}

// cp must be a Unicode code point other than a surrogate, as the branches choose by size alone.
// 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_unicode_whitespace(char32_t cp) noexcept {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // U+200B, just past this range, is not whitespace.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_unicode_whitespace(std::string_view s) noexcept {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t p = start;
        // Invalid bytes decode as U+FFFD, which is not whitespace, so they end the trim and are
        // kept.
        if (!is_unicode_whitespace(decode_at(s, p))) break;
        start = p;
    }
    std::size_t end = s.size();
    // The step back never goes below start, so the front already trimmed is not looked at again;
    // all-whitespace input ends with an empty view.
    while (end > start) {
        // Step back to the start of the last sequence (at most four bytes).
        std::size_t b = end - 1;
        while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
        std::size_t p = b;
        const char32_t cp = decode_at(s, p);
        // p differs from end when the bytes from b are not one whole sequence. In "x" C2 A0 A0 the
        // decode from C2 ends one byte early, so the stray A0 stops the trim.
        if (p != end || !is_unicode_whitespace(cp)) break;
        end = b;
    }
    return s.substr(start, end - start);
}

}  // namespace tarnwick::utf8
