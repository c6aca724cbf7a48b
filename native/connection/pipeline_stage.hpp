// What the parts of the request side share besides pipeline.hpp: the check
// that ends a dropped request, and the service stage's two other entries
// (the answer at once, and a stage that holds its request itself).
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "connection/pipeline.hpp"

namespace tarnwick::connection::pipeline {

// The engine drops a request (its connection is gone) by cancelling it: the
// request then ends here, quietly, whatever its last wait produced, and
// nothing of its pipeline runs on. Given the caller's cancellation state, it
// is an ordinary check with no coroutine frame of its own.
inline void end_if_dropped(const boost::asio::cancellation_state& state) {
    if (state.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// The service's answer without a coroutine, for a service that answers at
// once. Such a service answers from the head alone (see answers_now: it has
// no body to read), so no service request is built around the head to be
// taken apart again: no body reader, lifecycle, interim sender or tunnel
// slot is made for it, and none is there for it to use.
Http1Response invoke_service_now(const ConnectionShared& shared, const http::CanonicalRequestHead& head,
                                 bool is_head, InFlightGuard& guard, const boost::asio::any_io_executor& ex);

// invoke_service for a request that goes to its service at once: the
// stage's own frame holds what the engine shares with the request and
// finishes the answer for the write-out, so no frame waits above it.
boost::asio::awaitable<Http1Response> invoke_service_here(std::shared_ptr<const ConnectionShared> shared,
                                                          InFlightGuard&& guard, Http1Request& request,
                                                          std::unique_ptr<StageRequest> stage);

}  // namespace tarnwick::connection::pipeline
