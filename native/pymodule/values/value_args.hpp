// Argument conversions shared by the HTTP value classes and the validation
// functions: optional texts and lists of (name, value) text pairs.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pymodule/python.hpp"

namespace tarnwick::py {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// None (or omitted) gives nothing; otherwise the str as UTF-8.
std::optional<std::string> to_optional_str(PyObject* o, const char* arg);

// A str, or `fallback` when omitted.
std::string to_str_or(PyObject* o, const char* arg, const char* fallback);

// None (or omitted) gives no pairs; otherwise a sequence, not a str, of
// 2-tuples of str. A wrong type raises TypeError naming the argument, a tuple
// of another length ValueError.
TextPairs to_text_pairs(PyObject* o, const char* arg);

// A new list of (name, value) str tuples.
PyObject* new_pair_list(const TextPairs& pairs);

}  // namespace tarnwick::py
