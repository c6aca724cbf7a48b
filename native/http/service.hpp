// The contract between the request pipeline and a service. For each request
// the pipeline builds one ServiceRequest and hands it, by value, to the
// server's one service (the static responder or the Python handler service),
// which answers with one ServiceResult: a CanonicalResponse or a ServiceError.
// A service call is an awaitable; destroying or cancelling it is how the
// engine drops a request, so everything the request holds is released by RAII.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.hpp"
#include "http/connection_meta.hpp"
#include "http/header_block.hpp"
#include "http/http_version.hpp"
#include "http/interim.hpp"
#include "http/method.hpp"
#include "http/request_body.hpp"
#include "http/request_lifecycle.hpp"
#include "http/request_target.hpp"
#include "http/response.hpp"
#include "http/tunnel.hpp"

namespace tarnwick::http {

// A failure that the pipeline turns into a response.
struct ServiceError {
    enum class Kind : std::uint16_t {
        Internal = 0,   // 500
        Rejected = 1,   // its status
        Panicked = 2,   // 500
        Timeout = 3,    // 504
    };

    std::string message;
    Kind kind = Kind::Internal;
    std::uint16_t status = 0;  // meaningful for Rejected only

    static ServiceError internal(std::string message) { return {std::move(message), Kind::Internal, 0}; }
    static ServiceError rejected(std::uint16_t status, std::string_view message) {
        return {std::string(message), Kind::Rejected, status};
    }
    static ServiceError panicked(std::string message) { return {std::move(message), Kind::Panicked, 0}; }
    static ServiceError timeout(std::string message) { return {std::move(message), Kind::Timeout, 0}; }

    // "internal error: {}", "rejected ({}): {}", "handler panicked: {}", "handler timeout: {}".
    std::string display() const;
    friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

// The outcome of one service call: a response or a ServiceError.
// Default-made (as an empty, unfinalised response) only because asio's
// co_spawn and awaitable operators construct results that way.
class ServiceResult : public Result<CanonicalResponse, ServiceError> {
    using Base = Result<CanonicalResponse, ServiceError>;

public:
    using Base::Base;
    ServiceResult() : Base(CanonicalResponse{}) {}
};

// The request target of a canonical request: the raw target with its path
// and query, plus what an absolute-form target names. The canonical request
// refuses absolute-form targets, so on this server's connections the mark
// is never set.
struct CanonicalTarget {
    RawRequestTarget raw;
    std::optional<std::string> uri_scheme;
    std::optional<std::string> uri_authority;
    bool absolute_form = false;

    explicit CanonicalTarget(RawRequestTarget target) : raw(std::move(target)) {}
    // Made from the text in its place.
    explicit CanonicalTarget(std::string_view target) : raw(target) {}
    // Made from a text it takes over.
    explicit CanonicalTarget(std::string&& target) : raw(std::move(target)) {}

