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

namespace {

// Fills a path from a target: its decoded path and components, checked. The
// first failure, if any.
std::optional<PathErrorKind> fill(StaticPath& out, std::string_view target) {
    if (auto e = check_target(target)) return e;
    const std::string_view path = target.substr(0, target.find('?'));
    if (path.find('%') == std::string_view::npos && path.find("//") == std::string_view::npos) {
        // Already decoded and normalised; raw bytes must still be UTF-8.
        if (!utf8::is_valid(path)) return PathErrorKind::InvalidUtf8;
        out.decoded_path.assign(path);
    } else {
        auto decoded = decode::percent_decode(path);
        if (!decoded) return decoded.error();
        out.decoded_path = normalise_slashes(decoded.value());
    }
    out.components = decode::split_components(out.decoded_path);
    auto checked = decode::check_components(out.components, out.allow_dotfiles, out.reject_backslash);
    if (!checked) return checked.error();
    return std::nullopt;
}

}  // namespace

Result<StaticPath, PathErrorKind> StaticPath::parse(std::string_view target, bool allow_dotfiles,
                                                    bool reject_backslash) {
    // The path is made in its place in the result and filled there; every
    // return gives back that one result, so it is not moved (a failure
    // replaces it).
    Result<StaticPath, PathErrorKind> out(std::in_place);
    StaticPath& path = out.value();
    path.allow_dotfiles = allow_dotfiles;
    path.reject_backslash = reject_backslash;
    if (auto failed = fill(path, target)) out = Err{*failed};
    return out;
}

}  // namespace tarnwick::staticfiles
