#include "staticfiles/static_path.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "staticfiles/decode.hpp"

namespace tarnwick::staticfiles {

namespace {

// Checks of the whole target, query included, before anything is decoded.
std::optional<PathErrorKind> check_target(std::string_view target) noexcept {
    if (target.size() > kMaxTargetLength) return PathErrorKind::PathTooLong;
    if (target.find('\0') != std::string_view::npos) return PathErrorKind::NulByte;
    if (target.empty()) return PathErrorKind::EmptyPath;
    if (target == "*" || target.front() != '/' || target.starts_with("//"))
        return PathErrorKind::UnsupportedUriForm;
    for (char c : target) {
        const unsigned char b = ascii::byte(c);
        if (b < 0x21 || b == 0x7F) return PathErrorKind::UnsupportedUriForm;
    }
    return std::nullopt;
}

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

}  // namespace

Result<StaticPath, PathErrorKind> StaticPath::parse(std::string_view target, bool allow_dotfiles,
                                                    bool reject_backslash) {
    if (auto e = check_target(target)) return Err{*e};
    const std::string_view path = target.substr(0, target.find('?'));

    StaticPath out;
    out.allow_dotfiles = allow_dotfiles;
    out.reject_backslash = reject_backslash;
    if (path.find('%') == std::string_view::npos && path.find("//") == std::string_view::npos) {
        // Already decoded and normalised; raw bytes must still be UTF-8.
        if (!utf8::is_valid(path)) return Err{PathErrorKind::InvalidUtf8};
        out.decoded_path.assign(path);
    } else {
        auto decoded = decode::percent_decode(path);
        if (!decoded) return Err{decoded.error()};
        out.decoded_path = normalise_slashes(decoded.value());
    }
    out.components = decode::split_components(out.decoded_path);
    auto checked = decode::check_components(out.components, allow_dotfiles, reject_backslash);
    if (!checked) return Err{checked.error()};
    return out;
}

}  // namespace tarnwick::staticfiles
