// The service of a handler server: each request is projected into a Request
// value on the worker thread and queued for a callback permit and a Python
// thread; the Python handler runs on a blocking-pool thread that takes the
// interpreter lock. Worker threads never take it.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include <boost/asio.hpp>

#include "concurrency/deadline_watch.hpp"
#include "concurrency/runtime.hpp"
#include "connection/activity.hpp"
#include "http/service.hpp"
#include "pymodule/ref_sweep.hpp"
#include "pymodule/server/handler_call.hpp"

namespace tarnwick::py {

enum class RequestBodyMode : std::uint8_t { Reject = 0, Buffer = 1, Stream = 2 };

// The Request value of a service request, built fresh (a member it does not
// set keeps its default, never an earlier request's value): the request is
// consumed, and its body reader is dropped when the Request gets no body.
RequestValue project_request(http::ServiceRequest&& request, RequestBodyMode mode, const RuntimeHandle& runtime,
                             std::shared_ptr<HandshakeSlot> handshake);

class SyncHandlerService final : public http::Service {
public:
    // `runtime` is the runtime whose workers call this service (`ex` is its
    // executor, which keeps the hand-offs' deadlines) and whose blocking pool
    // runs the handler calls.
    SyncHandlerService(RequestBodyMode mode, std::shared_ptr<HandlerCell> handler,
                       std::shared_ptr<CallbackLimit> callbacks, RuntimeHandle runtime, boost::asio::any_io_executor ex);

    boost::asio::awaitable<http::ServiceResult> call(http::ServiceRequest request) override;
    // The hand-off to a Python thread (permit wait included) is bound to the
    // deadline itself: no task of its own per request.
    boost::asio::awaitable<std::optional<http::ServiceResult>> call_until(
        http::ServiceRequest&& request, std::chrono::steady_clock::time_point deadline) override;

    // The body mode the driver applies before the handler runs; the limit is
    // left to the connection's `max_request_body_bytes`, which caps it.
    connection::BodyPolicy body_policy() const {
        return {static_cast<connection::RequestBodyMode>(mode_), std::numeric_limits<std::uint64_t>::max()};
    }

private:
    // The call, under the deadline when one is given (nothing: it came first).
    // The request is consumed before it returns (projected into the call's
    // block), so it is taken by reference rather than moved in once more.
    boost::asio::awaitable<std::optional<http::ServiceResult>> serve(
        http::ServiceRequest&& request, std::optional<std::chrono::steady_clock::time_point> deadline);

    RequestBodyMode mode_;
    RuntimeHandle runtime_;
    RefSweepPool sweeps_;  // bodies its connections let go of are released while it idles
    std::shared_ptr<HandlerQueue> queue_;  // holds the handler for the calls
    // The deadlines of the hand-offs.
    std::shared_ptr<concurrency::DeadlineWatch> watch_;
};

}  // namespace tarnwick::py
