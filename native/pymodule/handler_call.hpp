// The body of one handler job: with the interpreter lock held, call the
// Python handler with a new Request and turn what it returns into a
// CanonicalResponse, or into an internal ServiceError with a fixed message.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio.hpp>

#include "concurrency/async_semaphore.hpp"
#include "http/service.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/request.hpp"

namespace tarnwick::py {

// The Python handler of a server; its lock is held only for the look-up.
struct HandlerCell {
    std::mutex mutex;
    PyRef handler;
};

// The callback permits of a server (max_python_callbacks), served in FIFO order.
using CallbackLimit = concurrency::AsyncSemaphore;

// What a blocking job carries for one request.
struct HandlerJob {
    RequestValue request;
    CallbackLimit::Permit permit;  // returned when the job ends
    std::shared_ptr<HandlerCell> handler;
};

// Needs the interpreter lock; never raises into Python.
http::ServiceResult run_python_handler(HandlerJob& job);

}  // namespace tarnwick::py
