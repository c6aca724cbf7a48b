/*
 * Moves a server's state forward with atomic compare-and-swap, then signals what changed.
 * Transitions with one legal starting state try once and explain a refusal from the state they
 * found; draining and failing start from several states, so they retry until they win or nothing
 * is left to do. The state is stored before a notifier fires, so a woken watcher can read the new
 * one.
 */
#include "core/lifecycle.hpp"

#include <fmt/format.h>

namespace tarnwick::core {

namespace {

ServerError refused(std::string_view what, LifecycleState found) {
    return ServerError::config(fmt::format("cannot {}: server is in {} state", what, display(found)));
}

}  // namespace

std::string_view display(LifecycleState s) noexcept {
    switch (s) {
        case LifecycleState::Created: return "created";
        case LifecycleState::Starting: return "starting";
        case LifecycleState::Running: return "running";
        case LifecycleState::Draining: return "draining";
        case LifecycleState::Stopped: return "stopped";
        case LifecycleState::Failed: return "failed";
    }
    return "unknown";
}

Result<void, ServerError> Lifecycle::start() {
    LifecycleState found = LifecycleState::Created;
    // A failed exchange writes the actual state into `found`, which the checks below use to choose
    // the error.
    if (state_.compare_exchange_strong(found, LifecycleState::Starting, std::memory_order_acq_rel)) return {};
    if (found == LifecycleState::Starting || found == LifecycleState::Running)
        return Err{ServerError::already_started()};
    return Err{refused("start", found)};
}

Result<void, ServerError> Lifecycle::mark_running() {
    LifecycleState found = LifecycleState::Starting;
    if (!state_.compare_exchange_strong(found, LifecycleState::Running, std::memory_order_acq_rel))
        return Err{refused("mark running", found)};
    publish();
    return {};
}

void Lifecycle::begin_drain(const events::EventEmitter& emitter) {
    LifecycleState found = state();
    // A lost exchange reloads `found` and the switch runs again on it. If mark_running() gets in
    // after Starting was read, the next pass sees Running and drains instead of stopping.
    for (;;) {
        switch (found) {
            case LifecycleState::Running:
                if (state_.compare_exchange_weak(found, LifecycleState::Draining, std::memory_order_acq_rel)) {
                    emitter.emit(events::Event(events::Severity::Info, events::EventKind::DrainingStarted,
                                               "draining in-flight connections"));
                    return;
                }
                // Leaves only the switch; the loop goes on.
                break;
            case LifecycleState::Created:
            case LifecycleState::Starting:
                if (state_.compare_exchange_weak(found, LifecycleState::Stopped, std::memory_order_acq_rel)) {
                    publish();
                    broadcast();
                    return;
                }
                break;
            case LifecycleState::Draining:
            case LifecycleState::Stopped:
            case LifecycleState::Failed:
                return;
        }
    }
}

Result<void, ServerError> Lifecycle::mark_stopped() {
    LifecycleState found = LifecycleState::Draining;
    // The strong form matters with a single attempt: a spurious failure would leave Draining in
    // `found` and refuse a legal stop.
    if (state_.compare_exchange_strong(found, LifecycleState::Stopped, std::memory_order_acq_rel)) {
        broadcast();
        return {};
    }
    // Repeated stops succeed without a second broadcast, and a failed server stays failed.
    if (is_terminal(found)) return {};
    return Err{refused("stop", found)};
}

void Lifecycle::mark_failed() {
    LifecycleState found = state();
    // Ends without a signal once another caller has reached stopped or failed.
    while (!is_terminal(found)) {
        if (state_.compare_exchange_weak(found, LifecycleState::Failed, std::memory_order_acq_rel)) {
            publish();
            broadcast();
            return;
        }
    }
}

}  // namespace tarnwick::core
