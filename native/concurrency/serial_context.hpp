// A context that exactly one thread runs is serial by itself: tasks started
// on it need no strand of their own. A strand there only costs a queue hop
// per handler, and an executor that the I/O objects' work tracking cannot
// recognise (a heap allocation per asynchronous operation).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <vector>

namespace tarnwick::concurrency {

namespace asio = boost::asio;

// Declares that only one thread ever runs `ctx`; call before it runs.
void mark_single_threaded(asio::io_context& ctx);

// Whether `ex` is the executor of a context marked single-threaded.
bool is_single_threaded(const asio::any_io_executor& ex);

// An executor of `ctx` that runs one task's handlers one at a time, for work
// started from outside the context: its own executor when one thread runs
// it, else a new strand. A strand's making, when memory runs out part-way,
// is not undone soundly by Asio (it destroys a half-made strand and crashes):
// a single-threaded context makes none.
asio::any_io_executor serial_executor(asio::io_context& ctx);

// Spreads the tasks started from `main` over `contexts` (main among them),
// each run by one thread; call before any runs.
void spread_tasks(asio::io_context& main, std::vector<asio::io_context*> contexts);

// The executor a task of its own runs on: the next of the contexts that
// `ex`'s context spreads its tasks over, else `ex` itself when its context is
// single-threaded, else a new strand of `ex`.
asio::any_io_executor task_executor(const asio::any_io_executor& ex);

}  // namespace tarnwick::concurrency
