// DeadlineWatch: one timer for the deadlines of many waits. A wait links an
// entry (kept in its own frame) into the watch while it waits; at the entry's
// deadline the watch marks it expired and aborts the wait's target. A wait
// that ends in time costs a lock and a link: no timer is set, cancelled or
// completed per wait, and so no other thread is woken for one. The timer
// runs at the earliest deadline it knows of and, when it fires, looks over
// the linked entries for the next; entries that leave never move it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "concurrency/short_mutex.hpp"

namespace tarnwick::concurrency {

namespace asio = boost::asio;

// What a watch ends at a deadline: safe to call from any thread, at most once
// taking effect.
class Abortable {
public:
    virtual ~Abortable() = default;
    virtual void abort() = 0;
};

class DeadlineWatch : public std::enable_shared_from_this<DeadlineWatch> {
public:
    using Clock = std::chrono::steady_clock;

    // One wait's place in a watch. Lives in the waiting frame; destroyed while
    // linked, it leaves the watch first.
    class Entry {
    public:
        Entry() = default;
        ~Entry() { (void)leave(); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // Watches `target` until leave(): at `deadline` the entry is marked
        // expired and the target aborted (on the timer's thread).
        void enter(std::shared_ptr<DeadlineWatch> watch, Clock::time_point deadline,
                   std::shared_ptr<Abortable> target);
        // Stops watching; true when the deadline came first (the target was
        // or is being aborted, whatever the wait returned).
        bool leave();

    private:
        friend class DeadlineWatch;
        std::shared_ptr<DeadlineWatch> watch_;
        Entry* prev_ = nullptr;
        Entry* next_ = nullptr;
        Clock::time_point deadline_{};
        std::shared_ptr<Abortable> target_;
        bool linked_ = false;
        bool expired_ = false;  // under the watch's mutex
    };

    // `ex` runs the timer; the context must outlive every entry's wait.
    explicit DeadlineWatch(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

private:
    struct Arm;
    // Under mutex_: the timer runs at `at` or earlier.
    void arm_locked(Clock::time_point at);
    // The timer of `fired` came: aborts what is due, arms for the next.
    void expire(const Arm* fired);
    void unlink_locked(Entry& e);

    asio::any_io_executor ex_;
    // Entered and left by every handler call, on runtime threads.
    ShortMutex mutex_;
    Entry* head_ = nullptr;
    Entry* tail_ = nullptr;
    // The pending timer: owned by its own wait (so it never outlives the
    // context that would run it); seen here only to move it earlier.
    std::weak_ptr<Arm> arm_;
    Clock::time_point armed_at_ = Clock::time_point::max();
};

}  // namespace tarnwick::concurrency
