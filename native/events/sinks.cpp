#include "events/sinks.hpp"

#include <cxxabi.h>
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <system_error>

#include "events/once_slot.hpp"

namespace tarnwick::events {
namespace {

// Holds the stdio lock of stderr: the process-wide lock on standard error,
// shared with anything else in the process that writes there through stdio.
class StderrLock {
public:
    StderrLock() noexcept { flockfile(stderr); }
    ~StderrLock() { funlockfile(stderr); }
    StderrLock(const StderrLock&) = delete;
    StderrLock& operator=(const StderrLock&) = delete;
};

OnceSlot<std::shared_ptr<EventSink>>& sink_slot() {
    // Leaked on purpose: detached threads may still emit while the process exits.
    static auto* slot = new OnceSlot<std::shared_ptr<EventSink>>();
    return *slot;
}

}  // namespace

void StderrSink::emit(const Event& event) {
    std::string line;
    line.reserve(256);
    if (format_ == LogFormat::Json)
        event.append_json_line(line);
    else
        event.append_text_line(line);
    line.push_back('\n');
    Result<void, IoError> written;
    {
        StderrLock lock;
        written = sinks::write_all(STDERR_FILENO, line);
    }
    if (!written) throw std::system_error(written.error().code, std::generic_category(), "writing an event line");
}

void SeverityFilterSink::emit(const Event& event) {
    if (event.severity >= min_) inner_->emit(event);
}

bool SeverityFilterSink::enabled(Severity severity) const { return severity >= min_ && inner_->enabled(severity); }

namespace sinks {

Result<void, IoError> write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return Err{IoError{EIO}};  // no progress: never spin
        if (errno == EINTR) continue;
        if (errno == EBADF) return {};  // nothing to write to: the line is lost silently
        return Err{IoError::last()};
    }
    return {};
}

void emit_guarded(EventSink& sink, const Event& event) {
    try {
        sink.emit(event);
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must keep unwinding
    } catch (...) {
        // A failing sink loses this line and nothing else.
    }
}

void emit_event(const std::shared_ptr<EventSink>& sink, Event event) {
    if (sink) emit_guarded(*sink, event);
}

const std::shared_ptr<EventSink>& global_sink() {
    return sink_slot().get_or_fill([] { return std::shared_ptr<EventSink>(std::make_shared<NullSink>()); });
}

bool set_global_sink(std::shared_ptr<EventSink> sink) { return sink_slot().try_fill(std::move(sink)); }

}  // namespace sinks
}  // namespace tarnwick::events
