// BlockingPool: threads for blocking work (Python handler calls, file reads).
// Threads are made on demand up to a maximum (512 by default) and retire after
// staying idle for the keep-alive time. A job owns its data (captured by value
// or through shared_ptr), so it may outlive whoever awaited it: a cancelled
// await completes at once and the job's late result is discarded.
#pragma once

#include "concurrency/context_inbox.hpp"
#include "concurrency/deadline_watch.hpp"
#include "concurrency/join_handle.hpp"
#include "concurrency/waiter.hpp"

#include <boost/asio/async_result.hpp>

#include <cxxabi.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace tarnwick::concurrency {

class BlockingPool {
    struct State;  // shared by the pool, its threads and its handles

public:
    static constexpr std::size_t kDefaultMaxThreads = 512;
    // How long an idle thread stays for the next job: a thread kept costs its
    // stack, one made afresh a clone and its first faults. Not measured.
    static constexpr std::chrono::milliseconds kDefaultKeepAlive = std::chrono::seconds(10);

    // A move-only job.
    class Job {
    public:
        Job() = default;
        template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
        Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
        void operator()() { impl_->call(); }
        explicit operator bool() const noexcept { return impl_ != nullptr; }

    private:
        struct Base {
            virtual ~Base() = default;
            virtual void call() = 0;
        };
        template <class F>
        struct Impl final : Base {
            explicit Impl(F f) : f(std::move(f)) {}
            void call() override { f(); }
            F f;
        };
        std::unique_ptr<Base> impl_;
    };

    explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                          std::chrono::milliseconds keep_alive = kDefaultKeepAlive);
    // Shuts down and waits for running jobs, unless an earlier shutdown with
    // a time-out gave up on them: those threads are then left to finish alone.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues a job; false once the pool is shut down (or when no thread can
    // be made and none runs). The job may free the pool: nothing of the pool
    // is touched here once the job can run.
    bool execute(Job job);

    // Queues jobs on the pool's threads for as long as it is held, also past
    // the pool itself: once the pool is shut down (or gone) every job is
    // refused, and the threads it left running finish their jobs alone. What
    // runs on the pool's threads and queues more work there holds one, so a
    // job that ends after a timed shutdown never reaches a freed pool.
    class Handle {
    public:
        Handle() = default;
        // As BlockingPool::execute; false also for an empty handle.
        bool execute(Job job) const;

        // As BlockingPool::async_handoff_until; an empty handle, or one
        // whose pool is shut down, completes with Errc::runtime_gone.
        template <class R, class Start, class Token>
        auto async_handoff_until(std::shared_ptr<DeadlineWatch> watch, DeadlineWatch::Clock::time_point deadline,
                                 Start start, Token&& token) const {
            return asio::async_initiate<Token, void(error_code, JoinResult<R>)>(
                [st = state_](auto handler, std::shared_ptr<DeadlineWatch> watch,
                              DeadlineWatch::Clock::time_point deadline, Start start) {
                    auto op = park<R, decltype(handler), HandoffStateFor>(std::move(handler));
                    track_await_on(st, op);
                    if (watch) op->deadline.enter(std::move(watch), deadline, op);
                    start(Completion<R>(std::move(op)));
                },
                token, std::move(watch), deadline, std::move(start));
        }

    private:
        friend class BlockingPool;
        explicit Handle(std::shared_ptr<State> st) : state_(std::move(st)) {}
        std::shared_ptr<State> state_;
    };
    Handle handle() const { return Handle(state_); }

    // Runs f() on a pool thread. Completes (error_code, JoinResult<R>): the
    // value, or Panicked with the exception f threw; operation_aborted at once
    // when cancelled (the job still runs, its result is dropped);
    // Errc::runtime_gone when the pool shut down before the job ended.
    template <class F, class Token>
    auto async_run(F f, Token&& token) {
        using R = std::invoke_result_t<F&>;
        return asio::async_initiate<Token, void(error_code, JoinResult<R>)>(
            [this](auto handler, F f) {
                std::shared_ptr<RunState<R>> op = park<R>(std::move(handler));
                submit_run(op, Job(RunJob<R, F>{op, std::move(f)}));
            },
            token, std::move(f));
    }

    // Stops taking jobs, drops queued ones (each breaks its await) and breaks
    // every pending await (Errc::runtime_gone) at once: a job that ends later
    // finds its await ended and its result is dropped. Waits for nothing.
    void stop();
    // After stop(): waits for the threads to finish the jobs they run, for at
    // most `timeout` (none: no limit). True when every thread has ended and
    // was joined. Called from a job of this pool, it never waits for its own
    // thread: that one ends by itself once the job returns.
    bool join(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // stop(), then join(timeout).
    bool shutdown(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    std::size_t thread_count() const;
    // Awaits on record for a shutdown to break: those not ended, and ended
    // ones until a thread of the pool next goes idle.
    std::size_t tracked_awaits() const;

    // Runs on every pool thread as it ends, before it counts as ended, so a
    // join never waits for it: what a thread keeps for its life (a Python
    // thread state) is given back there. Set once by the embedding module.
    using ThreadExitHook = void (*)();
    static void set_thread_exit_hook(ThreadExitHook hook) noexcept;
    std::size_t max_threads() const noexcept { return max_threads_; }

private:
    // An await of a job that a shutdown must break.
    struct Breakable {
        virtual ~Breakable() = default;
        virtual void break_wait() = 0;
    };

    // The await of one job. It completes once: with the job's value,
    // operation_aborted when cancelled (a later value is dropped), or
    // Errc::runtime_gone when the pool goes first.
    template <class R>
    struct RunState : Breakable, Abortable {
        virtual void finish(JoinResult<R> r) = 0;
        // The await already completed (cancelled, aborted or broken).
        virtual bool ended() = 0;
    };

    // The state and the parked handler in one block: one allocation per await.
    template <class R, class Handler>
    struct RunStateFor final : RunState<R>, detail::WaitOwner, detail::WaiterFor<Handler, JoinResult<R>> {
        explicit RunStateFor(Handler&& handler) : detail::WaiterFor<Handler, JoinResult<R>>(std::move(handler)) {}
        void finish(JoinResult<R> r) override { this->complete(error_code(), std::move(r)); }
        void break_wait() override { this->complete(Errc::runtime_gone, JoinResult<R>{}); }
        void abort() override { this->complete(asio::error::operation_aborted, JoinResult<R>{}); }
        void cancel_waiter(const std::shared_ptr<detail::WaiterBase>&) override { abort(); }
        bool ended() override { return detail::WaiterFor<Handler, JoinResult<R>>::ended(); }
    };

    // The state of a hand-off's await, which a deadline watch may end first:
    // it then completes with timed_out, whatever the work gives. Its place in
    // the watch lives here, so the awaiting frame keeps nothing for it.
    // Whoever ends the wait first (the work, the watch, a cancellation, a
    // shutdown) claims the handler; the watch is left where the handler runs
    // (the awaiting executor, which also entered it), and the state is freed
    // there too rather than on the thread that did the work. When that
    // executor is an io_context's own, the claimed handler goes through the
    // context's inbox (the state is the inbox's item), so a thread that
    // finishes many hand-offs takes the context's scheduler lock once per
    // batch rather than once per result.
    template <class R, class Handler>
    struct HandoffStateFor final : RunState<R>,
                                   detail::WaitOwner,
                                   detail::ParkedFor<detail::NoCompletionRoom, Handler, JoinResult<R>>,
                                   ContextInbox::Item {
        using Waiter = detail::ParkedFor<detail::NoCompletionRoom, Handler, JoinResult<R>>;
        explicit HandoffStateFor(Handler&& handler)
            : HandoffStateFor(
                  ContextInbox::for_executor(asio::get_associated_executor(handler, asio::system_executor())),
                  std::move(handler)) {}
        HandoffStateFor(ContextInbox* in, Handler&& handler) : Waiter(std::move(handler)), inbox(in) {}

        // Runs the claimed handler, after leaving the watch. Posted to the
        // handler's own executor (with its work count) and without one of its
        // own, so it runs there at once rather than being dispatched to it
        // a second time.
        struct Delivery {
            std::shared_ptr<HandoffStateFor> state;
            Handler handler;
            error_code ec;
            JoinResult<R> result;
            // The handler and the result (a response is large) are moved in once.
            Delivery(std::shared_ptr<HandoffStateFor> s, Handler&& h, error_code e, JoinResult<R>&& r)
                : state(std::move(s)), handler(std::move(h)), ec(e), result(std::move(r)) {}
            Delivery(Delivery&&) noexcept = default;
            // Dropped unrun with its context: the watch's entry, which targets
            // the state, is left all the same, or the state would keep itself.
            ~Delivery() {
                if (state) (void)state->deadline.leave();
            }
            void operator()() {
                std::shared_ptr<HandoffStateFor> held = std::move(state);
                run(*held);
            }
            // With the state held by the caller, which lets it go once the
            // handler has returned.
            void run(HandoffStateFor& s) {
                if (s.deadline.leave()) {
                    ec = asio::error::timed_out;
                    result = JoinResult<R>{};
                }
                std::move(handler)(ec, std::move(result));
            }
        };

        void complete(error_code ec, JoinResult<R> r) override { end(ec, std::move(r)); }
        // Whoever ends the wait first hands the handler its result.
        void end(error_code ec, JoinResult<R>&& r) {
            (void)this->deliver_once([&](typename Waiter::Claimed& claimed) {
                if (inbox) {
                    // Holds the state (and so itself) until delivered or discarded;
                    // the claimed work count goes once it is linked, as the drain
                    // pending for it holds the context's.
                    pending.emplace(self(), std::move(claimed.handler), ec, std::move(r));
                    inbox->push(*this);
                    return;
                }
                asio::post(claimed.work, Delivery{self(), std::move(claimed.handler), ec, std::move(r)});
            });
        }
        std::shared_ptr<HandoffStateFor> self() {
            return std::static_pointer_cast<HandoffStateFor>(this->detail::WaiterBase::shared_from_this());
        }
        // Runs the delivery where it waits, not moved out first (a response
        // is large): the state, which holds it, is held here until it has run.
        void deliver() override {
            std::shared_ptr<HandoffStateFor> held = std::move(pending->state);
            pending->run(*this);
            pending.reset();
        }
        void discard() override { pending.reset(); }
        void abandon() override {
            if (this->claim()) (void)deadline.leave();
        }
        void finish(JoinResult<R> r) override { end(error_code(), std::move(r)); }
        void break_wait() override { end(Errc::runtime_gone, JoinResult<R>{}); }
        void abort() override { end(asio::error::operation_aborted, JoinResult<R>{}); }
        void cancel_waiter(const std::shared_ptr<detail::WaiterBase>&) override { abort(); }
        bool ended() override { return Waiter::ended(); }
        // Targets this state while it waits; left by whoever runs the claimed handler.
        DeadlineWatch::Entry deadline;
        // The context the handler runs on, when its executor is the context's own.
        ContextInbox* const inbox;
        // The claimed handler with its result, while it waits in the inbox.
        std::optional<Delivery> pending;
    };

    // Parks the handler of an await (cancellable, dropped with its context).
    template <class R, class Handler, template <class, class> class State = RunStateFor>
    static std::shared_ptr<State<R, Handler>> park(Handler handler) {
        auto op = std::make_shared<State<R, Handler>>(std::move(handler));
        op->attach_cancellation(op, op);
        op->track(op);
        return op;
    }

    // Runs f and reports to the await; dropped unrun (shutdown), it reports
    // the pool gone.
    template <class R, class F>
    struct RunJob {
        std::shared_ptr<RunState<R>> op;
        F f;
        RunJob(std::shared_ptr<RunState<R>> o, F fn) : op(std::move(o)), f(std::move(fn)) {}
        RunJob(RunJob&&) noexcept = default;
        ~RunJob() {
            if (op) op->break_wait();
        }
        // UBSan takes the forced unwind (a foreign exception) caught by
        // reference for a null reference; the catch below only rethrows it.
        __attribute__((no_sanitize("null"))) void operator()() {
            auto o = std::move(op);
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    o->finish(JoinResult<R>(Result<void, JoinError>()));
                } else {
                    o->finish(JoinResult<R>(f()));
                }
            } catch (abi::__forced_unwind&) {
                // The thread is being ended (pthread_exit): the await learns
                // the job is gone, and the unwind must go on.
                o->break_wait();
                throw;
            } catch (...) {
                o->finish(JoinResult<R>(Err{JoinError{JoinError::Kind::Panicked, std::current_exception()}}));
            }
        }
    };

