// The write-out: the response of a failed service, and what each response
// goes through before the engine writes it (in-flight slot, counts, the
// response policy, the body's end, the close decision).
#include "connection/pipeline.hpp"

#include "connection/conn_events.hpp"
#include "connection/error_responses.hpp"
#include "connection/response_writer.hpp"

namespace tarnwick::connection {

namespace asio = boost::asio;
using events::EventKind;
using events::Severity;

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
        shared.emitter().emit(conn_event(Severity::Debug, EventKind::MaxRequestsClose,
                                       "max requests per connection reached; closing after response",
                                       shared.connection_id));
        close = true;
    }
    apply_response_policy(response, *shared.write_policy);
    // The body's end takes the activity over: the write is now its to finish.
    if (ResponseEnd* end = response_end(response))
        end->activity = std::move(activity);
    else
        track_writes(response, ResponseEnd{{}, std::move(activity)});
    const bool switching = response.status == 101 || (connect_request && response.status / 100 == 2);
    if (!switching) apply_close(response, close);
    response.close = response.close || close;
}

}  // namespace response
}  // namespace tarnwick::connection
