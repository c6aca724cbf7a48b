#include "concurrency/blocking_pool.hpp"

#include "base/thread_start.hpp"
#include "concurrency/spin_wait.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <vector>

namespace tarnwick::concurrency {

namespace {
// The fewest awaits kept before the ended ones are swept out (after a sweep,
// twice the live ones): a sweep per few dozen jobs, not one per job. Not
// measured.
constexpr std::size_t kAwaitsBeforePrune = 64;
}  // namespace

struct BlockingPool::State {
    std::mutex mutex;
    std::condition_variable work;     // a job was queued, or the pool stops
    std::condition_variable exited;   // a thread ended
    std::deque<Job> queue;
    std::list<std::thread> threads;   // running threads
    std::list<std::thread> retired;   // ended threads, still to be joined
    std::size_t idle = 0;             // threads parked on `work`
    std::size_t spinning = 0;         // threads looking for a job before they park
    std::atomic<std::size_t> queued{0};  // queue.size(), read by spinning threads without the mutex
    bool stopping = false;
    bool gave_up = false;             // a shutdown with a time-out left threads running
    std::chrono::milliseconds keep_alive{0};
    std::size_t max_threads = 1;
    // Awaits of submitted jobs, to be broken by a shutdown; pruned as they end.
    std::vector<std::weak_ptr<Breakable>> awaits;
    std::size_t prune_at = kAwaitsBeforePrune;
};

namespace {

// How long an idle thread keeps looking for the next job before it parks: a
// job queued meanwhile (the next request of a busy server) is taken without a
// futex wait and wake-up, which cost tens of microseconds per hand-off.
// The hand-off's cost was measured (about 30 us parked, near 1 us spun); the
// spin's length was not.
constexpr auto kSpinBeforePark = std::chrono::microseconds(20);

std::atomic<BlockingPool::ThreadExitHook> g_thread_exit_hook{nullptr};

// The pool whose worker the calling thread is, if any.
thread_local const void* t_own_pool = nullptr;

void join_all(std::list<std::thread>& threads) {
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
    threads.clear();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), state_(std::make_shared<State>()) {
    state_->keep_alive = keep_alive;
    state_->max_threads = max_threads_;
}

BlockingPool::~BlockingPool() {
    bool gave_up;
    {
        std::lock_guard lock(state_->mutex);
        gave_up = state_->gave_up;
    }
    if (!gave_up) {
        shutdown();
        return;
    }
    // Threads still busy after a timed shutdown are left behind; each holds
    // the shared state, so it ends safely on its own. The one that shut the
    // pool down from its own job was let go already.
    std::list<std::thread> retired;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& t : state_->threads) {
            if (t.joinable()) t.detach();
        }
        retired.swap(state_->retired);
    }
    join_all(retired);
}

bool BlockingPool::spin_for_job(State& st, std::unique_lock<std::mutex>& lock) {
    ++st.spinning;
    lock.unlock();
    spin_until([&] { return st.queued.load(std::memory_order_relaxed) != 0; }, kSpinBeforePark);
    lock.lock();
    --st.spinning;
    return !st.queue.empty() || st.stopping;
}

// no_sanitize: as in RunJob, the forced unwind is caught only to be rethrown.
__attribute__((no_sanitize("null"))) void BlockingPool::worker(std::shared_ptr<State> st,
                                                               std::list<std::thread>::iterator self) {
    t_own_pool = st.get();
    prime_exception_state();
    std::unique_lock lock(st->mutex, std::defer_lock);
    try {
        lock.lock();
        do {
            serve_locked(*st, lock);
            if (auto hook = g_thread_exit_hook.load(std::memory_order_acquire)) {
                lock.unlock();
                hook();
                lock.lock();
            }
        } while (!leave_locked(st, self, true));
    } catch (abi::__forced_unwind&) {
        // Ended by pthread_exit (in a job, or in the exit hook during
        // interpreter exit): leave the running set as on a normal end, so a
        // shutdown does not wait for this thread.
        if (!lock.owns_lock()) lock.lock();
        (void)leave_locked(st, self, false);
        throw;
    }
}

// Runs queued jobs until the pool stops or the thread has been idle for the
// keep-alive time.
__attribute__((no_sanitize("null"))) void BlockingPool::serve_locked(State& st, std::unique_lock<std::mutex>& lock) {
    for (;;) {
        if (!st.queue.empty()) {
            Job job = std::move(st.queue.front());
            st.queue.pop_front();
            st.queued.store(st.queue.size(), std::memory_order_relaxed);
            lock.unlock();
            try {
                job();
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                // The job's failure (memory ran out) is its own: what it
                // owned is released below, which ends its await; the
                // thread takes the next job.
            }
            job = Job();  // release what it captured outside the lock
            lock.lock();
            continue;
        }
        if (st.stopping) return;
        // One thread looks for the next job at a time; more would only
        // burn the cores that the work itself needs.
        if (st.spinning == 0 && spin_for_job(st, lock)) continue;
        // Going idle: an idle server keeps no record of the calls it answered.
        if (!st.awaits.empty()) release_ended_awaits_locked(st);
        ++st.idle;
        const bool woke = st.work.wait_for(lock, st.keep_alive, [&] { return !st.queue.empty() || st.stopping; });
        --st.idle;
        if (!woke) return;  // idle for the keep-alive time: retire
    }
}

