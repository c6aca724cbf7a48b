// The request pipeline: the checks of a request head in order (canonical
// head, forwarding, limits, body policy), then its dispatch: at once to the
// service stage, or after its body is read, or streamed to the service with
// its body, the deferred body watched past the service's return.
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

namespace pipeline {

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
                                      shared.meta.is_tls, shared.connection_id, shared.emitter());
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
        shared.emitter().emit(conn_event(Severity::Debug, kind, text, cid));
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
                             shared.emitter());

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
        shared.emitter().emit(conn_event_owned(Severity::Debug, EventKind::ParserRejection,
                                             fmt::format("parser rejection: {}", framing.display()), cid));
        return refuse(response::service_error_response(framing, is_head, empty), false);
    }

    // 7. Declared length.
    if (policy.mode != RequestBodyMode::Reject && declared && *declared > policy.limit) {
        shared.emitter().emit(conn_event(Severity::Debug, EventKind::BodyPolicyRejection, "body too large", cid)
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
    shared.registry.register_request(stage->request.envelope.lifecycle);
    return stage;
}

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
        shared.emitter().emit(conn_event(Severity::Warn, EventKind::BodyReadTimeout, "body read timeout", cid));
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
            shared.emitter().emit(conn_event(Severity::Debug, EventKind::DeferredBodyDelegated,
                                           "request body delegated past service return", cid));
            shared.activity->register_deferred_body();
            const auto ex = co_await asio::this_coro::executor;
            deferred_body::spawn_watcher(ex, lifecycle, shared.activity, cid, shared.emitter());
            if (body_deadline)
                deferred_body::spawn_reader(ex, lifecycle, std::max(*body_deadline, Clock::now()), shared.activity,
                                            cid, shared.emitter());
            co_return respond(std::move(out), guard, shared, request, false);
        }
        default:
            shared.emitter().emit(conn_event(Severity::Debug, EventKind::IncompleteBodyClose,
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
        return invoke_service_here(std::move(shared), std::move(guard), request,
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
