// Streamed Python response bodies: one detached producer thread per streamed
// response iterates the Python iterable, taking the interpreter lock once per
// chunk, and feeds a bounded pipe of 16 chunks that the connection engine
// drains as the stream's ChunkProducer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "http/chunk_channel.hpp"
#include "http/response.hpp"
#include "http/trailers.hpp"
#include "pymodule/py_ref.hpp"

namespace tarnwick::py {

// Starts the producer thread over iterable (the interpreter lock is held) and
// returns the stream body with the known length and trailers. Fails with the
// text of the thread failure when no thread can be started.
Result<http::StreamBody, std::string> start_response_stream(PyRef iterable, std::optional<std::uint64_t> length,
                                                            std::optional<http::Trailers> trailers);

// The producer thread's body. Takes the interpreter lock only to get the
// iterator and for each __next__ call with the conversion of its result.
void run_response_producer(PyRef iterable, http::ChunkSender sender);

// The __name__ of the pending exception's type ("<unknown>" when it cannot be
// read), sanitised for an event message: the name is the handler author's and
// may hold line breaks. The exception is cleared. Needs the interpreter lock.
std::string take_exception_type_name() noexcept;

// Emits an ERROR service_error event with the message on the process-wide sink.
void emit_service_error(std::string message) noexcept;

}  // namespace tarnwick::py
