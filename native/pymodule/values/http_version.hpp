// The Python class HttpVersion: one of HTTP/1.0, HTTP/1.1, HTTP/2, HTTP/3.
#pragma once

#include <string_view>

#include "http/http_version.hpp"
#include "pymodule/python.hpp"

namespace tarnwick::py {

// The class object (borrowed), built once per process; null with an error set.
PyObject* http_version_type() noexcept;

// HttpVersion::parse, raising HttpVersionError ("unsupported HTTP version",
// "unsupported_version") when the text names no version exactly.
http::HttpVersion parse_http_version_or_raise(std::string_view text);

// A new HttpVersion instance.
PyObject* new_http_version(http::HttpVersion version);

}  // namespace tarnwick::py
