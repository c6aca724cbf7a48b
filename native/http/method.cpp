#include "http/method.hpp"

#include "http/header_block.hpp"

namespace tarnwick::http {

std::string_view display(MethodParseError e) noexcept {
    switch (e) {
        case MethodParseError::Empty: return "method must not be empty";
        case MethodParseError::InvalidCharacters: return "method contains invalid characters";
    }
    return "method must not be empty";
}

Result<Method, MethodParseError> Method::parse(std::string_view text) {
    if (text.empty()) return Err{MethodParseError::Empty};
    if (!header_block::is_token(text)) return Err{MethodParseError::InvalidCharacters};
    return Result<Method, MethodParseError>(std::in_place, Checked{}, text);
}

// Compared as views: the lengths first, then a few bytes compared in place
// (comparing the string with a C string measured and compared by calls).
bool Method::permits_static_resolution() const noexcept {
    const std::string_view text = text_;
    return text == std::string_view("GET") || text == std::string_view("HEAD");
}

}  // namespace tarnwick::http
