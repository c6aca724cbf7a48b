// Where a server is in its life, changed only by compare-and-swap so that
// racing callers each see one consistent outcome and the state never moves
// backwards. Watchers learn of changes through two notifiers: the state watch
// (running, failed and an early stop) and the change broadcast (every arrival
// in stopped or failed).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "concurrency/notifier.hpp"
#include "core/runtime_config.hpp"
#include "events/emitter.hpp"

namespace tarnwick::core {

enum class LifecycleState : std::uint8_t {
    Created = 0,
    Starting = 1,
    Running = 2,
    Draining = 3,
    Stopped = 4,
    Failed = 5,
};

// "created", "starting", "running", "draining", "stopped", "failed".
std::string_view display(LifecycleState s) noexcept;

constexpr bool is_terminal(LifecycleState s) noexcept {
    return s == LifecycleState::Stopped || s == LifecycleState::Failed;
}

class Lifecycle {
public:
    Lifecycle() = default;
    Lifecycle(const Lifecycle&) = delete;
    Lifecycle& operator=(const Lifecycle&) = delete;

    static std::shared_ptr<Lifecycle> create() { return std::make_shared<Lifecycle>(); }

    LifecycleState state() const noexcept { return state_.load(std::memory_order_acquire); }

    // created -> starting.
    Result<void, ServerError> start();
    // starting -> running; publishes on the state watch.
    Result<void, ServerError> mark_running();
    // running -> draining (emits draining_started); created or starting ->
    // stopped (state watch, then change broadcast). Otherwise nothing.
    void begin_drain(const events::EventEmitter& emitter);
    // draining -> stopped (change broadcast); stopped or failed: nothing.
    Result<void, ServerError> mark_stopped();
    // Any non-terminal state -> failed (state watch, then change broadcast).
    void mark_failed();

    // Marks the state watch changed and wakes its watchers.
    void publish() { state_watch_.notify_all(); }

    // Watchers read state() after each wake-up: take generation(), check the
    // state, then wait for a change from that generation.
    concurrency::Notifier& state_watch() noexcept { return state_watch_; }
    concurrency::Notifier& change_broadcast() noexcept { return change_broadcast_; }

private:
    void broadcast() { change_broadcast_.notify_all(); }

    concurrency::Notifier state_watch_;
    concurrency::Notifier change_broadcast_;
    std::atomic<LifecycleState> state_{LifecycleState::Created};
};

}  // namespace tarnwick::core
