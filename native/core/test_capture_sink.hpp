// Test helper: a sink that keeps every event it is given.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "events/emitter.hpp"
#include "events/sinks.hpp"

namespace tarnwick::core::testing {

class CaptureSink final : public events::EventSink {
public:
    void emit(const events::Event& event) override {
        {
            std::lock_guard lock(mu_);
            events_.push_back(event);
        }
        if (hook) hook(event);
    }
    void flush() override {}
    bool enabled(events::Severity severity) const override { return debug || severity != events::Severity::Debug; }

    // Whether it says it writes debug events (it keeps every event it is
    // given either way); set before the server starts.
    bool debug = true;

    std::vector<events::Event> take() {
        std::lock_guard lock(mu_);
        return std::exchange(events_, {});
    }

    // Called with every event after it is kept (outside the lock, so it may
    // cause further events); set before the server starts.
    std::function<void(const events::Event&)> hook;

private:
    std::mutex mu_;
    std::vector<events::Event> events_;
};

struct CapturingEmitter {
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    events::EventEmitter emitter{sink};
};

}  // namespace tarnwick::core::testing
