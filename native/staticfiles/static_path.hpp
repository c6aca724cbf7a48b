// A request path decoded, normalised and checked component by component.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "staticfiles/path_policy.hpp"

namespace tarnwick::staticfiles {

// Longest request target accepted, in bytes.
inline constexpr std::size_t kMaxTargetLength = 8192;

struct StaticPath {
    // Percent-decoded, slash-normalised UTF-8; always begins with "/", holds
    // no "//", "." or ".." segment; keeps one trailing "/" when the request
    // path ended with one.
    std::string decoded_path;
    // The non-empty segments of decoded_path, each of which passed the checks.
    std::vector<std::string> components;
    bool allow_dotfiles = false;
    bool reject_backslash = true;

    // Parses a request target in origin form; anything from the first "?"
    // on is a query that only the whole-target checks (length, NUL, raw
    // control bytes, form) look at. Exactly one kind on failure.
    static Result<StaticPath, PathErrorKind> parse(std::string_view target, bool allow_dotfiles,
                                                   bool reject_backslash);
    static Result<StaticPath, PathErrorKind> parse(std::string_view target, PathPolicy policy) {
        return parse(target, policy.allow_dotfiles, policy.reject_backslash);
    }

    PathPolicy policy() const noexcept { return {allow_dotfiles, reject_backslash}; }
    friend bool operator==(const StaticPath&, const StaticPath&) = default;
};

}  // namespace tarnwick::staticfiles
