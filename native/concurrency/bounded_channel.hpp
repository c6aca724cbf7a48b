// BoundedChannel<T>: a FIFO of at most `capacity` items between threads and
// coroutines. Coroutines use the asynchronous ends; foreign threads (Python
// threads, with the interpreter lock released) use the blocking ends, which
// wait on condition variables and never on a runtime worker. close() from
// either side wakes every waiter: later sends fail, receives drain what is
// buffered and then fail with Errc::closed.
//
// The asynchronous ends take or put an item only on their own executor after
// a wake-up, and only when no cancellation arrived meanwhile: on a strand, a
// receive or send that loses a race against a timer neither loses an item nor
// delivers one. T must be default-constructible (the value of a failed receive).
#pragma once

#include "concurrency/waiter.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick::concurrency {

enum class ChannelError : std::uint8_t { Closed, TimedOut };
inline std::string_view display(ChannelError e) noexcept {
    return e == ChannelError::Closed ? "channel closed" : "channel wait timed out";
}

enum class TrySend : std::uint8_t { Sent, Full, Closed };

template <class T>
class BoundedChannel {
    struct State;

public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    explicit BoundedChannel(std::size_t capacity) : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}
    ~BoundedChannel() { close(); }
    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    // Puts the item when there is room; `value` is moved from only when Sent.
    TrySend try_send(T& value) {
        std::unique_lock lock(state_->mutex);
        if (state_->closed) return TrySend::Closed;
        if (state_->items.size() >= state_->capacity) return TrySend::Full;
        state_->push_locked(lock, std::move(value));
        return TrySend::Sent;
    }

    // The oldest item, if any; nullopt when empty (closed or not).
    std::optional<T> try_receive() {
        std::unique_lock lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        return state_->pop_locked(lock);
    }

    // Completes (error_code) once the item is queued; Errc::closed (the item
    // is dropped) or operation_aborted (nothing was queued).
    template <class Token>
    auto async_send(T value, Token&& token) {
        return asio::async_compose<Token, void(error_code)>(SendOp{state_, std::move(value)}, token);
    }

    // Completes (error_code, T) with the oldest item; Errc::closed once closed
    // and drained; operation_aborted (nothing was taken).
    template <class Token>
    auto async_receive(Token&& token) {
        return asio::async_compose<Token, void(error_code, T)>(ReceiveOp{state_}, token);
    }

    // Blocking ends for foreign threads, with an optional deadline. A wait
    // given `released` also ends once that flag is set by one who then calls
    // wake_blocked() (the teardown of the runtime that runs the other end,
    // see GateTie): it ends as on a closed channel, a receive after what is
    // buffered.
    Result<void, ChannelError> blocking_send(T value, Deadline deadline = std::nullopt,
                                             const std::atomic<bool>* released = nullptr) {
        std::unique_lock lock(state_->mutex);
        auto ended = [&] { return state_->closed || (released && released->load(std::memory_order_seq_cst)); };
        auto ready = [&] { return ended() || state_->items.size() < state_->capacity; };
        if (!wait(lock, state_->not_full, ready, deadline)) return Err{ChannelError::TimedOut};
        if (ended()) return Err{ChannelError::Closed};
        state_->push_locked(lock, std::move(value));
        return {};
    }

    Result<T, ChannelError> blocking_receive(Deadline deadline = std::nullopt,
                                             const std::atomic<bool>* released = nullptr) {
        std::unique_lock lock(state_->mutex);
        auto ready = [&] {
            return state_->closed || !state_->items.empty() || (released && released->load(std::memory_order_seq_cst));
        };
        if (!wait(lock, state_->not_empty, ready, deadline)) return Err{ChannelError::TimedOut};
        if (state_->items.empty()) return Err{ChannelError::Closed};
        return state_->pop_locked(lock);
    }

    // Makes every blocked end look at its `released` again. Allocates
    // nothing and posts nothing, so it may run under a lock.
    void wake_blocked() const noexcept {
        {
            // A waiter that tested its flag before the release is parked
            // once this lock is had.
            std::lock_guard lock(state_->mutex);
        }
        state_->not_empty.notify_all();
        state_->not_full.notify_all();
    }

    // Refuses further sends and wakes every waiter on both sides.
    void close() { state_->close(); }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    std::size_t capacity() const noexcept { return state_->capacity; }

