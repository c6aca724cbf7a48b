// Event sinks: where events go. Sinks are shared and called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "events/event.hpp"

namespace tarnwick::events {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Writes or discards one event; the sink keeps no reference to it. May
    // throw: callers go through sinks::emit_event or EventEmitter::emit,
    // which lose the line and nothing else.
    virtual void emit(const Event& event) = 0;
    virtual void flush() = 0;
    // Whether an event of this severity would be written.
    virtual bool enabled(Severity severity) const = 0;
};

enum class LogFormat : std::uint8_t { Text = 0, Json = 1 };

// One line per event on standard error, written with a single write(2) while
// holding the process's standard-error lock, so concurrent lines never mix.
// A closed standard error counts as written; any other write failure throws
// std::system_error.
class StderrSink final : public EventSink {
public:
    explicit StderrSink(LogFormat format) noexcept : format_(format) {}
    void emit(const Event& event) override;
    void flush() override {}
    bool enabled(Severity) const override { return true; }
    LogFormat format() const noexcept { return format_; }

private:
    LogFormat format_;
};

// Passes on events at or above a minimum severity.
class SeverityFilterSink final : public EventSink {
public:
    SeverityFilterSink(std::shared_ptr<EventSink> inner, Severity min) noexcept
        : inner_(std::move(inner)), min_(min) {}
    void emit(const Event& event) override;
    void flush() override { inner_->flush(); }
    bool enabled(Severity severity) const override;

private:
    std::shared_ptr<EventSink> inner_;
    Severity min_;
};

// Discards everything.
class NullSink final : public EventSink {
public:
    void emit(const Event&) override {}
    void flush() override {}
    bool enabled(Severity) const override { return false; }
};

namespace sinks {

// Hands the event to the sink; a failure the sink raises is swallowed.
void emit_event(const std::shared_ptr<EventSink>& sink, Event event);
// The same guard, for callers that keep the event.
void emit_guarded(EventSink& sink, const Event& event);

// The process-wide sink, set at most once. The first use installs a NullSink
// when nothing was installed; the reference stays valid for the life of the
// process, detached threads at exit included.
const std::shared_ptr<EventSink>& global_sink();
// Installs the sink when none is installed yet; false (and the argument is
// dropped) when one already is.
bool set_global_sink(std::shared_ptr<EventSink> sink);

// Writes all of text to fd with as many write(2) calls as it takes, retrying
// after EINTR and partial writes. A closed descriptor (EBADF) counts as
// written.
Result<void, IoError> write_all(int fd, std::string_view text) noexcept;

}  // namespace sinks
}  // namespace tarnwick::events
