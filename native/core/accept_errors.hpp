// What an accept failure means for the listener: a passing condition of one
// connection or of the network (transient), a shortage of memory, buffers or
// descriptors (exhaustion), or a listener that can no longer be used
// (persistent). Runs of one class are reported at their first and every
// tenth error and backed off with growing waits.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/duration.hpp"
#include "core/io_failure.hpp"
#include "events/emitter.hpp"
#include "events/event.hpp"

namespace tarnwick::core {

// Back-off waits in milliseconds, indexed by the waits already taken in a run (capped at 7).
inline constexpr std::array<std::uint64_t, 8> ACCEPT_ERROR_BACKOFF_MS = {1, 2, 4, 8, 50, 100, 250, 500};

// The accept loop's record of the current run of errors; cleared after every
// accepted connection.
struct AcceptErrorState {
    std::optional<events::EventKind> last_key;  // the class of the run's previous error
    std::uint64_t count = 0;                    // errors in the run, this one included (saturating)
    std::uint64_t backoff_step = 0;             // waits taken in the run (saturating)

    void clear() noexcept { *this = AcceptErrorState{}; }
};

namespace accept {

struct AcceptErrorClass {
    events::Severity severity;
    events::EventKind kind;  // listener_transient_error, resource_exhaustion or listener_persistent_error
    bool waits;              // false: the loop ends at once
};

// True when the error means the process or the system ran out of descriptors.
bool is_fd_exhaustion(const IoFailure& error);

AcceptErrorClass classify_accept_error(const IoFailure& error);

// The outcome of one error for the run: the event to report, if any, and the
// wait before the next accept, absent when the loop must end.
struct AcceptErrorStep {
    std::optional<events::Event> report;
    std::optional<Duration> backoff;
};

// Updates the run and decides; does not wait.
AcceptErrorStep next_accept_error_step(const IoFailure& error, AcceptErrorState& state);

// Updates the run and reports the error as it decides; gives the wait
// before the next accept, absent when the loop must end. Does not wait.
std::optional<Duration> report_accept_error(const IoFailure& error, AcceptErrorState& state,
                                            const events::EventEmitter& emitter);

// Waits for the given time or until the shutdown arrives, whichever is first;
// true when the shutdown ended the wait.
using BackoffSleeper = std::function<boost::asio::awaitable<bool>(Duration)>;

// Reports and backs off one accept error. True when the accept loop must stop
// accepting and leave (a persistent error, or a shutdown during the wait).
// The arguments are borrowed: co_await the result where they live.
boost::asio::awaitable<bool> handle_accept_error(const IoFailure& error, const BackoffSleeper& sleep,
                                                 AcceptErrorState& state, const events::EventEmitter& emitter);

}  // namespace accept
}  // namespace tarnwick::core
