#include "staticfiles/static_path.hpp"

#include <array>
#include <cstdint>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "staticfiles/decode.hpp"

namespace tarnwick::staticfiles {

namespace {

// What the checks of a target ask of its bytes, found in one look at each
// byte (a table of each byte's marks).
enum TargetMark : std::uint8_t {
    kUnprintable = 1,  // below 0x21, or 0x7F
    kNul = 2,
    kPercent = 4,
    kSlash = 8,
    kNonAscii = 16,
    kQuery = 32,       // "?"
    kComponentRule = 64,  // "\\" or ":", which rules of a component look for
};
constexpr std::array<std::uint8_t, 256> kTargetMarks = [] {
    std::array<std::uint8_t, 256> marks{};
    for (unsigned b = 0; b < 256; ++b) {
        marks[b] = static_cast<std::uint8_t>((b < 0x21 || b == 0x7F ? kUnprintable : 0) | (b == 0 ? kNul : 0) |
                                             (b == '%' ? kPercent : 0) | (b == '/' ? kSlash : 0) |
                                             (b > 0x7F ? kNonAscii : 0) | (b == '?' ? kQuery : 0) |
                                             (b == '\\' || b == ':' ? kComponentRule : 0));
    }
    return marks;
}();

struct TargetBytes {
    std::size_t path_end = 0;     // the first "?" (the query begins there), or the size
    std::uint8_t marks = 0;       // every mark of the target's bytes
    std::uint8_t path_marks = 0;  // every mark of the path's bytes
    std::uint8_t pair_marks = 0;  // the marks two neighbouring bytes of the path share

    explicit TargetBytes(std::string_view target) noexcept {
        std::uint8_t seen = 0, pairs = 0, previous = 0;
        std::size_t i = 0;
        for (; i < target.size(); ++i) {
            const std::uint8_t mark = kTargetMarks[ascii::byte(target[i])];
            if ((mark & kQuery) != 0) break;
            pairs |= mark & previous;
            seen |= mark;
            previous = mark;
        }
        path_end = i;
        path_marks = seen;
        pair_marks = pairs;
        for (; i < target.size(); ++i) seen |= kTargetMarks[ascii::byte(target[i])];
        marks = seen;
    }
    // "//" in the path.
    bool double_slash() const noexcept { return (pair_marks & kSlash) != 0; }
};

// "/" followed by the non-empty segments joined with single slashes, with
// one trailing "/" when the text ended with a slash.
std::string normalise_slashes(std::string_view decoded) {
    std::string out;
    out.reserve(decoded.size() + 1);
    out.push_back('/');
    std::size_t i = decoded.find_first_not_of('/');
    if (i == std::string_view::npos) return out;
    for (; i < decoded.size(); ++i) {
        if (decoded[i] == '/' && out.back() == '/') continue;
        out.push_back(decoded[i]);
    }
    return out;
}

// Fills a checked path from a target: its text, decoded when it must be.
// The whole target, query included, is checked before anything is decoded.
// `plain`: the text holds no byte that a rule of a component looks for
// (NUL, control, "%", "\\", ":"). The first failure, if any.
std::optional<PathErrorKind> fill(std::string_view target, std::string_view& raw, std::string& decoded_text,
                                  bool& plain) {
    if (target.size() > kMaxTargetLength) return PathErrorKind::PathTooLong;
    const TargetBytes bytes(target);
    if ((bytes.marks & kNul) != 0) return PathErrorKind::NulByte;
    if (target.empty()) return PathErrorKind::EmptyPath;
    if (target == "*" || target.front() != '/' || target.starts_with("//"))
        return PathErrorKind::UnsupportedUriForm;
    if ((bytes.marks & kUnprintable) != 0) return PathErrorKind::UnsupportedUriForm;
    const std::string_view path = target.substr(0, bytes.path_end);
    if ((bytes.path_marks & kPercent) == 0 && !bytes.double_slash()) {
        // Already decoded and normalised; raw bytes must still be UTF-8.
        if ((bytes.path_marks & kNonAscii) != 0 && !utf8::is_valid(path)) return PathErrorKind::InvalidUtf8;
        raw = path;
        // Bytes below 0x21, 0x7F and "%" were refused or sent to decoding above.
        plain = (bytes.path_marks & kComponentRule) == 0;
        return std::nullopt;
    }
    auto decoded = decode::percent_decode(path);
    if (!decoded) return decoded.error();
    decoded_text = normalise_slashes(decoded.value());
    return std::nullopt;
}

}  // namespace

Result<CheckedPath, PathErrorKind> CheckedPath::parse(std::string_view target, bool allow_dotfiles,
                                                      bool reject_backslash) {
    // Made in its place in the result; every return gives back that one
    // result, so it is not moved (a failure replaces it).
    Result<CheckedPath, PathErrorKind> out(std::in_place);
    CheckedPath& checked = out.value();
    bool plain = false;
    if (auto failed = fill(target, checked.raw_, checked.decoded_, plain)) {
        out = Err{*failed};
        return out;
    }
    // The first failing component decides.
    const std::string_view text = checked.text();
    for (const std::string_view component : checked.components()) {
        const auto ok = plain ? decode::check_plain_component(component, allow_dotfiles)
                              : decode::check_component(component, allow_dotfiles, reject_backslash);
        if (!ok) {
            out = Err{ok.error()};
            break;
        }
        checked.last_at_ = static_cast<std::size_t>(component.data() - text.data());
        checked.last_size_ = component.size();
    }
    return out;
}

Result<StaticPath, PathErrorKind> StaticPath::parse(std::string_view target, bool allow_dotfiles,
                                                    bool reject_backslash) {
    const auto checked = CheckedPath::parse(target, allow_dotfiles, reject_backslash);
    if (!checked) return Err{checked.error()};
    // The path is made in its place in the result and filled there, so it
    // is not moved on return.
    Result<StaticPath, PathErrorKind> out(std::in_place);
    StaticPath& path = out.value();
    path.assign(*checked);
    path.allow_dotfiles = allow_dotfiles;
    path.reject_backslash = reject_backslash;
    return out;
}

void StaticPath::assign(const CheckedPath& checked) {
    decoded_path.assign(checked.text());
    components = decode::split_components(decoded_path);
}

}  // namespace tarnwick::staticfiles
