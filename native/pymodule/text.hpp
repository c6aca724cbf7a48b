// Text conversions between C++ and Python, and the quoted form used by reprs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pymodule/python.hpp"

namespace tarnwick::py {

// New str from UTF-8 (invalid bytes replaced); throws on failure.
PyObject* new_str(std::string_view utf8);
// New str, or None for an absent value.
PyObject* new_optional_str(const std::optional<std::string>& s);
PyObject* new_bytes(std::string_view data);
PyObject* new_bool(bool b) noexcept;

// The quoted form of a text: between double quotes, with \" \\ \t \r \n \0
// escapes, and \u{hex} for every character that is not printable or is a
// grapheme extender; a single quote stays as it is. Needs the interpreter lock.
std::string quoted(std::string_view utf8);
// None, or Some("...").
std::string quoted_optional(const std::optional<std::string>& s);
inline const char* flag_text(bool b) noexcept { return b ? "true" : "false"; }

}  // namespace tarnwick::py
