// The body of one handler job: with the interpreter lock held, call the
// Python handler with a new Request and turn what it returns into a
// CanonicalResponse, or into an internal ServiceError with a fixed message.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio.hpp>

#include "concurrency/blocking_pool.hpp"
#include "concurrency/permit_pool.hpp"
#include "concurrency/short_mutex.hpp"
#include "http/service.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/request_response/request.hpp"

namespace tarnwick::py {

// The Python handler of a server; its lock is held only for the look-up.
struct HandlerCell {
    std::mutex mutex;
    PyRef handler;
};

// The callback permits of a server (max_python_callbacks): a call takes one
// as it leaves the handler queue, so the calls waiting for one keep their
// FIFO order in that queue.
using CallbackLimit = concurrency::PermitPool;

// What a blocking job carries for one request. The handler is the queue's:
// it holds it for every call it runs.
struct HandlerJob {
    RequestValue request;
    CallbackLimit::Permit permit;  // taken when the job leaves the queue, returned when it ends
};

// Lets blocking-pool threads keep their Python thread state between handler
// calls: each gives it back as it ends. Called once, at module init.
void keep_thread_states_on_handler_threads() noexcept;

// Needs the interpreter lock; never raises into Python.
http::ServiceResult run_python_handler(HandlerCell& handler, HandlerJob& job);

// The handler calls of one server waiting for a callback permit and a
// thread. A call that finds a permit free and no call waiting for one takes
// it as it is queued; the others leave the queue (in FIFO order) only with a
// permit, taken by the thread that runs them: a permit returned by a call is
// taken by the same thread for the next, with no hand-off to another thread
// in between, and a call whose await ended while it waited for a permit (its
// deadline came, or it was cancelled) leaves without one and is never run.
// A call with a permit is run even if its await ends. A thread that holds
// the interpreter lock runs the waiting calls one after another, and after
// the last it stays a moment (without the lock) for the next, so on a busy
// server the lock stays on one thread and a call needs no thread wake-up.
// A handler that blocks never holds up another: while calls wait and no
// thread is free for them, a runner job of the blocking pool watches the
// threads running calls, and takes the oldest waiting call onto its own
// thread when none of them ended a call for a short while and none waits for
// the interpreter lock (a lock held by a running call is not freed by one
// more thread waiting for it); while one waits, the runner sleeps until it
// has the lock, however long a call keeps it. Having found the running calls stuck, it
// hands every other call that can run at once to a pool thread of its own
// too, so calls that block start together rather than one per window. While
// the oldest waiting call needs a permit and none is free, the runner waits
// for one to come back, without a time-out of its own: the thread that
// returns a permit takes the next call itself, or wakes the runner when it
// does not. A call queued after the threads running calls have left wakes
// the runner on watch, which takes it at once. After a batch
// of calls, a thread leaves to one that waits for the lock, so threads do not
// take turns at it. The runner stays on watch while calls run and others keep
// coming, so a busy server does not start one (and wake a thread for it) per
// queued call. The queue reaches the blocking pool through a handle of its
// own, so a call that ends after the pool was shut down (a forced shutdown
// leaves the calls running) never reaches a freed pool.
class HandlerQueue : public std::enable_shared_from_this<HandlerQueue> {
public:
    using Completion = concurrency::BlockingPool::Completion<http::ServiceResult>;

    HandlerQueue(std::shared_ptr<HandlerCell> handler, std::shared_ptr<CallbackLimit> callbacks,
                 concurrency::BlockingPool::Handle pool);

    struct Call {
        HandlerJob job;
        Completion done;
    };
    using CallPtr = std::unique_ptr<Call>;

    // A call's block for submit: an ended call's block when one is kept (its
    // request moved from or holding the parsed parts its handler let go, its
    // permit let go), else a new one. Its request is then replaced whole by
    // a fresh one (which frees those parts here), never filled in member by
    // member, so nothing of an earlier request reaches the next. The job is
    // made in it before the await, so the request is made once, where it
    // waits, and the awaiting frame keeps no copy.
    CallPtr prepare();
    // Queues the call; `done` gets the result. Starts a runner job when no
    // thread is free to take the call. Throws nothing: a call that cannot be
    // queued (memory ran out) is dropped, and its await learns the pool is gone.
    void submit(CallPtr call, Completion done) noexcept;

private:
    // A pool job that sees the waiting calls taken, while calls run; or, as
    // a taker, one that takes the oldest waiting call at once, started when
    // the runner found the running calls stuck. Dropped unrun (a pool
    // shutdown) while no thread runs calls, it ends the waiting calls, which
    // breaks their awaits and returns their permits.
    struct Runner {
        std::shared_ptr<HandlerQueue> queue;
        bool taker = false;
        Runner(std::shared_ptr<HandlerQueue> q, bool t) : queue(std::move(q)), taker(t) {}
        Runner(Runner&&) noexcept = default;
        ~Runner();
        void operator()();
    };

