// The body of one handler job: with the interpreter lock held, call the
// Python handler with a new Request and turn what it returns into a
// CanonicalResponse, or into an internal ServiceError with a fixed message.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio.hpp>

#include "concurrency/async_semaphore.hpp"
#include "concurrency/blocking_pool.hpp"
#include "http/service.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/request.hpp"

namespace tarnwick::py {

// The Python handler of a server; its lock is held only for the look-up.
struct HandlerCell {
    std::mutex mutex;
    PyRef handler;
};

// The callback permits of a server (max_python_callbacks), served in FIFO order.
using CallbackLimit = concurrency::AsyncSemaphore;

// What a blocking job carries for one request.
struct HandlerJob {
    RequestValue request;
    CallbackLimit::Permit permit;  // returned when the job ends
    std::shared_ptr<HandlerCell> handler;
};

// Lets blocking-pool threads keep their Python thread state between handler
// calls: each gives it back as it ends. Called once, at module init.
void keep_thread_states_on_handler_threads() noexcept;

// Needs the interpreter lock; never raises into Python.
http::ServiceResult run_python_handler(HandlerJob& job);

// The handler calls of one server waiting for a thread. Every call gets a
// blocking-pool job of its own, so a handler that blocks never holds up
// another; but a thread that holds the interpreter lock when its call ends
// takes the next waiting call and runs it before it lets the lock go, so on a
// busy server the lock stays on one thread instead of changing hands for
// every request. A job whose call was taken that way ends without the lock.
class HandlerQueue : public std::enable_shared_from_this<HandlerQueue> {
public:
    using Completion = concurrency::BlockingPool::Completion<http::ServiceResult>;

    // Queues the call and a pool job for it; `done` gets the result.
    void submit(concurrency::BlockingPool& pool, HandlerJob job, Completion done);

private:
    struct Call {
        Call(HandlerJob j, Completion d) : job(std::move(j)), done(std::move(d)) {}
        HandlerJob job;
        Completion done;
        std::atomic<bool> taken{false};  // set under mutex_
    };
    // The pool job of one call; dropped unrun (a pool shutdown), it takes its
    // call out of the queue, which breaks the await and returns the permit.
    struct CallJob {
        std::shared_ptr<HandlerQueue> queue;
        std::shared_ptr<Call> call;
        CallJob(std::shared_ptr<HandlerQueue> q, std::shared_ptr<Call> c) : queue(std::move(q)), call(std::move(c)) {}
        CallJob(CallJob&&) noexcept = default;
        ~CallJob();
        void operator()();
    };

    void run(const std::shared_ptr<Call>& call);
    // With the lock held: `first`, then the calls still waiting (a bounded number).
    void run_calls(std::shared_ptr<Call> first);
    bool take(Call& call);                        // false when another thread has it
    std::shared_ptr<Call> take_next();            // the oldest call nobody has taken

    std::mutex mutex_;
    std::deque<std::shared_ptr<Call>> waiting_;
    std::atomic<std::size_t> waiting_count_{0};  // waiting_.size(), read without the mutex
    std::atomic<unsigned> running_{0};  // threads holding the lock in run()
    std::atomic<unsigned> ended_{0};    // calls ended by those threads, a progress count
};

}  // namespace tarnwick::py
