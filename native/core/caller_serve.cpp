#include "core/caller_serve.hpp"

#include <fmt/format.h>

namespace tarnwick::core {

events::Event caller_owned_rejected_event(const ServerError& error, std::uint64_t connection_id) {
    auto e = events::Event::new_owned(events::Severity::Error, events::EventKind::ConnectionRejected,
                                      fmt::format("caller-owned connection rejected invalid RuntimeConfig: {}",
                                                  error.display()));
    e.connection_id = connection_id;
    return e;
}

std::optional<ConnectionCopies> admit_caller_owned(const ServerShared& shared, std::uint64_t connection_id) {
    // Settings are derived only from a configuration that validates, and the
    // configuration never changes: with them, the check has passed already.
    if (!shared.settings) {
        if (auto r = shared.config->check(); !r) {
            shared.emitter().emit(caller_owned_rejected_event(r.error(), connection_id));
            return std::nullopt;
        }
    }
    return ConnectionCopies{shared.settings, shared.limits->service};
}

}  // namespace tarnwick::core
