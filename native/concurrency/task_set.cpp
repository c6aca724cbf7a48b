#include "concurrency/task_set.hpp"

namespace tarnwick::concurrency {

void TaskSet::State::on_end(std::uint64_t id, JoinResult<void> r) noexcept {
    // Runs from a task's completion, and from the destructor of one that was
    // dropped: nothing may escape, out of memory included. An end that
    // cannot be kept is lost to the joins (the task is gone all the same); a
    // waiter that cannot be woken now is woken by a later end.
    Taken ws;
    try {
        std::lock_guard lock(mutex_);
        live.erase(id);
        const bool to_join = !r.ok();
        if (to_join) ended.push_back(TaskEnd{id, std::move(r)});
        // Every waiter waits for an end to join or for the set to empty: a
        // task that finished normally among others wakes none (each would
        // only park again, at a post and a new waiter each).
        if (to_join || live.empty()) ws = take_all_locked();
    } catch (const std::bad_alloc&) {
    }
    while (auto w = ws.pop()) {
        try {
            w->complete(error_code());
        } catch (const std::bad_alloc&) {
        }
    }
}

TaskSet::~TaskSet() {
    abort_all();
    try {
        state_->fail_all(asio::error::operation_aborted);
    } catch (const std::bad_alloc&) {
        // Out of memory: the joins still parked are dropped with their
        // context instead of being ended now.
    }
}

std::uint64_t TaskSet::spawn_on(asio::any_io_executor ex, asio::awaitable<void> task) {
    auto control = std::make_shared<detail::TaskControl>(std::move(ex));
    std::uint64_t id = 0;
    {
        // Registered before the task starts, so its end (on another thread)
        // finds the entry.
        std::lock_guard lock(state_->mutex_);
        id = state_->next_id++;
        state_->live.emplace(id, control);
    }
    std::weak_ptr<State> weak = state_;
    // Started without the lock: an end takes it.
    try {
        detail::start_controlled<void>(control, std::move(task), [weak, id](JoinResult<void> r) {
            if (auto st = weak.lock()) st->on_end(id, std::move(r));
        });
    } catch (...) {
        // Never started (memory ran out): the set forgets it, the caller learns why.
        std::lock_guard lock(state_->mutex_);
        state_->live.erase(id);
        throw;
    }
    return id;
}

std::size_t TaskSet::size() const {
    std::lock_guard lock(state_->mutex_);
    return state_->live.size() + state_->ended.size();
}

void TaskSet::abort_all() noexcept {
    // Under the set's lock: a copy of the live tasks could not be had when
    // memory is out. An abort takes only its task's lock, which no holder
    // of a task's lock takes the set's under.
    std::lock_guard lock(state_->mutex_);
    for (auto& [id, c] : state_->live) {
        try {
            detail::TaskControl::abort(c);
        } catch (const std::bad_alloc&) {
            // Its stop could not be posted: the task ends on its own, or
            // with its context.
        }
    }
}

std::optional<TaskEnd> TaskSet::try_join_next() {
    std::lock_guard lock(state_->mutex_);
    if (state_->ended.empty()) return std::nullopt;
    TaskEnd out = std::move(state_->ended.front());
    state_->ended.pop_front();
    return out;
}

}  // namespace tarnwick::concurrency
