// The request body as Python reads it: a RequestBody handle shared by every
// RequestBody object of one request, and the blocking waits on the server's
// runtime that its reads use (with the interpreter lock released).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio.hpp>

#include "concurrency/runtime.hpp"
#include "http/request_body.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/runtime_wait.hpp"
#include "pymodule/python.hpp"

namespace tarnwick::py {

// The runtime a request came from, as a handle: a Python object kept beyond
// its server never keeps the runtime alive, and a wait on a runtime that is
// gone raises instead of blocking.
using RuntimeHandle = concurrency::RuntimeHandle;

// The state every RequestBody object of one request shares.
struct RequestBodyState {
    std::mutex mutex;
    // Holds the reader while nobody uses it; null while an operation has it
    // and for good once a whole read or a chunk iterator took it.
    std::shared_ptr<http::RequestBodyReader> reader;
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> complete{false};
};

struct RequestBodyHandle {
    RuntimeHandle runtime;
    std::optional<std::uint64_t> declared_length;
    std::shared_ptr<RequestBodyState> state;

    // A new handle over the reader, with the counter at 0 and the flag clear.
    static RequestBodyHandle create(RuntimeHandle runtime, http::RequestBodyReader reader);
};

// The exception a body failure raises in Python (after folding the trailer
// kinds): its RequestBody* class and message.
ErrorValue body_error_value(const http::BodyReadError& error);

// A new list of (name, value) tuples of a header block: str pairs leaving
// out values that are not UTF-8, or bytes pairs of every field.
PyObject* header_field_pairs(const http::HeaderBlock& block, bool as_bytes);

// A new RequestBody object sharing the handle's state.
PyObject* new_request_body(const RequestBodyHandle& handle);

}  // namespace tarnwick::py
