// HTTP methods: any non-empty token, kept exactly as received (case matters).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick::http {

enum class MethodParseError : std::uint8_t {
    Empty,
    InvalidCharacters,
};

// "method must not be empty", "method contains invalid characters".
std::string_view display(MethodParseError e) noexcept;

class Method {
public:
    static Result<Method, MethodParseError> parse(std::string_view text);
    // A method the engine's tokeniser read (a non-empty token), not checked again.
    static Method tokenised(std::string_view text) { return Method(Checked{}, text); }

    static Method get() { return Method("GET"); }
    static Method put() { return Method("PUT"); }
    static Method head() { return Method("HEAD"); }
    static Method post() { return Method("POST"); }
    static Method patch() { return Method("PATCH"); }
    static Method delete_() { return Method("DELETE"); }

    std::string_view as_str() const noexcept { return text_; }
    // Exactly "GET" or "HEAD" (case-sensitive).
    bool permits_static_resolution() const noexcept;
    // Exactly "HEAD".
    bool is_head() const noexcept { return text_ == "HEAD"; }

    friend bool operator==(const Method&, const Method&) = default;

private:
    // Only parse can name it: a text made a method is a checked one.
    struct Checked {};

public:
    // The text of a checked method, made in its place (in parse's result).
    Method(Checked, std::string_view text) : text_(text) {}

private:
    explicit Method(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace tarnwick::http
