// Events about one connection: every one carries the connection id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "events/emitter.hpp"
#include "events/event.hpp"

namespace tarnwick::connection {

// The constructor takes no connection id, so it is set afterwards; building events here keeps that
// step from being forgotten.
inline events::Event conn_event(events::Severity severity, events::EventKind kind, std::string_view message,
                                std::uint64_t connection_id) {
    events::Event e(severity, kind, message);
    e.connection_id = connection_id;
    return e;
}

// For text put together at run time: the string is moved into new_owned, so the caller need not
// keep it.
inline events::Event conn_event_owned(events::Severity severity, events::EventKind kind, std::string message,
                                      std::uint64_t connection_id) {
    events::Event e = events::Event::new_owned(severity, kind, std::move(message));
    e.connection_id = connection_id;
    return e;
}

}  // namespace tarnwick::connection
