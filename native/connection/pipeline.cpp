#include "connection/pipeline.hpp"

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

asio::awaitable<Http1Response> ConnectionService::call(Http1Request request) {
    return pipeline::process_request(shared_, std::move(request));
}

std::optional<Http1Response> ConnectionService::answer_now(Http1Request& request, const asio::any_io_executor& ex) {
    if (!pipeline::answers_now(*shared_)) return std::nullopt;
    return pipeline::process_request_now(*shared_, request, ex);
}

bool ConnectionService::answers_at_once() const { return pipeline::answers_now(*shared_); }

std::optional<Http1Response> ConnectionService::refusal(std::uint16_t status) const {
    Http1Response response = error_response(status, false, shared_->empty_errors());
    apply_response_policy(response, shared_->write_policy);
    apply_close(response, true);
    return response;
}

namespace {

// The engine drops a request (its connection is gone) by cancelling it: the
// request then ends here, quietly, whatever its last wait produced, and
// nothing of its pipeline runs on. Given the caller's cancellation state, it
// is an ordinary check with no coroutine frame of its own.
void end_if_dropped(const asio::cancellation_state& state) {
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

void ConnectionService::interim_write_started() { shared_->activity->begin_write(); }

void ConnectionService::interim_write_ended() { shared_->activity->finish_write(); }

// Here, not when the answer is made: the request is still held then (by the
// service's frames, the answer's body), so its record would stay while idle.
void ConnectionService::exchange_ended() { shared_->registry->release_ended(); }

void ConnectionService::interim_written(std::uint16_t status) {
    shared_->emitter.emit(
        conn_event(Severity::Debug, EventKind::InterimSent, "interim response sent", shared_->connection_id)
            .with_field("status", status));
}

// ---------------------------------------------------------------------------
// Write-out

namespace response {

Http1Response service_error_response(const http::ServiceError& error, bool is_head, bool empty_errors) {
    return service_failure_response(static_cast<ServiceFailure>(error.kind), error.status, is_head, empty_errors);
}

void write_response(Http1Response& response, InFlightGuard& guard, const ConnectionShared& shared, bool close,
                    bool connect_request) {
    std::shared_ptr<ConnectionActivity> activity = guard.activity();
    guard.release();
    const std::uint64_t n = activity->start_response() + 1;
    const auto& max = shared.settings->max_requests_per_connection;
    if (max && n >= *max) {
        shared.emitter.emit(conn_event(Severity::Debug, EventKind::MaxRequestsClose,
                                       "max requests per connection reached; closing after response",
                                       shared.connection_id));
        close = true;
    }
    apply_response_policy(response, shared.write_policy);
    // The body's end takes the activity over: the write is now its to finish.
    if (ResponseEnd* end = response_end(response))
        end->activity = std::move(activity);
    else
        track_writes(response, ResponseEnd{{}, std::move(activity)});
    const bool switching = response.status == 101 || (connect_request && response.status / 100 == 2);
    if (!switching) apply_close(response, close);
    response.close = response.close || close;
}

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

// ---------------------------------------------------------------------------
// Service stage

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
    shared.emitter.emit(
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
        auto taken = shared.file_streams.try_acquire();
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
            admit_request(guard, shared.in_flight, shared.connection_id, shared.emitter, shared.empty_errors(), is_head_);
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
    shared.emitter.emit(conn_event(Severity::Warn, body_unread ? EventKind::BodyReadTimeout : EventKind::ServiceTimeout,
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
        shared.emitter.emit(conn_event_owned(
            error.kind == http::ServiceError::Kind::Timeout ? Severity::Warn : Severity::Error,
            EventKind::ServiceError, events::sanitize_message(error.display()), cid));
        return response::service_error_response(error, is_head, empty);
    }

    http::CanonicalResponse& answer = result.value();
    const bool trailers_allowed = apply_trailer_policy(answer, is_head, client_accepts_trailers, shared);

    if (companion && companion->slot->holds_handler()) {
        std::unique_ptr<http::TunnelHandler> handler = companion->slot->take();
        concurrency::PermitPool::Permit permit;
        if (shared.tunnels) {
            auto taken = shared.tunnels->try_acquire();
            if (!taken) {
                shared.emitter.emit(conn_event(Severity::Warn, EventKind::TunnelRejected,
                                               "tunnel saturated: active tunnel limit", cid));
                return error_response(503, is_head, empty);
            }
            permit = std::move(*taken);
        }
        std::optional<UpgradeHandle> upgrade;
        if (auto* engine = dynamic_cast<EngineUpgrade*>(companion->upgrade.get())) upgrade = engine->handle();
        tunnel::TunnelTask task{std::move(upgrade),  std::move(handler), std::move(permit),
                                companion->lifecycle, shared.emitter,    cid,
                                companion->kind};
        shared.activity->spawn_tunnel_task(ex, tunnel::run_tunnel(std::move(task)));
        return convert_with_file_limit(std::move(answer), shared, is_head, false, true);
    }
    return convert_with_file_limit(std::move(answer), shared, is_head, trailers_allowed && client_accepts_trailers,
                                   false);
}

// The service's answer without a coroutine, for a service that answers at
// once. Such a service answers from the head alone (see answers_now: it has
// no body to read), so no service request is built around the head to be
// taken apart again: no body reader, lifecycle, interim sender or tunnel
// slot is made for it, and none is there for it to use.
Http1Response invoke_service_now(const ConnectionShared& shared, const http::CanonicalRequestHead& head,
                                 bool is_head, InFlightGuard& guard, const asio::any_io_executor& ex) {
    if (auto refused = admit_request(guard, shared.in_flight, shared.connection_id, shared.emitter,
                                     shared.empty_errors(), is_head))
        return std::move(*refused);
    http::ServiceResult result = response::answer_service_guarded(*shared.service, head);
    // Only a streamed body can carry trailers: only then does the client's
    // acceptance of them matter.
    const bool streamed = result && result->body && result->body->as_stream();
    return answer_result(shared, result, is_head, streamed && request::accepts_trailers(head), nullptr, ex);
}

}  // namespace

// ---------------------------------------------------------------------------
// Request pipeline

namespace {

std::optional<Duration> nonzero(Duration d) {
    if (d.is_zero()) return std::nullopt;
    return d;
}

// What the checks after the canonical head hand on to the service's
// dispatch besides the head and its meta, filled where it lives.
struct DispatchTerms {
    std::optional<http::TunnelRequest> tunnel_request;
    // None in reject mode (the service gets an empty reader) and in buffer
    // mode without a body (the service gets a buffered reader of its own).
    std::optional<http::RequestBodyReader> reader;
    BodyPolicy policy;
    bool is_head = false;
    std::optional<Duration> handler_timeout;
    std::optional<Duration> body_timeout;
};

// A request for a service that may wait for its body or its answer: the
// head, its meta (starting as the connection's, resolved in place) and the
// terms kept together, on the heap while the request waits.
struct Dispatch : DispatchTerms {
    Dispatch(http::CanonicalRequestHead&& canonical, const http::ConnectionMeta& connection)
        : meta(http::ConnectionMeta::for_request(connection)), head(std::move(canonical)) {}
    http::ConnectionMeta meta;
    http::CanonicalRequestHead head;
};

// The end of a request: its response for the write-out, finished where it is
// and moved once, into the result.
Http1Response respond(Http1Response&& response, InFlightGuard& guard, const ConnectionShared& shared,
                      const Http1Request& request, bool close) {
    response::write_response(response, guard, shared, close, request.is_connect());
    return std::move(response);
}

// Steps 1 and 2: the canonical head.
Result<http::CanonicalRequestHead, http::ServiceError> canonical_head(const ConnectionShared& shared,
                                                                     Http1Request& request) {
    const ConnectionSettings& settings = *shared.settings;
    return request::canonical_request(request, {settings.max_request_target_bytes, settings.max_header_bytes},
                                      shared.meta.is_tls, shared.connection_id, shared.emitter);
}

// The answer to a request whose head is refused.
Http1Response refuse_head(const ConnectionShared& shared, const Http1Request& request, InFlightGuard& guard,
                          const http::ServiceError& error) {
    return respond(response::service_error_response(error, false, shared.empty_errors()), guard, shared, request,
                   false);
}

// Steps 3 to 11 on the canonical head, none of which waits: the request's
// answer when one of them refuses it, else nothing, with the terms filled
// and `meta` resolved in place (null: no service gets the request's meta,
// as for an answer made at once; the forwarding checks still run, for their
// events). Kept out of the coroutines, so that their frames (allocated per
// request) hold only what lives across a wait.
std::optional<Http1Response> check_request(const ConnectionShared& shared, Http1Request& request,
                                           const http::CanonicalRequestHead& head, InFlightGuard& guard,
                                           DispatchTerms& terms, http::ConnectionMeta* meta) {
    const std::uint64_t cid = shared.connection_id;
    const bool empty = shared.empty_errors();
    const ConnectionSettings& settings = *shared.settings;
    auto debug = [&](EventKind kind, std::string_view text) {
        shared.emitter.emit(conn_event(Severity::Debug, kind, text, cid));
    };
    auto refuse = [&](Http1Response&& response, bool close) {
        return respond(std::move(response), guard, shared, request, close);
    };

    // 3. TRACE with a body. The head holds the request's fields.
    const request::FieldScan fields = request::scan_fields(head.headers.fields());
    const std::optional<std::uint64_t> declared = fields.declared;
    const bool transfer_encoding = fields.transfer_encoding;
    if (head.method.as_str() == "TRACE" && ((declared && *declared != 0) || transfer_encoding))
        return refuse(bad_request(empty), true);

    // 4. Effective origin.
    const bool is_head = head.method.is_head();
    terms.is_head = is_head;
    proxy::resolve_forwarded(meta, head.headers, settings.proxy, shared.meta.remote_address, cid,
                             shared.emitter);

    // 5. Body mode and limit.
    BodyPolicy& policy = terms.policy;
    policy = shared.body_policy;
    if (policy.mode == RequestBodyMode::Reject) {
        policy.limit = 0;
    } else {
        policy.limit = std::min(policy.limit, settings.max_request_body_bytes);
        if (policy.limit == 0) policy.mode = RequestBodyMode::Reject;
    }

    // 6. Framing.
    if (fields.framing_refusal) {
        const http::ServiceError framing = http::ServiceError::rejected(400, fields.framing_refusal);
        shared.emitter.emit(conn_event_owned(Severity::Debug, EventKind::ParserRejection,
                                             fmt::format("parser rejection: {}", framing.display()), cid));
        return refuse(response::service_error_response(framing, is_head, empty), false);
    }

    // 7. Declared length.
    if (policy.mode != RequestBodyMode::Reject && declared && *declared > policy.limit) {
        shared.emitter.emit(conn_event(Severity::Debug, EventKind::BodyPolicyRejection, "body too large", cid)
                                .with_field("declared_bytes", *declared)
                                .with_field("limit_bytes", policy.limit));
        constexpr auto kind = static_cast<std::uint8_t>(http::BodyReadError::Kind::DeclaredTooLarge);
        return refuse(body_error_response(kind, is_head, empty), body_error_closes(kind));
    }

    // 8. Expect.
    const std::string_view expect = fields.expect;
    const bool expects_continue = is_100_continue(expect);
    if (!expect.empty() && !expects_continue) {
        debug(EventKind::ExpectationFailed, "unknown Expect header");
        return refuse(expectation_failed(empty), false);
    }
    if (expects_continue && policy.mode == RequestBodyMode::Reject) {
        debug(EventKind::BodyPolicyRejection, "100-continue rejected by body policy");
        return refuse(error_response(413, is_head, empty), true);
    }

    // 9. A body under reject.
    const bool has_body = (declared && *declared != 0) || transfer_encoding;
    if (has_body && policy.mode == RequestBodyMode::Reject) {
        debug(EventKind::BodyPolicyRejection, "request body rejected by policy");
        debug(EventKind::ServiceInvocationSuppressed, "service invocation suppressed: body rejected by policy");
        return refuse(error_response(413, is_head, empty), true);
    }

    // 10. Tunnel.
    http::PendingUpgradeHandle upgrade;
    if (request.upgrade) upgrade = std::make_unique<EngineUpgrade>(*request.upgrade);
    terms.tunnel_request = http::tunnel::classify_request(
        http::TunnelRequestHead{head.method, head.version, head.authority, head.headers}, has_body,
        std::move(upgrade));

    // 11. Body reader. Under reject the service's empty reader is made where
    // the service request is, not moved there through the dispatch.
    const bool no_body = policy.mode == RequestBodyMode::Reject || !request.body.has_body();
    std::optional<http::RequestBodyReader>& reader = terms.reader;
    if (!no_body) {
        auto slot = std::make_shared<http::TrailerSlot>();
        reader.emplace(std::make_unique<Http1RequestBodyStream>(request.body, slot), declared, policy.limit,
                       http::RequestLifecycle::create(http::RequestState::Active), slot);
    } else if (policy.mode == RequestBodyMode::Stream) {
        reader.emplace(http::RequestBodyReader::empty());
    }
    terms.handler_timeout = nonzero(settings.handler_timeout);
    terms.body_timeout = nonzero(settings.body_read_timeout);
    return std::nullopt;
}

// The dispatch of a canonical head, made in its place in the result: a
// dispatch is large, and moving it moves the head, the meta and the reader.
std::variant<Http1Response, Dispatch> checked_dispatch(const ConnectionShared& shared, Http1Request& request,
                                                       http::CanonicalRequestHead&& head, InFlightGuard& guard) {
    std::variant<Http1Response, Dispatch> out(std::in_place_type<Dispatch>, std::move(head), shared.meta);
    Dispatch& d = std::get<Dispatch>(out);
    if (auto refused = check_request(shared, request, d.head, guard, d, &d.meta))
        out.emplace<Http1Response>(std::move(*refused));
    return out;
}

// Steps 1 to 11: the request's answer when one of them refuses it, else its dispatch.
std::variant<Http1Response, Dispatch> prepare_dispatch(const ConnectionShared& shared, Http1Request& request,
                                                       InFlightGuard& guard) {
    auto canonical = canonical_head(shared, request);
    if (!canonical) return refuse_head(shared, request, guard, canonical.error());
    return checked_dispatch(shared, request, std::move(canonical.value()), guard);
}

// 12. Dispatch: the stage of a request that may wait, registered so that
// the connection's driver can cancel it. The lifecycle registered is that of
// the reader the service gets (in buffer mode the buffered one), so each
// request is cancelled once. The request's interim sender goes to the
// service's request: the engine keeps its own.
// The stage is made in its box, where it waits, and the request in its place
// in the stage: a stage is large (head, meta, reader), and its parts move once.
std::unique_ptr<StageRequest> stage_of(const ConnectionShared& shared, Http1Request& request,
                                       http::CanonicalRequestHead&& head, Dispatch& d, http::RequestBodyReader&& body,
                                       std::optional<Duration> timeout) {
    std::unique_ptr<StageRequest> stage(
        new StageRequest{http::ServiceRequest::create(std::move(head), std::move(body), std::move(d.meta),
                                                      std::move(request.interim)),
                         std::nullopt, timeout, d.body_timeout.has_value(), d.is_head});
    stage->companion = stage->request.attach_tunnel(std::move(d.tunnel_request));
    shared.registry->register_request(stage->request.envelope.lifecycle);
    return stage;
}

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

namespace {

asio::awaitable<Http1Response> dispatch_buffered(const ConnectionShared& shared, Http1Request& request,
                                                 Dispatch& d, InFlightGuard& guard) {
    const std::uint64_t cid = shared.connection_id;
    const bool empty = shared.empty_errors();
    const bool is_head = d.is_head;
    std::optional<http::BodyReadResult> read;
    if (d.body_timeout) {
        read = co_await concurrency::run_until(http::read_request_body(std::move(*d.reader)),
                                               deadline_after(*d.body_timeout));
    } else {
        read = co_await http::read_request_body(std::move(*d.reader));
    }
    end_if_dropped(co_await asio::this_coro::cancellation_state);
    if (!read) {
        shared.emitter.emit(conn_event(Severity::Warn, EventKind::BodyReadTimeout, "body read timeout", cid));
        constexpr auto kind = static_cast<std::uint8_t>(http::BodyReadError::Kind::ReadTimeout);
        co_return respond(body_error_response(kind, is_head, empty), guard, shared, request, true);
    }
    if (!*read) {
        const std::uint8_t kind = read->error().number();
        co_return respond(body_error_response(kind, is_head, empty), guard, shared, request, body_error_closes(kind));
    }
    http::BufferedBody body = std::move(*read).value();
    http::RequestBodyReader buffered =
        body.trailers ? http::RequestBodyReader::buffered_with_trailers(std::move(body.bytes), d.policy.limit,
                                                                        std::move(*body.trailers))
                      : http::RequestBodyReader::buffered(std::move(body.bytes), d.policy.limit);
    auto stage = stage_of(shared, request, std::move(d.head), d, std::move(buffered), d.handler_timeout);
    Http1Response out = co_await invoke_service(shared, std::move(stage), guard);
    co_return respond(std::move(out), guard, shared, request, false);
}

asio::awaitable<Http1Response> dispatch_streamed(const ConnectionShared& shared, Http1Request& request,
                                                 Dispatch& d, InFlightGuard& guard) {
    const std::uint64_t cid = shared.connection_id;
    std::optional<Instant> body_deadline;
    std::optional<Duration> timeout = d.handler_timeout;
    if (d.body_timeout) {
        body_deadline = checked_deadline(Clock::now(), *d.body_timeout);
        if (!timeout || *d.body_timeout < *timeout) timeout = d.body_timeout;
    }
    const std::shared_ptr<http::RequestLifecycle> lifecycle = d.reader->lifecycle();
    auto stage = stage_of(shared, request, std::move(d.head), d, std::move(*d.reader), timeout);
    Http1Response out = co_await invoke_service(shared, std::move(stage), guard);
    // A service that timed out delegates no body: the request is over, and its
    // answer closes the connection.
    if (lifecycle->is_cancelled()) co_return respond(std::move(out), guard, shared, request, true);
    switch (lifecycle->state()) {
        case http::RequestState::Finished:
            co_return respond(std::move(out), guard, shared, request, false);
        case http::RequestState::Active: {
            shared.emitter.emit(conn_event(Severity::Debug, EventKind::DeferredBodyDelegated,
                                           "request body delegated past service return", cid));
            shared.activity->register_deferred_body();
            const auto ex = co_await asio::this_coro::executor;
            deferred_body::spawn_watcher(ex, lifecycle, shared.activity, cid, shared.emitter);
            if (body_deadline)
                deferred_body::spawn_reader(ex, lifecycle, std::max(*body_deadline, Clock::now()), shared.activity,
                                            cid, shared.emitter);
            co_return respond(std::move(out), guard, shared, request, false);
        }
        default:
            shared.emitter.emit(conn_event(Severity::Debug, EventKind::IncompleteBodyClose,
                                           "service returned with abandoned/failed body; connection will close", cid));
            co_return respond(std::move(out), guard, shared, request, true);
    }
}

// What a coroutine keeps of a prepared request: the dispatch or the stage on
// the heap, so that its frame stays small and the stage can go before the wait.
using PreparedBox = std::variant<Http1Response, std::unique_ptr<Dispatch>, std::unique_ptr<StageRequest>>;

// A request refused before its service, the dispatch of one that waits for
// its body first, or the stage of one that goes to its service at once.
PreparedBox prepare_boxed(const ConnectionShared& shared, Http1Request& request, InFlightGuard& guard) {
    std::variant<Http1Response, Dispatch> prepared = prepare_dispatch(shared, request, guard);
    if (auto* refused = std::get_if<Http1Response>(&prepared)) return std::move(*refused);
    Dispatch& d = std::get<Dispatch>(prepared);
    switch (d.policy.mode) {
        case RequestBodyMode::Stream:
            return std::make_unique<Dispatch>(std::move(d));
        case RequestBodyMode::Buffer:
            if (request.body.has_body()) return std::make_unique<Dispatch>(std::move(d));
            // What reading no body gives, without running the read.
            return stage_of(shared, request, std::move(d.head), d,
                            http::RequestBodyReader::buffered({}, d.policy.limit), d.handler_timeout);
        default:
            return stage_of(shared, request, std::move(d.head), d, http::RequestBodyReader::empty(),
                            d.handler_timeout);
    }
}

}  // namespace

namespace {

// A request with a body: its dispatch holds the request while the body is
// read and the service runs.
asio::awaitable<Http1Response> dispatch_request(std::shared_ptr<const ConnectionShared> shared_ptr,
                                                Http1Request request, InFlightGuard guard,
                                                std::unique_ptr<Dispatch> d) {
    const ConnectionShared& shared = *shared_ptr;
    if (d->policy.mode == RequestBodyMode::Buffer) co_return co_await dispatch_buffered(shared, request, *d, guard);
    co_return co_await dispatch_streamed(shared, request, *d, guard);
}

asio::awaitable<Http1Response> answered(Http1Response response) { co_return std::move(response); }

// An exception of the steps before the first wait, thrown where the caller
// awaits the request, as it would be from inside its coroutine.
asio::awaitable<Http1Response> rethrown(std::exception_ptr e) {
    std::rethrow_exception(std::move(e));
    co_return Http1Response{};
}

}  // namespace

// Not a coroutine: the checks, the dispatch and the stage are built here, by
// ordinary functions and on the heap, before the first wait. The coroutine that
// is returned holds what the request needs while it waits, so a request that
// goes to its service at once has no frame waiting above the one that waits
// for the service, and a waiting request keeps one copy of itself.
asio::awaitable<Http1Response> process_request(std::shared_ptr<const ConnectionShared> shared, Http1Request request) {
    try {
        InFlightGuard guard = shared->activity->begin_request();
        PreparedBox prepared = prepare_boxed(*shared, request, guard);
        if (auto* refused = std::get_if<Http1Response>(&prepared)) return answered(std::move(*refused));
        if (auto* d = std::get_if<std::unique_ptr<Dispatch>>(&prepared))
            return dispatch_request(std::move(shared), std::move(request), std::move(guard), std::move(*d));
        return serve_stage(HeldHere(std::move(shared), std::move(guard), request),
                           std::move(std::get<std::unique_ptr<StageRequest>>(prepared)));
    } catch (...) {
        return rethrown(std::current_exception());
    }
}

bool answers_now(const ConnectionShared& shared) noexcept {
    return shared.body_policy.mode == RequestBodyMode::Reject && shared.service->answers_at_once();
}

namespace {

// Hands a request's field list back to the request when the step that
// answers it ends, emptied, so that the engine can give its room to the
// connection's next head (see Http1Parser::reuse_fields).
class FieldsReturn {
public:
    FieldsReturn(http::HeaderBlock& from, Http1Request& to) noexcept : from_(from), to_(to) {}
    FieldsReturn(const FieldsReturn&) = delete;
    FieldsReturn& operator=(const FieldsReturn&) = delete;
    ~FieldsReturn() {
        to_.fields = from_.take_fields();
        to_.fields.clear();
    }

private:
    http::HeaderBlock& from_;
    Http1Request& to_;
};

}  // namespace

Http1Response process_request_now(const ConnectionShared& shared, Http1Request& request,
                                  const asio::any_io_executor& ex) {
    InFlightGuard guard = shared.activity->begin_request();
    auto canonical = canonical_head(shared, request);
    if (!canonical) return refuse_head(shared, request, guard, canonical.error());
    // The request's fields end with this step; their list's room goes back to the request.
    const FieldsReturn fields_back(canonical.value().headers, request);
    // A service that answers at once has no body to wait for (see answers_now):
    // it answers from the head where it is. Nothing is registered: the answer
    // is made and the request gone before the connection's driver, which runs
    // on the same serial executor, can look for requests to cancel.
    DispatchTerms terms;
    if (auto refused = check_request(shared, request, canonical.value(), guard, terms, nullptr))
        return std::move(*refused);
    Http1Response out = invoke_service_now(shared, canonical.value(), terms.is_head, guard, ex);
    return respond(std::move(out), guard, shared, request, false);
}

}  // namespace pipeline
}  // namespace tarnwick::connection
