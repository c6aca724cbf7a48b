// Why the module's static responder refuses a request before answering it:
// a method it does not serve, an invalid target, a rejected path, or a body
// where none is allowed. Python sees the same values as the class
// ServerRequestError and its four variant classes; the responder raises them
// as ValueError with the display text.
#pragma once

#include <cstdint>
#include <string>

#include "pymodule/errors.hpp"

namespace tarnwick::py {

struct ServerRequestError {
    enum class Kind : std::uint8_t {
        MethodNotAllowed = 0,  // text: the methods that are served
        TargetInvalid = 1,     // text: the reason
        PathRejected = 2,      // text: the reason
        BodyNotAllowed = 3,
    };

    Kind kind = Kind::BodyNotAllowed;
    std::string text;

    static ServerRequestError method_not_allowed(std::string allowed) {
        return {Kind::MethodNotAllowed, std::move(allowed)};
    }
    static ServerRequestError target_invalid(std::string reason) { return {Kind::TargetInvalid, std::move(reason)}; }
    static ServerRequestError path_rejected(std::string reason) { return {Kind::PathRejected, std::move(reason)}; }
    static ServerRequestError body_not_allowed() { return {Kind::BodyNotAllowed, {}}; }

    // "Method not allowed; use {}", "Invalid request target: {}",
    // "Path rejected: {}", "Request body not allowed".
    std::string display() const;
    // ValueError carrying the display text.
    ErrorValue to_error() const { return ErrorValue::builtin(BuiltinError::ValueError, display()); }
};

}  // namespace tarnwick::py
