// The request side of a connection: the service entry the HTTP/1 engine calls
// for every request head, the pipeline that validates the request and applies
// the body policy, the service stage that admits the request and runs the
// service under its time-out and a panic guard, and the write-out that hands
// each response to the engine. Each job has its file: pipeline_service_entry.cpp,
// pipeline.cpp, pipeline_service_stage.cpp and pipeline_write_out.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/duration.hpp"
#include "connection/activity.hpp"
#include "connection/http1_engine.hpp"
#include "http/service.hpp"

namespace tarnwick::connection {

// Shares the connection's record with every request; copies share it too.
class ConnectionService final : public Http1Service {
public:
    explicit ConnectionService(std::shared_ptr<const ConnectionShared> shared) : shared_(std::move(shared)) {}
    boost::asio::awaitable<Http1Response> call(Http1Request request) override;
    // The whole request path without a coroutine when the service answers at
    // once and no request body is read.
    std::optional<Http1Response> answer_now(Http1Request& request, const boost::asio::any_io_executor& ex) override;
    bool answers_at_once() const override;
    // The canonical error response of the status under the response policy,
    // closing: a malformed head is answered like any other error.
    std::optional<Http1Response> refusal(std::uint16_t status) const override;
    // The 503 of a file-stream limit, for an answer that found no stream free
    // as it was sent.
    Http1Response stream_refused(const Http1Response& answer) override;
    // An interim write counts as a response write, so a reader that stalls it is cut off.
    void interim_write_started() override;
    void interim_write_ended() override;
    void interim_written(std::uint16_t status) override;
    // The registry forgets the ended requests: its record of one keeps the
    // request's lifecycle block, which an idle connection has no use for.
    void exchange_ended() override;

private:
    std::shared_ptr<const ConnectionShared> shared_;
};

namespace pipeline {

// Always a response for the engine: a refusal or the service's answer.
boost::asio::awaitable<Http1Response> process_request(std::shared_ptr<const ConnectionShared> shared,
                                                      Http1Request request);

// Whether the connection's requests are answered without a coroutine: the
// service answers at once and no request body is read.
bool answers_now(const ConnectionShared& shared) noexcept;
// process_request for such a connection, on its executor `ex`.
Http1Response process_request_now(const ConnectionShared& shared, Http1Request& request,
                                  const boost::asio::any_io_executor& ex);

// Nothing when the request is admitted (its permit is then in the guard), or
// the 503 refusal.
std::optional<Http1Response> admit_request(InFlightGuard& guard, const std::optional<concurrency::PermitPool>& pool,
                                           std::uint64_t connection_id, const events::EventEmitter& emitter,
                                           bool empty_errors, bool is_head);

struct StageRequest {
    http::ServiceRequest request;
    std::optional<http::TunnelCompanion> companion;
    std::optional<Duration> timeout;  // none: no bound on the service call
    bool body_read_flag = false;      // the connection has a body-read time-out
    bool is_head = false;
};

// The service stage: the response to write (never an error). The stage is
// on the heap, not in a frame: once the service owns the request, a stage
// without a tunnel companion is freed, so a request that waits for its
// service keeps one copy of itself, not the emptied one besides.
boost::asio::awaitable<Http1Response> invoke_service(const ConnectionShared& shared,
                                                     std::unique_ptr<StageRequest> stage, InFlightGuard& guard);

}  // namespace pipeline

namespace response {

// The answer of a service that answers at once, from the request's head; an
// exception escaping it becomes a panicked error.
http::ServiceResult answer_service_guarded(http::Service& service, const http::CanonicalRequestHead& head);

// The status of a failed service and its response.
Http1Response service_error_response(const http::ServiceError& error, bool is_head, bool empty_errors);

// Releases the in-flight slot, counts the response, applies the response
// policy, tracks the body's end and applies the close decision, on the
// response where it is. A switching head (101, or 2xx to CONNECT) keeps its
// connection field: the tunnel ends the connection, and a client refuses a
// handshake without its upgrade token.
void write_response(Http1Response& response, InFlightGuard& guard, const ConnectionShared& shared, bool close,
                    bool connect_request = false);

}  // namespace response
}  // namespace tarnwick::connection
