#include "events/emitter.hpp"

#include "events/once_slot.hpp"

namespace tarnwick::events {
namespace {

OnceSlot<EventEmitter>& emitter_slot() {
    // Leaked on purpose: detached threads may still emit while the process exits.
    static auto* slot = new OnceSlot<EventEmitter>();
    return *slot;
}

}  // namespace

EventEmitter::EventEmitter(std::shared_ptr<EventSink> sink) : shared_(std::make_shared<Shared>(std::move(sink))) {}

void EventEmitter::emit(Event event) const {
    if (shared_->sink) sinks::emit_guarded(*shared_->sink, event);
}

bool EventEmitter::enabled(Severity severity) const {
    return shared_->sink && shared_->sink->enabled(severity);
}

const EventEmitter& EventEmitter::or_default(const std::optional<EventEmitter>& emitter) {
    return emitter ? *emitter : default_emitter();
}

const EventEmitter& EventEmitter::or_default(const EventEmitter* emitter) {
    return emitter ? *emitter : default_emitter();
}

const EventEmitter& default_emitter() {
    return emitter_slot().get_or_fill([] { return EventEmitter(std::make_shared<NullSink>()); });
}

bool set_default_emitter(EventEmitter emitter) { return emitter_slot().try_fill(std::move(emitter)); }

}  // namespace tarnwick::events
