// EventEmitter: the shared handle through which the server reports events.
// Copies share one sink and one connection-id counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "events/event.hpp"
#include "events/sinks.hpp"

namespace tarnwick::events {

class EventEmitter {
public:
    // An emitter over sink whose connection ids start at 1. A null sink
    // discards everything.
    explicit EventEmitter(std::shared_ptr<EventSink> sink);

    // Hands the event to the sink. Never fails: a failure the sink raises is
    // swallowed and the line is lost. The emitter does not consult enabled().
    void emit(Event event) const;
    // Whether the sink would write an event of this severity; sites that build
    // an event only to report it ask first.
    bool enabled(Severity severity) const;

    // The next connection id of this emitter and all its copies (1, 2, ...):
    // one atomic fetch-and-add.
    std::uint64_t take_connection_id() const noexcept {
        return shared_->next_connection_id.fetch_add(1, std::memory_order_relaxed);
    }

    const std::shared_ptr<EventSink>& sink() const noexcept { return shared_->sink; }

    // The given emitter, or the process-wide default emitter.
    static const EventEmitter& or_default(const std::optional<EventEmitter>& emitter);
    static const EventEmitter& or_default(const EventEmitter* emitter);

    // Copies of one emitter compare equal; separately made emitters do not.
    friend bool operator==(const EventEmitter& a, const EventEmitter& b) noexcept { return a.shared_ == b.shared_; }

private:
    struct Shared {
        explicit Shared(std::shared_ptr<EventSink> s) : sink(std::move(s)) {}
        std::shared_ptr<EventSink> sink;
        std::atomic<std::uint64_t> next_connection_id{1};
    };
    std::shared_ptr<Shared> shared_;
};

// The process-wide default emitter, set at most once. The first use installs
// an emitter over a new NullSink when none was set. The reference stays valid
// for the life of the process, detached threads at exit included.
const EventEmitter& default_emitter();
// Installs emitter as the default when none is set yet; otherwise the
// argument is dropped and false is returned.
bool set_default_emitter(EventEmitter emitter);

}  // namespace tarnwick::events
