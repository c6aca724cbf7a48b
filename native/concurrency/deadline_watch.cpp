/*
 * Keeps the waits in a doubly linked list in order of entry, not of deadline, with one mutex over
 * the links, the expired marks and the current timer. Entering links at the tail and makes sure a
 * timer runs no later than the new deadline. When it fires, expire() scans the whole list, unlinks
 * what is due, arms for the earliest deadline left, and aborts the targets after unlocking.
 */
#include "concurrency/deadline_watch.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/steady_timer.hpp>

namespace tarnwick::concurrency {

struct DeadlineWatch::Arm {
    Arm(const asio::any_io_executor& ex, Clock::time_point at) : timer(ex, at) {}
    asio::steady_timer timer;
};

void DeadlineWatch::Entry::enter(std::shared_ptr<DeadlineWatch> watch, Clock::time_point deadline,
                                 std::shared_ptr<Abortable> target) {
    // Taken before the move below empties `watch`.
    DeadlineWatch& w = *watch;
    watch_ = std::move(watch);
    deadline_ = deadline;
    target_ = std::move(target);
    expired_ = false;
    std::lock_guard lock(w.mutex_);
    prev_ = w.tail_;
    next_ = nullptr;
    if (w.tail_) w.tail_->next_ = this;
    else w.head_ = this;
    w.tail_ = this;
    linked_ = true;
    w.arm_locked(deadline);
}

bool DeadlineWatch::Entry::leave() {
    if (!watch_) return false;
    bool expired;
    {
        std::lock_guard lock(watch_->mutex_);
        // expire() may have unlinked it already; a second unlink would null head_ and tail_ and
        // lose the other entries.
        if (linked_) watch_->unlink_locked(*this);
        expired = expired_;
    }
    target_.reset();
    // May free the watch with its mutex, so the lock's scope has ended first.
    watch_.reset();
    return expired;
}

void DeadlineWatch::unlink_locked(Entry& e) {
    if (e.prev_) e.prev_->next_ = e.next_;
    else head_ = e.next_;
    if (e.next_) e.next_->prev_ = e.prev_;
    else tail_ = e.prev_;
    e.prev_ = e.next_ = nullptr;
    e.linked_ = false;
}

void DeadlineWatch::arm_locked(Clock::time_point at) {
    if (auto current = arm_.lock()) {
        if (armed_at_ <= at) return;
        // Superseded: its handler never touches the timer, so cancelling it
        // here (under the mutex) races with nothing.
        current->timer.cancel();
    }
    auto arm = std::make_shared<Arm>(ex_, at);
    arm->timer.async_wait([arm, weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->expire(arm.get());
    });
    arm_ = arm;
    armed_at_ = at;
}

void DeadlineWatch::expire(const Arm* fired) {
    std::vector<std::shared_ptr<Abortable>> due;
    {
        std::lock_guard lock(mutex_);
        // A superseded timer whose handler was already queued still gets here; the newer arm must
        // then stay recorded.
        if (arm_.lock().get() == fired) {
            arm_.reset();
            armed_at_ = Clock::time_point::max();
        }
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        for (Entry* e = head_; e;) {
            Entry* following = e->next_;
            if (e->deadline_ <= now) {
                unlink_locked(*e);
                e->expired_ = true;
                // Ownership moves to `due`, since the entry may be gone once the mutex is
                // released.
                due.push_back(std::move(e->target_));
            } else {
                next = std::min(next, e->deadline_);
            }
            e = following;
        }
        if (head_) arm_locked(next);
    }
    // Outside the lock: an abort posts the wait's completion.
    for (auto& target : due)
        if (target) target->abort();
}

}  // namespace tarnwick::concurrency