    // Under mutex_: the oldest waiting call with its permit (or without one,
    // when nobody waits for it any more: it is then dropped unrun); null when
    // it needs a permit and none is free. `start_runner` is true when calls
    // are left behind it with no thread free for them.
    CallPtr pop_locked(bool& start_runner);
    // With mutex_ held by `lock`: drops the oldest waiting call, unrun, outside
    // the lock (its await learns why as it goes). One at a time: a list of
    // them would allocate, where memory may be short.
    void drop_front(std::unique_lock<concurrency::ShortMutex>& lock);
    // Under mutex_: true (and counted) when calls wait that no taker will
    // take and neither a runner nor a lingering thread watches them.
    bool claim_runner_locked();
    // Under mutex_: the oldest waiting call could run now (it has a permit,
    // or one is free).
    bool front_runnable_locked() const;
    // Under mutex_: how many of the calls now waiting could run at once, less
    // those that takers already go for.
    unsigned runnable_beyond_takers_locked() const;
    // Under mutex_, from a thread that ended a call or stopped running them:
    // wakes a runner waiting for a permit when it has something to do.
    void wake_permit_watch_locked();
    // Throws nothing: a runner that cannot be started (the pool is shut
    // down, or memory ran out) is dropped unrun.
    void start_runner(bool taker = false) noexcept;
    // Runs `first` and the calls that follow, holding the lock while there are
    // calls; returns when none came for a moment. The caller counted the
    // thread in running_ as it took `first`; `start` starts a runner for the
    // calls behind it.
    void hold(CallPtr first, bool start);
    // False when the call was not run (its await had ended).
    bool run_call(Call& call);

    // Held here rather than by each call: a copy per call was a reference
    // count that the runtime threads and the thread running calls took turns
    // at. The queue outlives every call it runs.
    const std::shared_ptr<HandlerCell> handler_;
    const std::shared_ptr<CallbackLimit> callbacks_;
    const concurrency::BlockingPool::Handle pool_;
    // Taken by the runtime threads for every call they queue and by the
    // thread running calls for every call it takes: held briefly, often at once.
    concurrency::ShortMutex mutex_;
    std::deque<CallPtr> waiting_;
    std::size_t without_permit_ = 0;  // calls in waiting_ that wait for a permit
    // Ended calls, reused by prepare(), under a mutex of their own: a worker
    // that takes one does not wait on the queue's mutex for it.
    concurrency::ShortMutex spare_mutex_;
    std::vector<CallPtr> spare_;  // its room made up front: keeping a call allocates nothing
    unsigned runners_ = 0;      // runner jobs started and not yet ended (takers aside)
    unsigned takers_ = 0;       // taker jobs started that have not yet taken their call
    bool permit_watch_ = false;  // a runner waits for a permit to come back
    std::atomic<std::size_t> waiting_count_{0};  // waiting_.size(), read without the mutex
    std::atomic<unsigned> running_{0};           // threads in hold(), counted from their first take
    // Threads waiting for the next call, ready to take it; changed under the
    // mutex, read without it too.
    std::atomic<unsigned> lingering_{0};
    std::atomic<unsigned> ended_{0};             // calls ended in hold(), a progress count
    std::atomic<unsigned> gil_waiters_{0};       // threads in hold() waiting for the interpreter lock
    // A runner sleeps (on runner_wake_) until a thread waiting for the
    // interpreter lock gets it; set under mutex_, read without it.
    std::atomic<bool> gil_watch_{false};
    // A runner on watch waits on it (with mutex_) for its window, or for a
    // permit; a call queued while no thread runs or lingers ends the wait, so
    // the call is taken at once rather than at the end of the window, and so
    // does a permit that comes back with nobody to take it.
    std::condition_variable_any runner_wake_;
};

}  // namespace tarnwick::py