bool BlockingPool::start_thread_locked(const std::shared_ptr<State>& st) {
    std::list<std::thread>::iterator it;
    try {
        it = st->threads.emplace(st->threads.end());
    } catch (const std::bad_alloc&) {
        return false;
    }
    try {
        *it = std::thread(&BlockingPool::worker, st, it);
        return true;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    st->threads.erase(it);
    return false;
}

bool BlockingPool::leave_locked(const std::shared_ptr<State>& st, std::list<std::thread>::iterator self,
                                bool may_stay) {
    // A job queued while this thread was still counted as running (its job
    // ended it, or it ran the exit hook) found no thread to start and nobody
    // to wake: start one for it. When none can be started (memory ran out),
    // the thread stays for it: nothing else would ever take it.
    if (!st->stopping && !st->queue.empty() && st->idle + st->spinning == 0 && !start_thread_locked(st) && may_stay)
        return false;
    st->retired.splice(st->retired.end(), st->threads, self);
    st->exited.notify_all();
    return true;
}

void BlockingPool::set_thread_exit_hook(ThreadExitHook hook) noexcept {
    g_thread_exit_hook.store(hook, std::memory_order_release);
}

bool BlockingPool::execute(Job job) { return execute_on(state_, std::move(job)); }

bool BlockingPool::Handle::execute(Job job) const { return state_ && execute_on(state_, std::move(job)); }

bool BlockingPool::execute_on(const std::shared_ptr<State>& st, Job job) {
    std::list<std::thread> retired;
    // Held past the unlock only to wake a thread: by then the job may have
    // run on a thread started or woken meanwhile and freed the pool (and with
    // it what `st` refers to), so nothing else of the pool is touched.
    std::shared_ptr<State> waking;
    {
        std::lock_guard lock(st->mutex);
        if (st->stopping) return false;
        st->queue.push_back(std::move(job));
        st->queued.store(st->queue.size(), std::memory_order_relaxed);
        // Jobs already queued count against the idle and spinning threads
        // that will take them; a spinning thread takes one without a wake-up.
        const std::size_t takers = st->idle + st->spinning;
        if (st->queue.size() > st->spinning) waking = st;
        if (st->queue.size() > takers && st->threads.size() < st->max_threads && !start_thread_locked(st) &&
            st->threads.empty()) {
            // No thread to be had: the job waits for a running one, and is
            // refused when there is none.
            job = std::move(st->queue.back());
            st->queue.pop_back();
            st->queued.store(st->queue.size(), std::memory_order_relaxed);
            return false;
        }
        retired.swap(st->retired);
    }
    if (waking) waking->work.notify_one();
    join_all(retired);
    return true;
}

void BlockingPool::submit_run(const std::shared_ptr<Breakable>& op, Job job) {
    track_await_on(state_, op);
    // Refused after a shutdown: the job is dropped unrun and breaks its await.
    execute(std::move(job));
}

void BlockingPool::track_await_on(const std::shared_ptr<State>& st, const std::shared_ptr<Breakable>& op) {
    if (st) {
        std::lock_guard lock(st->mutex);
        if (st->awaits.size() >= st->prune_at) release_ended_awaits_locked(*st);
        if (!st->stopping) {
            st->awaits.push_back(op);
            return;
        }
    }
    op->break_wait();  // the pool is gone already
}

void BlockingPool::release_ended_awaits_locked(State& st) {
    auto& awaits = st.awaits;
    awaits.erase(std::remove_if(awaits.begin(), awaits.end(), [](const auto& w) { return w.expired(); }),
                 awaits.end());
    if (awaits.empty()) awaits = {};  // its storage too
    st.prune_at = std::max(kAwaitsBeforePrune, awaits.size() * 2);
}

void BlockingPool::stop() {
    std::deque<Job> dropped;
    std::vector<std::weak_ptr<Breakable>> awaits;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->queue);
        state_->queued.store(0, std::memory_order_relaxed);
        awaits.swap(state_->awaits);
    }
    state_->work.notify_all();
    dropped.clear();  // each unrun job breaks its await
    for (auto& w : awaits) {
        if (auto op = w.lock()) op->break_wait();
    }
}

bool BlockingPool::join(std::optional<std::chrono::milliseconds> timeout) {
    std::list<std::thread> retired;
    bool all_ended;
    {
        std::unique_lock lock(state_->mutex);
        // Called from one of our own jobs (a handler that stops its server):
        // that thread is let go and ends by itself once its job returns.
        const bool from_own_thread = t_own_pool == state_.get();
        if (from_own_thread) {
            for (auto& t : state_->threads) {
                if (t.get_id() == std::this_thread::get_id()) t.detach();
            }
        }
        auto ended = [&] { return state_->threads.size() == (from_own_thread ? 1u : 0u); };
        if (timeout) {
            all_ended = state_->exited.wait_for(lock, *timeout, ended);
        } else {
            state_->exited.wait(lock, ended);
            all_ended = true;
        }
        state_->gave_up = !all_ended;
        retired.swap(state_->retired);
    }
    join_all(retired);
    return all_ended;
}

bool BlockingPool::shutdown(std::optional<std::chrono::milliseconds> timeout) {
    stop();
    return join(timeout);
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads.size();
}

std::size_t BlockingPool::tracked_awaits() const {
    std::lock_guard lock(state_->mutex);
    return state_->awaits.size();
}

}  // namespace tarnwick::concurrency
