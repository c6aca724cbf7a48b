// The producer thread of a streamed Python response and its start.
#include "pymodule/request_response/response_stream.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <system_error>
#include <thread>
#include <utility>

#include "events/event.hpp"
#include "events/sinks.hpp"
#include "pymodule/args.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/gil.hpp"

namespace tarnwick::py {
namespace {

constexpr std::string_view kNotIterable = "python response iterator is not iterable";
constexpr std::string_view kIteratorFailed = "python response iterator failed";
constexpr std::string_view kNonBytes = "python response iterator yielded non-bytes";
constexpr std::string_view kFinalizing = "python interpreter is finalizing";

// What one step of the iterator gave.
struct Step {
    enum class Kind : std::uint8_t { Chunk, Exhausted, Raised, NonBytes } kind = Kind::Exhausted;
    std::string bytes;
    std::string type_name;  // of the exception, for Raised
};

// One __next__ call and the conversion of its result; the lock is held.
Step next_step(PyObject* iterator) {
    Step step;
    PyRef item = PyRef::steal(PyIter_Next(iterator));  // clears StopIteration and its subclasses
    if (!item) {
        if (PyErr_Occurred()) {
            step.kind = Step::Kind::Raised;
            step.type_name = take_exception_type_name();
        }
        return step;
    }
    try {
        step.bytes = to_bytes(item.get(), "chunk");
        step.kind = Step::Kind::Chunk;
    } catch (const PythonError&) {
        step.kind = Step::Kind::NonBytes;
    } catch (const ErrorAlreadySet&) {
        PyErr_Clear();
        step.kind = Step::Kind::NonBytes;
    }
    return step;
}

void produce(PyRef& iterable, PyRef& iterator, http::ChunkSender& sender) {
    if (interpreter_finalizing()) return sender.fail(std::string(kFinalizing));
    std::string failure;
    with_own_thread_gil([&] {
        iterator = PyRef::steal(PyObject_GetIter(iterable.get()));
        if (!iterator) failure = take_exception_type_name();
    });
    if (!iterator) {
        emit_service_error(fmt::format("Python response iterator is not iterable ({})", failure));
        return sender.fail(std::string(kNotIterable));
    }
    while (true) {
        if (interpreter_finalizing()) return sender.fail(std::string(kFinalizing));
        Step step = with_own_thread_gil([&] { return next_step(iterator.get()); });
        switch (step.kind) {
            case Step::Kind::Exhausted:
                return sender.finish();
            case Step::Kind::Raised:
                emit_service_error(fmt::format("Python response iterator failed ({})", step.type_name));
                return sender.fail(std::string(kIteratorFailed));
            case Step::Kind::NonBytes:
                emit_service_error("Python response iterator yielded non-bytes chunk");
                return sender.fail(std::string(kNonBytes));
            case Step::Kind::Chunk:
                break;
        }
        if (step.bytes.empty()) continue;  // empty chunks cost nothing on the wire
        if (!sender.send(SharedBytes(std::move(step.bytes)))) return;  // nobody takes further chunks
    }
}

}  // namespace

std::string take_exception_type_name() noexcept {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    std::string name = "<unknown>";
    if (type) {
        if (PyObject* text = PyObject_GetAttrString(type, "__name__")) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
            try {
                if (utf8) name.assign(utf8, static_cast<std::size_t>(size));
            } catch (...) {
            }
            Py_DECREF(text);
        }
        PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    try {
        return events::sanitize_message(name);
    } catch (...) {
        return "<unknown>";
    }
}

void emit_service_error(std::string message) noexcept {
    try {
        events::sinks::emit_event(events::sinks::global_sink(),
                                  events::Event(events::Severity::Error, events::EventKind::ServiceError, message));
    } catch (...) {
        // A lost event line is all that a failure here costs.
    }
}

void run_response_producer(PyRef iterable, http::ChunkSender sender) {
    PyRef iterator;
    try {
        produce(iterable, iterator, sender);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // The sender, released without an end, reports the failure as a panic.
        sender = http::ChunkSender();
    }
    // Release the Python references under the lock while the interpreter is
    // still there; after finalisation they are left alone.
    if (!interpreter_finalizing()) {
        try {
            with_own_thread_gil([&] {
                iterator.reset();
                iterable.reset();
            });
        } catch (const std::bad_alloc&) {
            // The thread never got a Python state: the references go to the
            // pending list as they drop, for the next thread with the lock.
        }
    }
    release_own_thread_state();
}

Result<http::StreamBody, std::string> start_response_stream(PyRef iterable, std::optional<std::uint64_t> length,
                                                            std::optional<http::Trailers> trailers) {
    http::ChunkPipe pipe = http::make_chunk_pipe(http::kStreamChannelCapacity);
    try {
        std::thread(run_response_producer, std::move(iterable), std::move(pipe.sender)).detach();
    } catch (const std::system_error& e) {
        return Err{std::string(e.what())};
    }
    return http::make_stream_body(std::move(pipe.receiver), length, std::move(trailers));
}

}  // namespace tarnwick::py
