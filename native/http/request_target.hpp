// The request target as received, split at its first "?" into path and query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::http {

// Request-target forms that the canonical request refuses.
enum class TargetFormError : std::uint8_t {
    Empty = 0,               // "request target is empty"
    MissingLeadingSlash = 1, // "request target must start with '/'"
    ContainsWhitespace = 2,  // "request target contains whitespace"
    AbsoluteForm = 3,        // "absolute URI not supported"
    AuthorityForm = 4,       // "authority-form URI not supported"
    AsteriskForm = 5,        // "asterisk-form URI not supported"
};

std::string_view display(TargetFormError e) noexcept;

class RawRequestTarget {
public:
    // Never fails. A query exists only when at least one byte follows the "?".
    explicit RawRequestTarget(std::string_view raw);
    // The same, taking the text over.
    explicit RawRequestTarget(std::string&& raw);

    const std::string& raw() const noexcept { return raw_; }
    std::string_view path() const noexcept {
        return std::string_view(raw_).substr(path_start_, path_end_ - path_start_);
    }
    std::optional<std::string_view> query() const noexcept {
        if (!query_present_) return std::nullopt;
        return std::string_view(raw_).substr(query_start_);
    }

    std::uint64_t path_start() const noexcept { return path_start_; }
    std::uint64_t path_end() const noexcept { return path_end_; }
    bool query_present() const noexcept { return query_present_; }
    std::uint64_t query_start() const noexcept { return query_start_; }

private:
    std::string raw_;
    std::uint64_t path_start_ = 0;
    std::uint64_t path_end_ = 0;
    bool query_present_ = false;
    std::uint64_t query_start_ = 0;
};

}  // namespace tarnwick::http
