/*
 * Ends a request at most once and records the first reason it was cancelled, as two separate facts
 * that each have their own atomic and their own signal. State changes go through a
 * compare-and-swap from Active, cancellation through a check under a mutex, and only the call that
 * wins notifies. The blocking waits loop between the signal's generation and the fact itself. A
 * runtime that is gone is turned into a cancellation with ServerShutdown.
 */
#include "http/request_lifecycle.hpp"

#include "concurrency/runtime.hpp"

namespace tarnwick::http {

std::string_view display(CancellationReason reason) noexcept {
    switch (reason) {
        case CancellationReason::PeerDisconnected: return "peer disconnected";
        case CancellationReason::ServerShutdown: return "server shutdown";
        case CancellationReason::ConnectionTimeout: return "connection timeout";
        case CancellationReason::TransportFailure: return "transport failure";
    }
    return "transport failure";
}

std::string_view code(CancellationReason reason) noexcept {
    switch (reason) {
        case CancellationReason::PeerDisconnected: return "peer_disconnected";
        case CancellationReason::ServerShutdown: return "server_shutdown";
        case CancellationReason::ConnectionTimeout: return "connection_timeout";
        case CancellationReason::TransportFailure: return "transport_failure";
    }
    return "transport_failure";
}

std::shared_ptr<RequestLifecycle> RequestLifecycle::create(RequestState initial) {
    return std::make_shared<RequestLifecycle>(Private{}, initial);
}

bool RequestLifecycle::leave_active(RequestState to) noexcept {
    std::uint8_t expected = static_cast<std::uint8_t>(RequestState::Active);
    // The strong form never fails spuriously, so false means the state had already left Active, as
    // it has from the start for a lifecycle created Finished.
    return state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(to), std::memory_order_acq_rel);
}

bool RequestLifecycle::transition(RequestState to) {
    if (!leave_active(to)) return false;
    state_signal_.notify_all();
    return true;
}

bool RequestLifecycle::mark_failed(CancellationReason reason) {
    if (!leave_active(RequestState::Failed)) return false;
    // The result is ignored on purpose: after an earlier cancel the state still becomes Failed and
    // the earlier reason stays.
    cancel(reason);
    state_signal_.notify_all();
    return true;
}

bool RequestLifecycle::cancel(CancellationReason reason) {
    {
        // The reason is stored before the flag, under the same lock that
        // readers of the reason take: nobody sees "cancelled" without it.
        std::lock_guard lock(reason_mutex_);
        if (cancelled_.load(std::memory_order_acquire) != 0) return false;
        reason_ = reason;
        cancelled_.store(1, std::memory_order_release);
    }
    // Notified after the lock is released, so a woken waiter that asks for the reason need not
    // queue behind this thread.
    cancel_signal_.notify_all();
    return true;
}

std::optional<CancellationReason> RequestLifecycle::cancellation_reason() const {
    std::lock_guard lock(reason_mutex_);
    return reason_;
}

bool RequestLifecycle::block_until(bool for_cancel, std::optional<Duration> timeout) const {
    const LifecycleSignal& signal = for_cancel ? cancel_signal_ : state_signal_;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Fixed once before the loop, so wake-ups that change nothing cannot stretch the time-out.
    if (timeout) deadline = deadline_after(*timeout);
    for (;;) {
        const std::uint64_t seen = signal.generation();
        if (holds(for_cancel)) return true;
        // One last test when the wait gives up, so a transition that lands right at the deadline
        // still counts.
        if (!signal.wait_changed(seen, deadline)) return holds(for_cancel);
    }
}

bool RequestLifecycle::block_until_cancelled(const concurrency::RuntimeHandle& runtime,
                                             std::optional<Duration> timeout) {
    // Tied before the first test, so that a teardown during the wait can wake this thread.
    const auto tie = runtime.tie_wait([this]() noexcept { cancel_signal_.wake_blocked(); });
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) deadline = deadline_after(*timeout);
    for (;;) {
        const std::uint64_t seen = cancel_signal_.generation();
        if (is_cancelled()) return true;
        if (tie.released()) break;
        // False counts as a time-out only while the tie is unreleased. After a release the loop
        // goes round once more, so a cancel that came first is found before the break.
        if (!cancel_signal_.wait_changed(seen, deadline, tie.released_flag()) && !tie.released())
            return is_cancelled();
    }
    return ended_by_teardown();
}

bool RequestLifecycle::is_cancelled(const concurrency::RuntimeHandle& runtime) {
    if (is_cancelled()) return true;
    // A handle that was never set has no teardown to report, so the plain flag decides.
    if (runtime.never_set() || !runtime.gone()) return false;
    return ended_by_teardown();
}

bool RequestLifecycle::ended_by_teardown() {
    // Nothing of the runtime runs any more, so nothing else will cancel it;
    // the first reason still wins.
    cancel(CancellationReason::ServerShutdown);
    return true;
}

bool RequestLifecycle::block_until_terminal(std::optional<Duration> timeout) const { return block_until(false, timeout); }
bool RequestLifecycle::block_until_cancelled(std::optional<Duration> timeout) const { return block_until(true, timeout); }

}  // namespace tarnwick::http
