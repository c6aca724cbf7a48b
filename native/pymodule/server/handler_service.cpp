#include "pymodule/server/handler_service.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.hpp"
#include "concurrency/deadline.hpp"
#include "concurrency/deadline_watch.hpp"
#include "concurrency/errors.hpp"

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

std::optional<std::string> source_name(const std::optional<http::ForwardingSource>& s) {
    if (!s) return std::nullopt;
    return std::string(http::as_str(*s));
}

// The call's result from what the hand-off gave: built outside the coroutine,
// so its error texts and results take no room in the frame of a waiting call.
template <class Joined>
ServiceResult handoff_result(const boost::system::error_code& join_ec, Joined&& joined, HandshakeSlot* handshake) {
    if (join_ec) return Err{ServiceError::internal(fmt::format("callback task failed: {}", join_ec.message()))};
    if (!joined) return Err{ServiceError::internal(fmt::format("callback task failed: {}", joined.error().display()))};
    if (handshake) {
        if (auto accepted = handshake->take()) return std::move(*accepted);
    }
    return std::move(joined).value();
}

}  // namespace

RequestValue project_request(http::ServiceRequest request, RequestBodyMode mode, RuntimeHandle runtime,
                             std::shared_ptr<HandshakeSlot> handshake) {
    http::CanonicalRequestHead& head = request.head;
    http::RequestEnvelope& envelope = request.envelope;
    const http::ConnectionMeta& meta = envelope.meta;

    const bool with_body = mode != RequestBodyMode::Reject && request_has_body(request);
    RequestValue v(std::move(head.target.raw));
    v.method = std::string(head.method.as_str());
    v.http_version = std::string(head.version.as_str());
    v.authority = std::move(head.authority);
    v.header_fields = std::move(head.headers);
    v.remote_address = meta.remote_address;
    v.local_address = meta.local_address;
    v.effective_address = meta.effective_client_address ? meta.effective_client_address : meta.remote_address;
    v.proxy_source = meta.proxy_source_address;
    v.proxy_destination = meta.proxy_destination_address;
    v.is_tls = meta.is_tls;
    v.effective_tls = meta.effective_scheme ? *meta.effective_scheme == http::Scheme::Https : meta.is_tls;
    v.effective_authority = meta.effective_authority;
    v.proxy_provenance = source_name(meta.proxy_source_kind);
    v.forwarded_provenance = source_name(meta.forwarding_source);
    if (meta.tls_summary) {
        v.tls_protocol_version = meta.tls_summary->tls_protocol_version;
        v.tls_server_name = meta.tls_summary->tls_server_name;
        v.tls_alpn = meta.tls_summary->tls_alpn;
        v.client_authenticated = meta.tls_summary->client_authenticated;
        v.peer_certificates_present = meta.tls_summary->peer_certificates_present;
    }
    if (with_body) v.body = RequestBodyHandle::create(runtime, std::move(request.body));
    v.lifecycle = envelope.lifecycle;
    v.interim = envelope.interim;
    if (envelope.tunnel) {
        v.tunnel = std::make_shared<RequestTunnelSlot>();
        v.tunnel->request = std::move(envelope.tunnel);
        v.tunnel->handler_slot = envelope.tunnel_slot;
    }
    v.handshake = std::move(handshake);
    v.runtime = std::move(runtime);
    return v;
}

SyncHandlerService::SyncHandlerService(RequestBodyMode mode, std::shared_ptr<HandlerCell> handler,
                                       std::shared_ptr<CallbackLimit> callbacks, RuntimeHandle runtime)
    : mode_(mode),
      handler_(std::move(handler)),
      runtime_(std::move(runtime)),
      queue_(std::make_shared<HandlerQueue>(std::move(callbacks))) {
    if (auto rt = runtime_.lock()) watch_ = std::make_shared<concurrency::DeadlineWatch>(rt->executor());
}

asio::awaitable<ServiceResult> SyncHandlerService::call(http::ServiceRequest request) {
    std::optional<ServiceResult> result = co_await serve(std::move(request), std::nullopt);
    co_return std::move(*result);  // without a deadline there is always one
}

asio::awaitable<std::optional<ServiceResult>> SyncHandlerService::call_until(
    http::ServiceRequest request, std::chrono::steady_clock::time_point deadline) {
    return serve(std::move(request), deadline);
}

// Not a coroutine: the request is projected into its call's block here, so
// that the frame that waits for the result keeps no copy of it (a frame that
// held the request was too large for the runtime to reuse).
asio::awaitable<std::optional<ServiceResult>> SyncHandlerService::serve(
    http::ServiceRequest request, std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Only a tunnel request can be accepted with a handshake response.
    auto handshake = request.envelope.tunnel ? std::make_shared<HandshakeSlot>() : nullptr;
    HandlerQueue::CallPtr call =
        queue_->prepare(HandlerJob{project_request(std::move(request), mode_, runtime_, handshake), {}, handler_});
    return hand_off(std::move(call), std::move(handshake), deadline);
}

asio::awaitable<std::optional<ServiceResult>> SyncHandlerService::hand_off(
    HandlerQueue::CallPtr call, std::shared_ptr<HandshakeSlot> handshake,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    // The service's own references: the future owns them for its whole life.
    std::shared_ptr<HandlerQueue> queue = queue_;
    RuntimeHandle runtime = runtime_;

    // The hand-off ends at the deadline, or when the call is cancelled. The
    // call waits for its callback permit in the handler queue, so the
    // service's deadline watch keeps the deadline of the whole wait, with no
    // timer of its own; without a watch (no runtime) a deadline scope does.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    std::optional<concurrency::DeadlineScope> scope;
    concurrency::DeadlineWatch::Entry watched;
    asio::cancellation_slot slot = state.slot();
    // The result, or nothing when the deadline came (whatever the wait gave).
    auto end = [&scope, &watched](ServiceResult result) -> std::optional<ServiceResult> {
        const bool expired = scope ? scope->finish() : watched.leave();
        if (expired) return std::nullopt;
        return result;
    };
    if (deadline && !watch_) {
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        scope.emplace(ex, *deadline, state.slot());
        slot = scope->slot();
    }
    std::shared_ptr<concurrency::DeadlineWatch> watch = deadline && !scope ? watch_ : nullptr;

    concurrency::BlockingPool* pool = nullptr;
    {
        // Never keep the runtime alive from one of its own workers.
        std::shared_ptr<concurrency::Runtime> rt = runtime.lock();
        if (!rt) co_return end(Err{ServiceError::internal("callback task failed: runtime shut down")});
        pool = &rt->blocking_pool();
    }
    // Named before the await: temporaries inside a co_await expression are
    // not safe with this compiler.
    auto start = [&](HandlerQueue::Completion done) {
        if (watch) watched.enter(std::move(watch), *deadline, done.abort_handle());
        queue->submit(*pool, std::move(call), std::move(done));
    };
    auto [join_ec, joined] = co_await pool->async_handoff<ServiceResult>(
        std::move(start), asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
    co_return end(handoff_result(join_ec, std::move(joined), handshake.get()));
}

}  // namespace tarnwick::py