private:
    struct State : detail::WaitOwner, std::enable_shared_from_this<State> {
        explicit State(std::size_t cap) : capacity(cap) {}

        std::mutex mutex;
        std::deque<T> items;
        const std::size_t capacity;
        bool closed = false;
        detail::WaiterQueue<> readable;  // receivers waiting for an item or the close
        detail::WaiterQueue<> writable;  // senders waiting for room or the close
        std::condition_variable not_empty, not_full;

        // Queues the item, releases the lock and wakes one receiver.
        void push_locked(std::unique_lock<std::mutex>& lock, T value) {
            items.push_back(std::move(value));
            auto w = readable.pop();
            lock.unlock();
            not_empty.notify_one();
            if (w) w->complete(error_code());
        }

        // Takes the oldest item, releases the lock and wakes one sender.
        T pop_locked(std::unique_lock<std::mutex>& lock) {
            T value = std::move(items.front());
            items.pop_front();
            auto w = writable.pop();
            lock.unlock();
            not_full.notify_one();
            if (w) w->complete(error_code());
            return value;
        }

        // A woken operation that was cancelled hands its wake-up on.
        void pass_on(detail::WaiterQueue<>& queue, bool ready_to_wake) {
            std::unique_lock lock(mutex);
            auto w = ready_to_wake ? queue.pop() : nullptr;
            lock.unlock();
            if (w) w->complete(error_code());
        }

        void close() {
            detail::TakenWaiters<> ws, more;
            {
                std::lock_guard lock(mutex);
                closed = true;
                ws = readable.take_all();
                more = writable.take_all();
            }
            not_empty.notify_all();
            not_full.notify_all();
            ws.complete_all(error_code());
            more.complete_all(error_code());
        }

        void cancel_waiter(const std::shared_ptr<detail::WaiterBase>& base) override {
            detail::WaiterQueue<>::WaiterPtr w;
            {
                std::lock_guard lock(mutex);
                w = readable.withdraw(base);
                if (!w) w = writable.withdraw(base);
            }
            if (w) w->complete(asio::error::operation_aborted);
        }
    };

    template <class Pred>
    static bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred ready, Deadline deadline) {
        if (!deadline) {
            cv.wait(lock, ready);
            return true;
        }
        return cv.wait_until(lock, *deadline, ready);
    }

    // The first step never completes inline: it parks, or posts a wake-up to
    // itself when the channel is already ready.
    struct ReceiveOp {
        std::shared_ptr<State> st;
        bool woken = false;

        template <class Self>
        void operator()(Self& self, error_code ec = {}) {
            if (woken) {
                if (ec) return finish(self, ec, T{});
                if (detail::cancelled_since_wake(self)) {
                    std::unique_lock lock(st->mutex);
                    bool ready = !st->items.empty() || st->closed;
                    lock.unlock();
                    st->pass_on(st->readable, ready);
                    return finish(self, asio::error::operation_aborted, T{});
                }
            }
            std::unique_lock lock(st->mutex);
            if (woken && !st->items.empty()) {
                T value = st->pop_locked(lock);
                return finish(self, error_code(), std::move(value));
            }
            if (woken && st->closed) {
                lock.unlock();
                return finish(self, Errc::closed, T{});
            }
            woken = true;
            detail::park_or_post(lock, !st->items.empty() || st->closed, st->readable, st, self);
        }

        template <class Self>
        void finish(Self& self, error_code ec, T value) {
            st.reset();
            self.complete(ec, std::move(value));
        }
    };

    struct SendOp {
        std::shared_ptr<State> st;
        T value;
        bool woken = false;

        template <class Self>
        void operator()(Self& self, error_code ec = {}) {
            if (woken) {
                if (ec) return finish(self, ec);
                if (detail::cancelled_since_wake(self)) {
                    std::unique_lock lock(st->mutex);
                    bool ready = st->items.size() < st->capacity || st->closed;
                    lock.unlock();
                    st->pass_on(st->writable, ready);
                    return finish(self, asio::error::operation_aborted);
                }
            }
            std::unique_lock lock(st->mutex);
            if (woken && st->closed) {
                lock.unlock();
                return finish(self, Errc::closed);
            }
            bool room = st->items.size() < st->capacity;
            if (woken && room) {
                st->push_locked(lock, std::move(value));
                return finish(self, error_code());
            }
            woken = true;
            detail::park_or_post(lock, room || st->closed, st->writable, st, self);
        }

        template <class Self>
        void finish(Self& self, error_code ec) {
            st.reset();
            self.complete(ec);
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::concurrency
