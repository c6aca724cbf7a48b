/*
 * Decides what an accept loop does after a failed accept: which event to report, how long to wait,
 * and whether to go on. An error is first put into a class by its kind, then by its errno, then by
 * its text. That class is compared with the caller's run state, which yields the report and the
 * back-off wait. The outer functions add the side effects, first emitting the event and then
 * sleeping through a sleeper the caller supplies. The state is changed in place without locking,
 * so one loop should own it and clear it after a successful accept.
 */
#include "core/accept_errors.hpp"

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/decimal.hpp"

namespace tarnwick::core::accept {

namespace {

using events::EventKind;
using events::Severity;

// Errors Linux reports from accept() for the new connection alone (pending
// network errors of that socket, or a firewall refusing it).
bool is_connection_level_errno(int code) noexcept {
    switch (code) {
        case EPERM: case ENETDOWN: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN:
        case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

}  // namespace

// An errno, when there is one, settles the answer and the text is ignored. Without it the
// lower-cased text is searched, so the kind alone does not count.
bool is_fd_exhaustion(const IoFailure& error) {
    if (const auto& code = error.os_code()) return *code == ENFILE || *code == EMFILE;
    std::string text = error.display();
    ascii::to_lower_in_place(text);
    return text.find("too many open files") != std::string::npos || text.find("emfile") != std::string::npos ||
           text.find("enfile") != std::string::npos;
}

AcceptErrorClass classify_accept_error(const IoFailure& error) {
    using K = IoErrorKind;
    switch (error.kind()) {
        case K::ConnectionRefused: case K::ConnectionReset: case K::ConnectionAborted:
        case K::BrokenPipe: case K::Interrupted:
            return {Severity::Debug, EventKind::ListenerTransientError, true};
        case K::WouldBlock: case K::TimedOut:
            return {Severity::Warn, EventKind::ListenerTransientError, true};
        default:
            break;
    }
    const auto& code = error.os_code();
    // The errno is needed here because the kind is too coarse: EPERM and EACCES are both
    // PermissionDenied, yet EPERM is transient and EACCES falls through to persistent.
    if (code && is_connection_level_errno(*code)) return {Severity::Debug, EventKind::ListenerTransientError, true};
    // ENOSPC: registering the new socket with the runtime hit the kernel's
    // limit of watched descriptors.
    if (error.kind() == K::OutOfMemory || (code && (*code == ENOBUFS || *code == ENOSPC)) || is_fd_exhaustion(error))
        return {Severity::Error, EventKind::ResourceExhaustion, true};
    // Whatever was not recognised above ends the loop, so a new recoverable error has to be added
    // to one of the earlier checks.
    return {Severity::Error, EventKind::ListenerPersistentError, false};
}

AcceptErrorStep next_accept_error_step(const IoFailure& error, AcceptErrorState& state) {
    const AcceptErrorClass cls = classify_accept_error(error);
    // Runs are keyed by event kind, not by errno: a reset followed by a timeout continues one run.
    // An empty last_key equals no kind, so the first error starts a run.
    if (state.last_key == cls.kind) {
        state.count = saturating_add(state.count, 1);
    } else {
        state.last_key = cls.kind;
        state.count = 1;
        state.backoff_step = 0;
    }

    AcceptErrorStep step;
    // Reports come at counts 1, 10, 20 and so on; the errors between them still advance the count
    // and the wait.
    if (state.count == 1 || state.count % 10 == 0) {
        const std::string text = events::sanitize_message(error.display());
        std::string message = state.count == 1 ? fmt::format("accept error: {}", text)
                                               : fmt::format("accept error ({} consecutive): {}", state.count, text);
        step.report = events::Event::new_owned(cls.severity, cls.kind, std::move(message))
                          .with_field(events::EventField::Str("error_kind", std::string(io_error_kind_name(error.kind()))));
    }
    if (cls.waits) {
        // Steps 0 to 7 pick 1 to 500 ms and later steps stay at 500. The saturating step cannot
        // wrap round to the short waits.
        const std::uint64_t index = std::min<std::uint64_t>(state.backoff_step, ACCEPT_ERROR_BACKOFF_MS.size() - 1);
        state.backoff_step = saturating_add(state.backoff_step, 1);
        step.backoff = Duration::from_millis(ACCEPT_ERROR_BACKOFF_MS[index]);
    }
    return step;
}

std::optional<Duration> report_accept_error(const IoFailure& error, AcceptErrorState& state,
                                            const events::EventEmitter& emitter) {
    AcceptErrorStep step = next_accept_error_step(error, state);
    if (step.report) emitter.emit(std::move(*step.report));
    return step.backoff;
}

boost::asio::awaitable<bool> handle_accept_error(const IoFailure& error, const BackoffSleeper& sleep,
                                                 AcceptErrorState& state, const events::EventEmitter& emitter) {
    const std::optional<Duration> backoff = report_accept_error(error, state, emitter);
    // No back-off means a persistent error: the loop is told to stop without the sleeper being
    // called.
    if (!backoff) co_return true;
    co_return co_await sleep(*backoff);
}

}  // namespace tarnwick::core::accept
