#include "concurrency/join_handle.hpp"

#include <boost/system/system_error.hpp>

namespace tarnwick::concurrency {

std::string JoinError::display() const {
    if (kind == Kind::Cancelled) return "task was cancelled";
    try {
        if (panic) std::rethrow_exception(panic);
    } catch (const std::exception& e) {
        return std::string("task panicked: ") + e.what();
    } catch (...) {
    }
    return "task panicked: unknown exception";
}

namespace detail {

void TaskControl::abort(const std::shared_ptr<TaskControl>& self) {
    if (!self) return;
    self->abort_requested_.store(true, std::memory_order_release);
    // Posted with the lock held: a task destroyed with its context ends
    // (ended(), under this lock) before the context goes, so an abort from
    // another thread never reaches a context that is gone.
    std::lock_guard lock(self->mutex_);
    if (!self->executor_) return;  // already ended
    asio::post(self->executor_, [self] { self->signal_.emit(asio::cancellation_type::terminal); });
}

void TaskControl::ended() noexcept {
    signal_.slot().clear();
    asio::any_io_executor ex;
    std::lock_guard lock(mutex_);
    ex.swap(executor_);
}

JoinError TaskControl::classify(std::exception_ptr e) const {
    if (abort_requested()) {
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
            if (err.code() == asio::error::operation_aborted) return JoinError{JoinError::Kind::Cancelled, nullptr};
        } catch (...) {
        }
    }
    return JoinError{JoinError::Kind::Panicked, e};
}

}  // namespace detail
}  // namespace tarnwick::concurrency
