// Sinks for tests: one that records what reaches it, one that always fails.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "events/sinks.hpp"

namespace tarnwick::events::testing {

// Events are turned into text inside emit, so nothing refers to them afterwards. The mutex covers
// only the lines; lines() returns a copy, which stays unchanged while other threads go on
// emitting.
class RecordingSink final : public EventSink {
public:
    explicit RecordingSink(bool enabled = true) : enabled_(enabled) {}
    void emit(const Event& event) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(event.to_text_line());
    }
    void flush() override { flushes_.fetch_add(1); }
    // The flag only sets this answer. A sink built with false still records what emit is given.
    bool enabled(Severity) const override { return enabled_; }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    int flushes() const { return flushes_.load(); }

private:
    bool enabled_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::atomic<int> flushes_{0};
};

class ThrowingSink final : public EventSink {
public:
    void emit(const Event&) override {
        // Counted before the throw, so calls() gives the number of attempts although none
        // succeeds.
        calls_.fetch_add(1);
        throw std::runtime_error("sink failed");
    }
    void flush() override {}
    bool enabled(Severity) const override { return true; }
    int calls() const { return calls_.load(); }

private:
    std::atomic<int> calls_{0};
};

}  // namespace tarnwick::events::testing
