// The tasks that take over a streamed request body that is still being read
// after its response started: a watcher that reports how the body ended, and
// a deadline task that fails a body still unfinished when the body-read time
// is up and asks the connection to close.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "connection/activity.hpp"
#include "events/emitter.hpp"
#include "http/request_lifecycle.hpp"

namespace tarnwick::connection::deferred_body {

boost::asio::awaitable<void> watch_completion(std::shared_ptr<http::RequestLifecycle> lifecycle,
                                              std::shared_ptr<ConnectionActivity> activity,
                                              std::uint64_t connection_id, events::EventEmitter emitter);

boost::asio::awaitable<void> read_with_timeout(std::shared_ptr<http::RequestLifecycle> lifecycle, Instant deadline,
                                               std::shared_ptr<ConnectionActivity> activity,
                                               std::uint64_t connection_id, events::EventEmitter emitter);

// Both start the task on a strand of `ex` of its own and return at once;
// nobody waits for them and they end on their own.
void spawn_watcher(const boost::asio::any_io_executor& ex, std::shared_ptr<http::RequestLifecycle> lifecycle,
                   std::shared_ptr<ConnectionActivity> activity, std::uint64_t connection_id,
                   events::EventEmitter emitter);
void spawn_reader(const boost::asio::any_io_executor& ex, std::shared_ptr<http::RequestLifecycle> lifecycle,
                  Instant deadline, std::shared_ptr<ConnectionActivity> activity, std::uint64_t connection_id,
                  events::EventEmitter emitter);

}  // namespace tarnwick::connection::deferred_body
