// The per-connection view of the server-wide limits: the file-stream,
// in-flight and tunnel pools (taken without waiting) and the emitter. Copies
// share their permits. Also what reads file bodies on the runtime's blocking
// pool. A server makes one, which its connections share rather than copy.
#pragma once

#include <optional>

#include "connection/body_adapters.hpp"
#include "concurrency/permit_pool.hpp"
#include "events/emitter.hpp"

namespace tarnwick::connection {

struct ServiceLimits {
    concurrency::PermitPool file_streams;
    events::EventEmitter emitter;
    std::optional<concurrency::PermitPool> in_flight;
    std::optional<concurrency::PermitPool> tunnels;
    // Runs file reads on the pool of the server's runtime, which outlives
    // every connection (pool_spawner); the process-wide pool when empty.
    BlockingSpawner file_reads = {};

    ServiceLimits clone() const { return *this; }
};

}  // namespace tarnwick::connection