public:
    // The end of work that another thread may finish: finish() (from any
    // thread, once) completes the await with the value; dropped unfinished,
    // it reports the pool gone.
    template <class R>
    class Completion {
    public:
        Completion() = default;
        Completion(Completion&&) noexcept = default;
        Completion& operator=(Completion&& other) noexcept {
            if (this != &other) {
                drop();
                op_ = std::move(other.op_);
            }
            return *this;
        }
        ~Completion() { drop(); }
        void finish(R&& value) {
            if (auto o = std::move(op_)) o->finish(JoinResult<R>(std::move(value)));
        }
        // Ends the await as a cancellation does (the work goes on, its late
        // result is dropped), from any thread: what a deadline watch aborts.
        std::shared_ptr<Abortable> abort_handle() const { return op_; }
        // Nobody waits for the value any more (the await was cancelled or
        // aborted): work not yet begun need not be done.
        bool abandoned() const { return !op_ || op_->ended(); }
        // The work threw: the await gets Panicked with the exception.
        void panic(std::exception_ptr e) {
            if (auto o = std::move(op_)) o->finish(JoinResult<R>(Err{JoinError{JoinError::Kind::Panicked, std::move(e)}}));
        }

    private:
        friend class BlockingPool;
        explicit Completion(std::shared_ptr<RunState<R>> op) : op_(std::move(op)) {}
        void drop() {
            if (auto o = std::move(op_)) o->break_wait();
        }
        std::shared_ptr<RunState<R>> op_;
    };

    // Parks the await, then calls start(Completion<R>) at once on the calling
    // thread, which hands the completion to whoever does the work (usually a
    // job queued with execute(), or a thread that takes the work first).
    // Completes like async_run: operation_aborted at once when cancelled,
    // Errc::runtime_gone when the pool shuts down first.
    template <class R, class Start, class Token>
    auto async_handoff(Start start, Token&& token) {
        return async_handoff_until<R>(nullptr, {}, std::move(start), std::forward<Token>(token));
    }

    // As async_handoff, and the await also ends at `deadline` on `watch`
    // (none: no deadline), completing with asio::error::timed_out whatever
    // the work gave or gives; the work goes on, a late value is dropped.
    template <class R, class Start, class Token>
    auto async_handoff_until(std::shared_ptr<DeadlineWatch> watch, DeadlineWatch::Clock::time_point deadline,
                             Start start, Token&& token) {
        return handle().async_handoff_until<R>(std::move(watch), deadline, std::move(start),
                                               std::forward<Token>(token));
    }

