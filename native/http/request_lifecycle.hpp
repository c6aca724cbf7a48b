// RequestLifecycle: the per-request state shared by the connection engine,
// the service, the body reader, deferred-body tasks, tunnels and Python. It
// records how the request ended (finished, abandoned, failed) and whether and
// why it was cancelled; every transition happens at most once. Waiters can
// await a terminal state or the cancellation, as cancellable asynchronous
// operations or as blocking waits with a time-out for foreign threads.
#pragma once

#include "base/duration.hpp"
#include "concurrency/notifier.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace tarnwick::concurrency {
class RuntimeHandle;
}

namespace tarnwick::http {

enum class CancellationReason : std::uint8_t {
    PeerDisconnected = 0,
    ServerShutdown = 1,
    ConnectionTimeout = 2,
    TransportFailure = 3,
};

// "peer disconnected", "server shutdown", "connection timeout", "transport failure".
std::string_view display(CancellationReason reason) noexcept;
// The snake_case code under which Python sees the reason.
std::string_view code(CancellationReason reason) noexcept;

enum class RequestState : std::uint8_t { Active = 0, Finished = 1, Abandoned = 2, Failed = 3 };

// Generation counter plus waiters: notified when a lifecycle fact changes.
using LifecycleSignal = concurrency::Notifier;

class RequestLifecycle : public std::enable_shared_from_this<RequestLifecycle> {
    struct Private {};
    using asio_use_awaitable = boost::asio::use_awaitable_t<>;

public:
    // A new shared lifecycle: `initial` is Active, or Finished for a request
    // without a body to read. Not cancelled, no reason.
    static std::shared_ptr<RequestLifecycle> create(RequestState initial = RequestState::Active);
    RequestLifecycle(Private, RequestState initial) : state_(static_cast<std::uint8_t>(initial)) {}

    // Active -> Finished / Abandoned / Failed; nothing when no longer active.
    // True for the call that made the transition.
    bool mark_finished() { return transition(RequestState::Finished); }
    bool abandon() { return transition(RequestState::Abandoned); }
    // Active -> Failed and cancel with `reason` (the reason is recorded before
    // the state waiters wake); nothing at all when not active, so a body that
    // ended first is never cancelled by a late failure.
    bool mark_failed(CancellationReason reason = CancellationReason::TransportFailure);

    // Records the reason together with the flag and wakes the cancellation
    // waiters, the first time only; true for that call. The state is unchanged.
    bool cancel(CancellationReason reason);

    RequestState state() const noexcept { return static_cast<RequestState>(state_.load(std::memory_order_acquire)); }
    bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire) != 0; }
    std::optional<CancellationReason> cancellation_reason() const;
    // As is_cancelled, for a request served on `runtime`: once that runtime
    // is gone, nothing of it runs to cancel the request any more, so the
    // request ends here as the server's shutdown ends it (cancelled with
    // ServerShutdown unless it was cancelled before) and reads as cancelled.
    bool is_cancelled(const concurrency::RuntimeHandle& runtime);

    // Complete (error_code) once the state is not Active / once cancelled; at
    // once when it already holds. Cancellable (operation_aborted).
    template <class Token = asio_use_awaitable>
    auto wait_terminal(Token&& token = {}) {
        return wait_on(false, std::forward<Token>(token));
    }
    template <class Token = asio_use_awaitable>
    auto cancelled(Token&& token = {}) {
        return wait_on(true, std::forward<Token>(token));
    }

    // Block the calling thread (never a runtime worker) until the fact holds
    // or the time-out passes (none: no limit); true when it holds.
    bool block_until_terminal(std::optional<Duration> timeout = std::nullopt) const;
    bool block_until_cancelled(std::optional<Duration> timeout = std::nullopt) const;
    // As block_until_cancelled, from a thread outside `runtime`, and ended by
    // its teardown too (at once when it is gone): the request then ends as
    // the server's shutdown ends it, cancelled with ServerShutdown unless it
    // was cancelled before, and the result is true.
    bool block_until_cancelled(const concurrency::RuntimeHandle& runtime, std::optional<Duration> timeout);

    const LifecycleSignal& state_signal() const noexcept { return state_signal_; }
    const LifecycleSignal& cancel_signal() const noexcept { return cancel_signal_; }

private:
    bool transition(RequestState to);
    // The compare-and-swap from Active alone, without waking anyone.
    bool leave_active(RequestState to) noexcept;
    bool holds(bool for_cancel) const noexcept {
        return for_cancel ? is_cancelled() : state() != RequestState::Active;
    }
    bool block_until(bool for_cancel, std::optional<Duration> timeout) const;
    // The request's runtime is gone: cancelled as its shutdown cancels it; true.
    bool ended_by_teardown();

    // Reads the signal's generation, then tests the fact, then waits for a
    // change from that generation, so a transition in between is not missed.
    // A pending wait holds the lifecycle weakly: releasing the last handle
    // ends the wait with operation_aborted instead of keeping both alive.
    struct WaitOp {
        std::weak_ptr<RequestLifecycle> weak;
        bool for_cancel;
        bool started = false;
        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}) {
            auto lc = weak.lock();
            if (!ec && !lc) ec = boost::asio::error::operation_aborted;
            if (ec) {
                lc.reset();
                self.complete(ec);
                return;
            }
            if (started && lc->holds(for_cancel)) {
                lc.reset();
                self.complete({});
                return;
            }
            started = true;
            LifecycleSignal& signal = for_cancel ? lc->cancel_signal_ : lc->state_signal_;
            // Generation first, then the test: a transition in between still
            // changes the generation. When the fact already holds, the wait
            // completes at once (posted), whatever the generation: the
            // transition's own notification may land after the test.
            const std::uint64_t seen = signal.generation();
            if (lc->holds(for_cancel)) {
                lc.reset();
                concurrency::detail::post_now(std::move(self), boost::system::error_code());
                return;
            }
            signal.async_wait_changed(seen, std::move(self));
        }
    };

    template <class Token>
    auto wait_on(bool for_cancel, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            WaitOp{weak_from_this(), for_cancel}, token);
    }

    mutable std::mutex reason_mutex_;
    std::optional<CancellationReason> reason_;
    LifecycleSignal state_signal_;
    LifecycleSignal cancel_signal_;
    std::atomic<std::uint8_t> state_;
    std::atomic<std::uint8_t> cancelled_{0};
};

}  // namespace tarnwick::http