    std::string_view path() const noexcept { return raw.path(); }
    std::optional<std::string_view> query() const noexcept { return raw.query(); }
};

// The validated request line and headers.
struct CanonicalRequestHead {
    CanonicalTarget target;  // "/" for CONNECT, whose target is the authority
    Method method;
    HeaderBlock headers;
    std::optional<std::string> authority;  // the CONNECT target or the Host authority
    HttpVersion version = HttpVersion::Http11;
};

// ---------------------------------------------------------------------------
// Tunnels accepted by a service

// The connection's byte stream after a switching response; reads first
// return the bytes already received past the request head.
class TunnelStream {
public:
    virtual ~TunnelStream() = default;
    // At least one byte, or an error (asio's eof at the end of the stream).
    virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
        boost::asio::mutable_buffer buffer) = 0;
    // Every byte of buffer, or an error.
    virtual boost::asio::awaitable<boost::system::error_code> write_all(boost::asio::const_buffer buffer) = 0;
    // Ends the sending direction.
    virtual void shutdown_send() = 0;
};

// What a service leaves in the request's tunnel slot to take the connection
// over once its response has been written.
class TunnelHandler {
public:
    virtual ~TunnelHandler() = default;
    // Called at most once; the handler is released as soon as call returns,
    // so the returned await must own everything it uses. It completes when
    // the handler is done with the tunnel.
    virtual boost::asio::awaitable<void> call(std::unique_ptr<TunnelStream> stream) = 0;
};

// The shared slot in which a service stores its TunnelHandler. Once the
// final response is committed the slot refuses further handlers.
class TunnelSlot {
public:
    // Stores the handler, replacing an earlier one; AfterFinalCommitment once committed.
    Result<void, TunnelError> store(std::unique_ptr<TunnelHandler> handler);
    std::unique_ptr<TunnelHandler> take();
    bool holds_handler() const;
    void commit_final();
    bool final_committed() const;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<TunnelHandler> handler_;
    bool committed_ = false;
};

// What the pipeline keeps of a tunnel request to run the tunnel after the
// response: the slot, the engine's upgrade handle and the lifecycle.
struct TunnelCompanion {
    std::shared_ptr<TunnelSlot> slot;
    PendingUpgradeHandle upgrade;
    std::shared_ptr<RequestLifecycle> lifecycle;
    TunnelKind kind = TunnelKind::Http1Upgrade;

    // The service can no longer accept the tunnel.
    void commit_final() const { slot->commit_final(); }
};

// ---------------------------------------------------------------------------
// The request as a service receives it

// The per-request context that travels beside the head and the body.
struct RequestEnvelope {
    ConnectionMeta meta;
    std::optional<TunnelRequest> tunnel;      // a classified tunnel request; its upgrade handle stays with the pipeline
    std::shared_ptr<TunnelSlot> tunnel_slot;  // present exactly with a tunnel request
    std::shared_ptr<RequestLifecycle> lifecycle;
    InterimSender interim;

    // An empty tunnel slot and the request's interim sender.
    RequestEnvelope(ConnectionMeta&& meta, std::shared_ptr<RequestLifecycle> lifecycle, InterimSender&& interim);
};

struct ServiceRequest {
    CanonicalRequestHead head;
    RequestBodyReader body;
    RequestEnvelope envelope;

    // The request, made from its parts where it is to live (the parts are
    // large: each is moved once). The envelope shares the body reader's
    // lifecycle; its interim sender is the given one (the connection's, which
    // writes what it queues) or a new one for the head's version.
    static ServiceRequest create(CanonicalRequestHead&& head, RequestBodyReader&& body, ConnectionMeta&& meta,
                                 std::optional<InterimSender> interim = std::nullopt);
    // For a tunnel request, the envelope takes it with an empty slot, and the
    // pipeline gets the companion that shares the slot; nothing otherwise.
    std::optional<TunnelCompanion> attach_tunnel(std::optional<TunnelRequest>&& tunnel);
};

// A server's service. The returned await owns the request; destroying or
// cancelling it drops the request. The service outlives every call.
class Service {
public:
    virtual ~Service() = default;
    virtual boost::asio::awaitable<ServiceResult> call(ServiceRequest request) = 0;
    // call() under a deadline: nothing when the deadline came first (the call
    // then ended cancelled, whatever it returned). By default the call runs
    // as a task of its own raced against a timer; a service that binds its
    // own waits to the deadline needs no task. The request is taken over
    // before it returns (an override that is a coroutine takes it by value
    // first), so the caller's is not moved into a copy on the way.
    virtual boost::asio::awaitable<std::optional<ServiceResult>> call_until(
        ServiceRequest&& request, std::chrono::steady_clock::time_point deadline);
    // Whether every call completes without waiting and needs nothing of a
    // request without a body but its head: where requests carry no body, the
    // pipeline then asks answer_now instead, and builds no service request
    // and spends no coroutine on the request.
    virtual bool answers_at_once() const noexcept { return false; }
    // The answer of such a service to a request without a body, as call
    // would give it.
    virtual ServiceResult answer_now(const CanonicalRequestHead& head);
};

}  // namespace tarnwick::http