private:
    // Queues a job on `st`; touches only what this call holds once the lock
    // that makes the job visible is released.
    static bool execute_on(const std::shared_ptr<State>& st, Job job);
    // Registers an await that a shutdown of the pool of `st` must break; one
    // already shut down (or none) breaks it at once.
    static void track_await_on(const std::shared_ptr<State>& st, const std::shared_ptr<Breakable>& op);
    // Under the mutex: forgets the awaits that have ended. The record of one
    // keeps its whole block (the state and the handler's room) allocated.
    static void release_ended_awaits_locked(State& st);
    void submit_run(const std::shared_ptr<Breakable>& op, Job job);
    static void worker(std::shared_ptr<State> st, std::list<std::thread>::iterator self);
    // Looks for a job without the mutex for a short while; true when one is
    // queued (or the pool stops). Called and returns with `lock` held.
    static bool spin_for_job(State& st, std::unique_lock<std::mutex>& lock);
    // Under the mutex: starts one more thread; false when none can be had.
    static bool start_thread_locked(const std::shared_ptr<State>& st);
    // Under the mutex: the calling thread leaves the running set; false (still
    // in it) when it stays for a queued job that no thread can be started
    // for, which it may when `may_stay`.
    static bool leave_locked(const std::shared_ptr<State>& st, std::list<std::thread>::iterator self, bool may_stay);
    static void serve_locked(State& st, std::unique_lock<std::mutex>& lock);

    const std::size_t max_threads_;
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::concurrency
