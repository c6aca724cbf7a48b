// The service entry: what the HTTP/1 engine calls for each request head
// (ConnectionService), passing it to the request pipeline, and the
// connection-wide events of an exchange (interim writes, its end).
#include "connection/pipeline.hpp"

#include "connection/conn_events.hpp"
#include "connection/error_responses.hpp"
#include "connection/response_writer.hpp"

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

namespace {
// The answer's write is counted from now until its body is let go of, once
// its last byte is written: a peer that stops reading it stalls the write.
void count_write(Http1Response& response, const std::shared_ptr<ConnectionActivity>& activity) {
    activity->begin_write();
    track_writes(response, ResponseEnd{{}, activity});
}
}  // namespace

// Written at once, and counted as any answer is.
std::optional<Http1Response> ConnectionService::refusal(std::uint16_t status) const {
    Http1Response response = error_response(status, false, shared_->empty_errors());
    apply_response_policy(response, *shared_->write_policy);
    count_write(response, shared_->activity);
    apply_close(response, true);
    return response;
}

// As when no file stream is free as the answer is made, under the response
// policy; its write is counted as the answer's was, which ends as it goes.
Http1Response ConnectionService::stream_refused(const Http1Response& answer) {
    Http1Response response = service_unavailable(shared_->empty_errors());
    apply_response_policy(response, *shared_->write_policy);
    count_write(response, shared_->activity);
    apply_close(response, answer.close);
    response.close = answer.close;
    return response;
}

void ConnectionService::interim_write_started() { shared_->activity->begin_write(); }

void ConnectionService::interim_write_ended() { shared_->activity->finish_write(); }

// Here, not when the answer is made: the request is still held then (by the
// service's frames, the answer's body), so its record would stay while idle.
void ConnectionService::exchange_ended() { shared_->registry.release_ended(); }

void ConnectionService::interim_written(std::uint16_t status) {
    shared_->emitter().emit(
        conn_event(Severity::Debug, EventKind::InterimSent, "interim response sent", shared_->connection_id)
            .with_field("status", status));
}

}  // namespace tarnwick::connection
