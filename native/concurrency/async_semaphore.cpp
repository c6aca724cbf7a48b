/*
 * Hands out a fixed number of permits and passes a returned one to a waiter if there is one.
 * Permits share the State with the semaphore, so they can be given back after it is gone. The
 * mutex guards the count and the closed flag, and waiters are completed outside it.
 */
#include "concurrency/async_semaphore.hpp"

namespace tarnwick::concurrency {

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AsyncSemaphore::Permit::release() noexcept {
    // Moving the state out first empties the permit, so a second release gives nothing back.
    if (auto state = std::move(state_)) state->give_back();
}

void AsyncSemaphore::State::give_back() {
    WaiterPtr next;
    {
        std::lock_guard lock(mutex_);
        next = pop_locked();
        if (!next) {
            ++available;
            return;
        }
    }
    // Hand the permit straight to the first waiter.
    next->complete(error_code(), Permit(std::static_pointer_cast<State>(shared_from_this())));
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }

AsyncSemaphore::~AsyncSemaphore() { close(); }

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
    std::lock_guard lock(state_->mutex_);
    // Refusing while others wait keeps a newcomer from overtaking the queue.
    if (state_->closed || state_->available == 0 || state_->has_waiters_locked()) return std::nullopt;
    --state_->available;
    return Permit(state_);
}

void AsyncSemaphore::close() {
    {
        std::lock_guard lock(state_->mutex_);
        state_->closed = true;
    }
    state_->fail_all(Errc::closed);
}

bool AsyncSemaphore::is_closed() const {
    std::lock_guard lock(state_->mutex_);
    return state_->closed;
}

std::size_t AsyncSemaphore::available() const {
    std::lock_guard lock(state_->mutex_);
    return state_->available;
}

}  // namespace tarnwick::concurrency
