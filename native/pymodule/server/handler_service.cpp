#include "pymodule/server/handler_service.hpp"

#include <fmt/format.h>

#include <exception>
#include <new>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.hpp"
#include "concurrency/deadline_watch.hpp"
#include "concurrency/errors.hpp"
#include "concurrency/start_guard.hpp"

namespace tarnwick::py {
namespace {

namespace asio = boost::asio;
using http::ServiceError;
using http::ServiceResult;

bool request_has_body(const http::ServiceRequest& request) {
    const auto declared = request.body.declared_length();
    return (declared && *declared > 0) || request.head.headers.contains("transfer-encoding") ||
           request.body.bytes_received() > 0;
}

// The call's result from what the hand-off gave: built outside the coroutine,
// so its error texts and results take no room in the frame of a waiting call,
// and made in the form the await completes with (a response is large, and
// each move of it costs).
template <class Joined>
std::optional<ServiceResult> handoff_result(const boost::system::error_code& join_ec, Joined&& joined,
                                            HandshakeSlot* handshake) {
    auto failed = [](std::string text) {
        return std::optional<ServiceResult>(std::in_place, Err{ServiceError::internal(std::move(text))});
    };
    if (join_ec) return failed(fmt::format("callback task failed: {}", join_ec.message()));
    if (!joined) return failed(fmt::format("callback task failed: {}", joined.error().display()));
    if (handshake) {
        if (auto accepted = handshake->take()) return std::optional<ServiceResult>(std::in_place, std::move(*accepted));
    }
    return std::optional<ServiceResult>(std::in_place, std::move(joined).value());
}

}  // namespace

RequestValue project_request(http::ServiceRequest&& request, RequestBodyMode mode, const RuntimeHandle& runtime,
                             std::shared_ptr<HandshakeSlot> handshake) {
    http::CanonicalRequestHead& head = request.head;
    http::RequestEnvelope& envelope = request.envelope;

    const bool with_body = mode != RequestBodyMode::Reject && request_has_body(request);
    RequestValue v(std::move(head.target.raw), std::move(head.method));
    v.http_version = head.version;
    v.authority = std::move(head.authority);
    v.header_fields = std::move(head.headers);
    v.meta = std::move(envelope.meta);
    if (with_body) v.body = RequestBodyHandle::create(runtime, std::move(request.body));
    // The request is consumed: its shared handles move rather than being shared once more.
    v.lifecycle = std::move(envelope.lifecycle);
    v.interim = std::move(envelope.interim);
    if (envelope.tunnel) {
        v.tunnel = std::make_shared<RequestTunnelSlot>();
        v.tunnel->request = std::move(envelope.tunnel);
        v.tunnel->handler_slot = envelope.tunnel_slot;
    }
    v.handshake = std::move(handshake);
    v.runtime = runtime;
    return v;
}

SyncHandlerService::SyncHandlerService(RequestBodyMode mode, std::shared_ptr<HandlerCell> handler,
                                       std::shared_ptr<CallbackLimit> callbacks, RuntimeHandle runtime,
                                       asio::any_io_executor ex)
    : mode_(mode),
      runtime_(std::move(runtime)),
      sweeps_(runtime_.pool()),
      queue_(std::make_shared<HandlerQueue>(std::move(handler), std::move(callbacks), runtime_.pool())),
      watch_(std::make_shared<concurrency::DeadlineWatch>(std::move(ex))) {}

asio::awaitable<ServiceResult> SyncHandlerService::call(http::ServiceRequest request) {
    std::optional<ServiceResult> result = co_await serve(std::move(request), std::nullopt);
    co_return std::move(*result);  // without a deadline there is always one
}

asio::awaitable<std::optional<ServiceResult>> SyncHandlerService::call_until(
    http::ServiceRequest&& request, std::chrono::steady_clock::time_point deadline) {
    return serve(std::move(request), deadline);
}

namespace {

// Ends a hand-off's await: the call's result, or nothing when the deadline
// came first (whatever the wait gave). Runs on the awaiting executor and is
// cancelled through the awaiting slot, both the given handler's.
template <class Handler>
struct HandOffEnd {
    Handler handler;  // completes with (std::exception_ptr, std::optional<ServiceResult>)
    std::shared_ptr<HandshakeSlot> handshake;

    using executor_type = asio::associated_executor_t<Handler>;
    executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
    using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
    cancellation_slot_type get_cancellation_slot() const noexcept {
        return asio::get_associated_cancellation_slot(handler);
    }

    void operator()(boost::system::error_code ec, concurrency::JoinResult<ServiceResult>&& joined) {
        if (ec == asio::error::timed_out) return std::move(handler)(nullptr, std::optional<ServiceResult>());
        // A failure's text that memory is too short for ends the await with
        // that shortage itself: the await is never left without its end
        // (the handler would go unrun, and its request with it).
        std::exception_ptr short_of_memory;
        std::optional<ServiceResult> result = [&]() -> std::optional<ServiceResult> {
            try {
                return handoff_result(ec, std::move(joined), handshake.get());
            } catch (const std::bad_alloc&) {
                short_of_memory = std::current_exception();
                return std::nullopt;
            }
        }();
        std::move(handler)(short_of_memory, std::move(result));
    }
};

// Queues a prepared call and parks its await, with the deadline kept by the
// service's watch. It holds the service's own references for the whole wait
// (it stays in the await's initiation), so the await outlives the service.
// The pool is reached through its handle: a pool shut down meanwhile ends
// the await with "callback task failed: runtime shut down".
struct HandOff {
    HandlerQueue::CallPtr call;
    std::shared_ptr<HandshakeSlot> handshake;
    std::shared_ptr<HandlerQueue> queue;
    concurrency::BlockingPool::Handle pool;
    std::shared_ptr<concurrency::DeadlineWatch> watch;  // none: no deadline
    std::chrono::steady_clock::time_point deadline;

    template <class Handler>
    void operator()(Handler handler) {
        pool.async_handoff_until<ServiceResult>(
            watch, deadline,
            [this](HandlerQueue::Completion done) { queue->submit(std::move(call), std::move(done)); },
            HandOffEnd<Handler>{std::move(handler), handshake});
    }
};

}  // namespace

// Not a coroutine: the request is projected into its call's block here and
// the await is the hand-off's own operation, so no frame waits for the
// result but the one that holds it.
asio::awaitable<std::optional<ServiceResult>> SyncHandlerService::serve(
    http::ServiceRequest&& request, std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Only a tunnel request can be accepted with a handshake response.
    auto handshake = request.envelope.tunnel ? std::make_shared<HandshakeSlot>() : nullptr;
    HandlerQueue::CallPtr call = queue_->prepare();
    // A fresh request, whatever the block held before (its permit is
    // already let go): the earlier request's parts are freed here, on the
    // thread that made them.
    call->job.request = project_request(std::move(request), mode_, runtime_, handshake);
    HandOff start{std::move(call), std::move(handshake), queue_, runtime_.pool(), deadline ? watch_ : nullptr,
                  deadline.value_or(std::chrono::steady_clock::time_point{})};
    // Start-guarded: a hand-off that memory is too short to start ends the
    // await with std::bad_alloc, which the request's call answers as a
    // failed one.
    return asio::async_initiate<decltype(concurrency::awaitable_guarded),
                                void(std::exception_ptr, std::optional<ServiceResult>)>(
        std::move(start), concurrency::awaitable_guarded);
}

}  // namespace tarnwick::py
