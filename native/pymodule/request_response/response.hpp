// The Python Response class and the conversion of a handler's answer into the
// engine's CanonicalResponse.
//
// A handler call (with the interpreter lock held) turns a returned Response
// object into a CanonicalResponse with take_canonical_response(). The pieces
// are exported too, for answers that are not Response objects (duck-typed
// status / headers / body): validate_handler_headers() checks the header
// pairs, handler_body_from() applies the HEAD rule to a plain body, and
// assemble_handler_response() checks the lengths and normalises. Every
// failure is the message of an internal service error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/shared_bytes.hpp"
#include "http/body_source.hpp"
#include "http/header_block.hpp"
#include "http/response.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/python.hpp"

namespace tarnwick::py {

using TextPair = std::pair<std::string, std::string>;

// What a Response sends.
struct PythonResponseBody {
    struct Empty {};
    struct Consumed {};  // left behind once a handler call took the body
    struct Stream {
        PyRef iterable;
        std::optional<std::uint64_t> content_length;
        // Present for stream_with_trailers: the pairs as given (already checked once).
        std::optional<std::vector<TextPair>> trailers;
    };
    std::variant<Empty, SharedBytes, http::BodySource, Stream, Consumed> value;
};

// The native value of a Response.
struct ResponseValue {
    std::uint16_t status = 200;  // always 100 to 599
    // A map with exact, case-sensitive keys (no two equal keys).
    std::vector<TextPair> headers;
    // Sent after headers; not shown by the headers property.
    std::vector<TextPair> extra_headers;
    PythonResponseBody body;
};

// Raises ValueError "status code {} is outside 100-599" outside 100 to 599.
void check_response_status(std::uint64_t status);

// The Response type object (borrowed), or null with a Python error set.
PyObject* response_type() noexcept;
bool is_response(PyObject* o) noexcept;
// A new Response holding value (status already checked).
PyObject* new_response(ResponseValue value);

// ---- the handler call's conversion (interpreter lock held) ----

// Header pairs accepted by the handler call, in order, with the parsed
// content-length values.
struct HandlerHeaders {
    http::HeaderBlock block;
    std::vector<std::uint64_t> content_lengths;  // one per content-length field, in order
    std::optional<std::uint64_t> declared_length() const noexcept {
        if (content_lengths.empty()) return std::nullopt;
        return content_lengths.front();
    }
};

// Hop-by-hop names, blank values, and names or values the header rules refuse
// fail with "Python handler response header validation failed"; a
// content-length that is not plain digits (one leading "+" allowed) fails with
// "Python handler response length validation failed".
// `more` follows `pairs` (a response's extra headers), checked in place
// rather than copied behind them.
Result<HandlerHeaders, std::string> validate_handler_headers(const std::vector<TextPair>& pairs,
                                                             const std::vector<TextPair>& more = {});

// A plain body (empty or bytes) under the HEAD rule: for a HEAD request with a
// declared length the bytes are dropped and only that length is kept.
http::ResponseBody handler_body_from(std::optional<SharedBytes> bytes, bool is_head,
                                     std::optional<std::uint64_t> declared_length);

// Every content-length field must equal the body's length (0 for a stream of
// unknown length); then build, add the fields and normalise.
Result<http::CanonicalResponse, std::string> assemble_handler_response(std::uint16_t status, HandlerHeaders headers,
                                                                       http::ResponseBody body, bool is_head);

// The whole conversion of a Response object: headers then extra headers,
// the body taken (the object's body becomes consumed even when a later step
// fails), a streamed body started on its producer thread when the response
// may carry one, then assembled. Needs the interpreter lock.
Result<http::CanonicalResponse, std::string> take_canonical_response(PyObject* response, bool is_head);

}  // namespace tarnwick::py
