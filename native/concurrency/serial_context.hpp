// A context that exactly one thread runs is serial by itself: tasks started
// on it need no strand of their own. A strand there only costs a queue hop
// per handler, and an executor that the I/O objects' work tracking cannot
// recognise (a heap allocation per asynchronous operation).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::concurrency {

namespace asio = boost::asio;

// Declares that only one thread ever runs `ctx`; call before it runs.
void mark_single_threaded(asio::io_context& ctx);

// Whether `ex` is the executor of a context marked single-threaded.
bool is_single_threaded(const asio::any_io_executor& ex);

// The executor a task of its own runs on: a new strand of `ex`, or `ex`
// itself when its context is single-threaded.
asio::any_io_executor task_executor(const asio::any_io_executor& ex);

}  // namespace tarnwick::concurrency
