// A request path decoded, normalised and checked component by component.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "staticfiles/decode.hpp"
#include "staticfiles/path_policy.hpp"

namespace tarnwick::staticfiles {

// Longest request target accepted, in bytes.
inline constexpr std::size_t kMaxTargetLength = 8192;

// A request target's path decoded, normalised and checked. A path that
// needs neither decoding nor slash normalisation (the usual one) stays in
// the target: nothing is copied, and the components are slices of it (so
// it must not outlive the target).
class CheckedPath {
public:
    // As StaticPath::parse, with the same checks in the same order.
    static Result<CheckedPath, PathErrorKind> parse(std::string_view target, bool allow_dotfiles,
                                                    bool reject_backslash);

    // The decoded path: what StaticPath::decoded_path holds.
    std::string_view text() const noexcept { return decoded_.empty() ? raw_ : std::string_view(decoded_); }
    // Its components, each of which passed the checks.
    decode::PathComponents components() const noexcept { return decode::PathComponents(text()); }
    // The last component; empty when there is none.
    std::string_view last_component() const noexcept { return text().substr(last_at_, last_size_); }

private:
    std::string_view raw_;  // the path as it stands in the target
    std::string decoded_;   // only for a path that needed decoding (never empty then)
    // Where the last component lies in the text (noted by the checks, which
    // meet it last).
    std::size_t last_at_ = 0;
    std::size_t last_size_ = 0;
};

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

    // The path of a checked one: its text and components copied.
    void assign(const CheckedPath& checked);

    PathPolicy policy() const noexcept { return {allow_dotfiles, reject_backslash}; }
    friend bool operator==(const StaticPath&, const StaticPath&) = default;
};

}  // namespace tarnwick::staticfiles
