// The per-connection view of the server-wide limits: the file-stream,
// in-flight and tunnel pools (taken without waiting) and the emitter. Copies
// share their permits. Also the runtime's blocking pool, on which file bodies
// are read.
#pragma once

#include <optional>

#include "concurrency/blocking_pool.hpp"
#include "concurrency/permit_pool.hpp"
#include "events/emitter.hpp"

namespace tarnwick::connection {

struct ServiceLimits {
    concurrency::PermitPool file_streams;
    events::EventEmitter emitter;
    std::optional<concurrency::PermitPool> in_flight;
    std::optional<concurrency::PermitPool> tunnels;
    // The pool of the server's runtime, which outlives every connection; the
    // process-wide pool when absent.
    concurrency::BlockingPool* blocking_pool = nullptr;

    ServiceLimits clone() const { return *this; }
};

}  // namespace tarnwick::connection
