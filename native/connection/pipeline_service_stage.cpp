// The service stage: admission of a request, the service's call under its
// time-out and a panic guard (or its answer at once), and the response to
// its result, for a request held above the stage or by the stage itself.
#include "connection/pipeline_stage.hpp"

#include <typeinfo>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "concurrency/deadline.hpp"
#include "connection/canonical_request.hpp"
#include "connection/conn_events.hpp"
#include "connection/deferred_body.hpp"
#include "connection/error_responses.hpp"
#include "connection/forwarded_resolution.hpp"
#include "connection/http1_body_stream.hpp"
#include "connection/response_writer.hpp"
#include "connection/tunnel_task.hpp"
#include "http/request_body.hpp"
#include "http/tunnel.hpp"

namespace tarnwick::connection {

namespace asio = boost::asio;
using events::EventKind;
using events::Severity;

namespace response {

namespace {

http::ServiceResult panicked(std::string text) {
    if (text.empty()) text = "service panicked";
    return http::ServiceResult(Err{http::ServiceError::panicked(std::move(text))});
}

// The panic of an exception that escaped a service, with its text when it has one.
http::ServiceResult panicked(const std::exception_ptr& escaped) {
    try {
        std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
        return panicked(std::string(e.what()));
    } catch (...) {
    }
    return panicked(std::string());
}

// Started outside the coroutine that awaits them: a request passed by value
// is then a temporary of these functions, not a slot of the caller's frame
// (call_until takes the request over from where it is).
asio::awaitable<http::ServiceResult> start_call(http::Service& service, http::ServiceRequest& request) {
    return service.call(std::move(request));
}
asio::awaitable<std::optional<http::ServiceResult>> start_call_until(http::Service& service,
                                                                     http::ServiceRequest& request,
                                                                     Instant deadline) {
    return service.call_until(std::move(request), deadline);
}

}  // namespace

http::ServiceResult answer_service_guarded(http::Service& service, const http::CanonicalRequestHead& head) {
    try {
        return service.answer_now(head);
    } catch (...) {
        return panicked(std::current_exception());
    }
}

}  // namespace response

namespace pipeline {

namespace {

bool status_forbids_body(std::uint16_t status) noexcept {
    return (status >= 100 && status <= 199) || status == 204 || status == 205 || status == 304;
}

// Drops the trailer source of a streamed body the client will not get
// trailers for; true when trailers may be sent.
bool apply_trailer_policy(http::CanonicalResponse& response, bool is_head, bool client_accepts,
                          const ConnectionShared& shared) {
    if (!response.body) return false;
    http::StreamBody* stream = response.body->as_stream();
    if (!stream || !stream->trailer_source) return false;
    const char* why = nullptr;
    if (status_forbids_body(response.status) || is_head)
        why = "response trailers suppressed for HEAD/body-forbidden response";
    else if (!client_accepts)
        why = "response trailers suppressed by H1 policy";
    else if (!stream->trailer_names)
        why = "response trailers suppressed without head-time declaration";
    if (!why) return true;
    shared.emitter().emit(
        conn_event(Severity::Debug, EventKind::ResponseTrailerSuppressed, why, shared.connection_id));
    stream->trailer_source.reset();
    return false;
}

// The response with the server's file-stream limit applied: a file body holds
// one permit until it ends (none free: 503).
Http1Response convert_with_file_limit(http::CanonicalResponse&& response, const ConnectionShared& shared, bool is_head,
                                      bool trailers_allowed, bool for_tunnel) {
    const bool empty = shared.empty_errors();
    if (!for_tunnel && !response.normalize(is_head)) return internal_error(empty);
    // The permit goes with the body, made together with it.
    ResponseEnd end;
    if (response.body && response.body->kind() == http::ResponseBody::Kind::File) {
        auto taken = shared.file_streams().try_acquire();
        if (!taken) return service_unavailable(empty);
        if (response.body->as_file()->is_file()) end.file_permit = std::move(*taken);
    }
    return for_tunnel ? convert_response(std::move(response), shared.conversion, empty, std::move(end))
                      : prepare_service_response(std::move(response), is_head, trailers_allowed, shared.conversion,
                                                 empty, std::move(end));
}

}  // namespace

std::optional<Http1Response> admit_request(InFlightGuard& guard, const std::optional<concurrency::PermitPool>& pool,
                                           std::uint64_t connection_id, const events::EventEmitter& emitter,
                                           bool empty_errors, bool is_head) {
    if (!pool) return std::nullopt;
    auto permit = pool->try_acquire();
    if (!permit) {
        emitter.emit(conn_event(Severity::Warn, EventKind::ServiceAdmissionRejected,
                                "service saturated: in-flight request limit", connection_id));
        return error_response(503, is_head, empty_errors);
    }
    guard.set_permit(std::move(*permit));
    return std::nullopt;
}

namespace {

// The response to a service's result, answered where the result is (a
// response is large): it is left moved from. `companion` is the request's
// tunnel companion, when it has one; `ex` runs a tunnel the service accepted.
Http1Response answer_result(const ConnectionShared& shared, http::ServiceResult& result, bool is_head,
                            bool client_accepts_trailers, const http::TunnelCompanion* companion,
                            const asio::any_io_executor& ex);

// The stage around one service call: admission before it, the interim
// sender and the tunnel slot closed after it, and a tunnel handler that the
// stage did not start dropped however the stage ends (refused, failed, timed
// out, dropped): that ends the tunnel's channels for the service's side
// instead of leaving them to the request.
class StageCall {
public:
    explicit StageCall(const StageRequest& stage)
        : interim_(stage.request.envelope.interim),
          companion_(stage.companion ? &*stage.companion : nullptr),
          lifecycle_(stage.request.envelope.lifecycle),
          client_accepts_trailers_(request::accepts_trailers(stage.request.head)),
          is_head_(stage.is_head),
          body_read_flag_(stage.body_read_flag) {}
    StageCall(const StageCall&) = delete;
    StageCall& operator=(const StageCall&) = delete;
    ~StageCall() {
        if (!companion_) return;
        companion_->commit_final();
        companion_->slot->take();
    }

