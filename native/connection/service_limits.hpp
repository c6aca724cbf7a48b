// The per-connection view of the server-wide limits: the file-stream,
// in-flight and tunnel pools (taken without waiting) and the emitter. Copies
// share their permits.
#pragma once

#include <optional>

#include "concurrency/permit_pool.hpp"
#include "events/emitter.hpp"

namespace tarnwick::connection {

struct ServiceLimits {
    concurrency::PermitPool file_streams;
    events::EventEmitter emitter;
    std::optional<concurrency::PermitPool> in_flight;
    std::optional<concurrency::PermitPool> tunnels;

    ServiceLimits clone() const { return *this; }
};

}  // namespace tarnwick::connection