    // The 503 when the in-flight limit refuses the request (the stage is then over).
    std::optional<Http1Response> admit(const ConnectionShared& shared, InFlightGuard& guard) const {
        auto refused =
            admit_request(guard, shared.in_flight(), shared.connection_id, shared.emitter(), shared.empty_errors(), is_head_);
        if (refused) commit();
        return refused;
    }
    void commit() const {
        interim_.commit_final();
        if (companion_) companion_->commit_final();
    }
    // Whether the stage's companion is read again: only then must the stage
    // outlive the hand-off of its request.
    bool needs_stage() const noexcept { return companion_ != nullptr; }
    // The response to the service's result, answered where the result is (a
    // response is large): it is left moved from.
    Http1Response answer(const ConnectionShared& shared, http::ServiceResult& result,
                         const asio::any_io_executor& ex) const;
    // The response when the service's call timed out.
    Http1Response timed_out(const ConnectionShared& shared) const;

private:
    const http::InterimSender interim_;
    const http::TunnelCompanion* const companion_;  // the stage's, when it has one
    const std::shared_ptr<http::RequestLifecycle> lifecycle_;
    const bool client_accepts_trailers_;
    const bool is_head_;
    const bool body_read_flag_;
};

Http1Response StageCall::timed_out(const ConnectionShared& shared) const {
    // The handler may run on (a blocking call): the cancellation tells it,
    // and ends a body read it is blocked in.
    lifecycle_->cancel(http::CancellationReason::ConnectionTimeout);
    const bool body_unread = body_read_flag_ && lifecycle_->state() == http::RequestState::Active;
    const char* text = body_unread ? "body read timeout" : "handler timed out";
    shared.emitter().emit(conn_event(Severity::Warn, body_unread ? EventKind::BodyReadTimeout : EventKind::ServiceTimeout,
                                   text, shared.connection_id));
    return response::service_error_response(http::ServiceError::timeout(text), is_head_, shared.empty_errors());
}

Http1Response StageCall::answer(const ConnectionShared& shared, http::ServiceResult& result,
                                const asio::any_io_executor& ex) const {
    return answer_result(shared, result, is_head_, client_accepts_trailers_, companion_, ex);
}

Http1Response answer_result(const ConnectionShared& shared, http::ServiceResult& result, bool is_head,
                            bool client_accepts_trailers, const http::TunnelCompanion* companion,
                            const asio::any_io_executor& ex) {
    const bool empty = shared.empty_errors();
    const std::uint64_t cid = shared.connection_id;
    // A 1xx is never final, but for the 101 of a tunnel the service accepted:
    // sent as final, the client would read the next response as this one's.
    if (result) {
        const std::uint16_t status = result->status;
        const bool tunnel_accepted = companion && companion->slot->holds_handler();
        if (status >= 100 && status <= 199 && !(status == 101 && tunnel_accepted))
            result = http::ServiceResult(Err{http::ServiceError::internal(
                status == 101 ? "status 101 without an accepted tunnel"
                              : fmt::format("interim status {} as the final response", status))});
    }
    if (!result) {
        const http::ServiceError& error = result.error();
        shared.emitter().emit(conn_event_owned(
            error.kind == http::ServiceError::Kind::Timeout ? Severity::Warn : Severity::Error,
            EventKind::ServiceError, events::sanitize_message(error.display()), cid));
        return response::service_error_response(error, is_head, empty);
    }

    http::CanonicalResponse& answer = result.value();
    const bool trailers_allowed = apply_trailer_policy(answer, is_head, client_accepts_trailers, shared);

    if (companion && companion->slot->holds_handler()) {
        std::unique_ptr<http::TunnelHandler> handler = companion->slot->take();
        concurrency::PermitPool::Permit permit;
        if (shared.tunnels()) {
            auto taken = shared.tunnels()->try_acquire();
            if (!taken) {
                shared.emitter().emit(conn_event(Severity::Warn, EventKind::TunnelRejected,
                                               "tunnel saturated: active tunnel limit", cid));
                return error_response(503, is_head, empty);
            }
            permit = std::move(*taken);
        }
        std::optional<UpgradeHandle> upgrade;
        if (auto* engine = dynamic_cast<EngineUpgrade*>(companion->upgrade.get())) upgrade = engine->handle();
        tunnel::TunnelTask task{std::move(upgrade),  std::move(handler), std::move(permit),
                                companion->lifecycle, shared.emitter(),    cid,
                                companion->kind};
        shared.activity->spawn_tunnel_task(ex, tunnel::run_tunnel(std::move(task)));
        return convert_with_file_limit(std::move(answer), shared, is_head, false, true);
    }
    return convert_with_file_limit(std::move(answer), shared, is_head, trailers_allowed && client_accepts_trailers,
                                   false);
}

}  // namespace

Http1Response invoke_service_now(const ConnectionShared& shared, const http::CanonicalRequestHead& head,
                                 bool is_head, InFlightGuard& guard, const asio::any_io_executor& ex) {
    if (auto refused = admit_request(guard, shared.in_flight(), shared.connection_id, shared.emitter(),
                                     shared.empty_errors(), is_head))
        return std::move(*refused);
    http::ServiceResult result = response::answer_service_guarded(*shared.service, head);
    // Only a streamed body can carry trailers: only then does the client's
    // acceptance of them matter.
    const bool streamed = result && result->body && result->body->as_stream();
    return answer_result(shared, result, is_head, streamed && request::accepts_trailers(head), nullptr, ex);
}

namespace {

// Who holds a stage's request while its service runs. A coroutine above
// the stage (the dispatch of a request with a body) holds it and finishes
// the answer itself; a request that goes to its service at once is held by
// the stage's own frame, which finishes the answer for the write-out, so no
// frame waits above it for the one that waits for the service.
struct HeldAbove {
    static constexpr bool kWholeRequest = false;
    const ConnectionShared& shared;
    InFlightGuard& guard;
    Http1Response finish(Http1Response&& out) { return std::move(out); }
};
struct HeldHere {
    static constexpr bool kWholeRequest = true;
    std::shared_ptr<const ConnectionShared> owner;
    const ConnectionShared& shared;
    InFlightGuard guard;
    // Of the request, what the engine shares with it stays held for the
    // call, as it would be by the whole request; the rest (a large value,
    // which would take the frame past the sizes that are recycled) goes.
    RequestBody body;
    std::optional<UpgradeHandle> upgrade;
    bool connect_request;
    HeldHere(std::shared_ptr<const ConnectionShared> s, InFlightGuard&& g, Http1Request& request)
        : owner(std::move(s)),
          shared(*owner),
          guard(std::move(g)),
          body(std::move(request.body)),
          upgrade(std::move(request.upgrade)),
          connect_request(request.is_connect()) {}
    HeldHere(HeldHere&&) noexcept = default;
    Http1Response finish(Http1Response&& out) {
        response::write_response(out, guard, shared, false, connect_request);
        return std::move(out);
    }
};

// The service stage (see the header), for either holder.
template <class Held>
asio::awaitable<Http1Response> serve_stage(Held held, std::unique_ptr<StageRequest> stage) {
    // A request dropped before its first step goes no further.
    if constexpr (Held::kWholeRequest) end_if_dropped(co_await asio::this_coro::cancellation_state);
    const ConnectionShared& shared = held.shared;
    InFlightGuard& guard = held.guard;
    const StageCall call(*stage);
    if (auto refused = call.admit(shared, guard)) co_return held.finish(std::move(*refused));

    // The service's call, under the deadline when there is one (no result:
    // the deadline came first); an exception escaping it is a panic. Once
    // the call owns the request, the emptied stage goes (see the header).
    std::optional<http::ServiceResult> result;
    bool panic = false;
    try {
        if (stage->timeout) {
            asio::awaitable<std::optional<http::ServiceResult>> bounded =
                response::start_call_until(*shared.service, stage->request, deadline_after(*stage->timeout));
            if (!call.needs_stage()) stage.reset();
            result = co_await std::move(bounded);
        } else {
            asio::awaitable<http::ServiceResult> unbounded = response::start_call(*shared.service, stage->request);
            if (!call.needs_stage()) stage.reset();
            result.emplace(co_await std::move(unbounded));
        }
    } catch (...) {
        result = response::panicked(std::current_exception());
        panic = true;
    }
    // An exception that ends a cancelled call is the cancellation itself,
    // not a panic of the service: it goes on to the caller.
    if (panic) end_if_dropped(co_await asio::this_coro::cancellation_state);
    call.commit();
    // A dropped call's error, or the time-out branch that its cancellation
    // ended, is nobody's failure.
    end_if_dropped(co_await asio::this_coro::cancellation_state);
    // Awaited apart from the answer: the answer's temporaries then stay out of the frame.
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    co_return held.finish(result ? call.answer(shared, *result, ex) : call.timed_out(shared));
}

}  // namespace

asio::awaitable<Http1Response> invoke_service(const ConnectionShared& shared, std::unique_ptr<StageRequest> stage,
                                              InFlightGuard& guard) {
    return serve_stage(HeldAbove{shared, guard}, std::move(stage));
}

asio::awaitable<Http1Response> invoke_service_here(std::shared_ptr<const ConnectionShared> shared,
                                                   InFlightGuard&& guard, Http1Request& request,
                                                   std::unique_ptr<StageRequest> stage) {
    return serve_stage(HeldHere(std::move(shared), std::move(guard), request), std::move(stage));
}

}  // namespace pipeline
}  // namespace tarnwick::connection
