#include "concurrency/executor_event.hpp"

#include "concurrency/context_services.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

#include <new>

namespace tarnwick::concurrency {

namespace {

// A parked handler's resumption posted to an executor other than the
// scheduler's own (a strand); one that never runs is dropped unrun.
class Resume {
public:
    explicit Resume(asio_internals::SchedulerOperation* op) noexcept : op_(op) {}
    Resume(Resume&& other) noexcept : op_(std::exchange(other.op_, nullptr)) {}
    Resume& operator=(Resume&&) = delete;
    ~Resume() {
        if (op_) op_->destroy();
    }
    void operator()() {
        int owner = 0;  // any non-null owner runs the handler
        std::exchange(op_, nullptr)->complete(&owner, error_code(), 0);
    }

private:
    asio_internals::SchedulerOperation* op_;
};

}  // namespace

ExecutorEvent::ExecutorEvent(const asio::any_io_executor& ex) : ex_(ex) {
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    // A context without Asio's scheduler (none here) keeps the timer for every wait.
    scheduler_ = ContextServices::of(ctx).scheduler();
    if (!scheduler_) return;
    waiters_ = &detail::ParkedWaiters::of(ctx);
    direct_ = ex.target<asio::io_context::executor_type>() != nullptr;
    // Linked with the context for the event's life.
    take = &ExecutorEvent::take_parked;
    waiters_->link(*this);
}

ExecutorEvent::~ExecutorEvent() {
    if (!waiters_) return;
    waiters_->unlink(*this);
    // Only a waiter's own frame keeps its owner alive while it waits; drop
    // the wait all the same rather than leave it parked.
    if (Parked* op = std::exchange(parked_, nullptr)) {
        scheduler_->work_finished();
        op->destroy();
    }
}

asio_internals::SchedulerOperation* ExecutorEvent::take_parked(detail::ParkedLink* link) {
    return std::exchange(static_cast<ExecutorEvent*>(link)->parked_, nullptr);
}

void ExecutorEvent::notify() {
    pending_ = true;
    if (parked_) {
        if (holds_ > 0) {
            woken_ = true;
        } else {
            wake_parked(false);
        }
    } else if (timer_) {
        timer_->cancel();
    }
}

void ExecutorEvent::abort() {
    aborted_ = true;
    if (parked_) wake_parked(false);
    if (timer_) timer_->cancel();
}

void ExecutorEvent::woke(asio::cancellation_type cancelled, error_code ec) {
    pending_ = false;
    // A timer's wait has ended: an idle owner keeps no timer.
    timer_.reset();
    if (cancelled != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    check_aborted();
    if (ec == asio::error::no_memory) throw std::bad_alloc();
}

void ExecutorEvent::check_aborted() const {
    if (aborted_) throw boost::system::system_error(asio::error::operation_aborted);
}

void ExecutorEvent::park(Parked& op, asio::cancellation_slot slot) {
    // Hooked first: a hook that cannot be allocated leaves nothing parked.
    if (slot.is_connected()) {
        op.slot = slot;
        slot.template emplace<CancelParked>(CancelParked{this});
    }
    parked_ = &op;
    scheduler_->work_started();
}

void ExecutorEvent::wake_parked(bool inline_now) {
    Parked* op = std::exchange(parked_, nullptr);
    if (!op) return;
    if (inline_now) {
        // Within a callback of this context: its own work keeps the count up.
        scheduler_->work_finished();
        int owner = 0;
        op->complete(&owner, error_code(), 0);
    } else if (direct_) {
        // The parked wait's work count passes to the queued operation.
        scheduler_->post_deferred_completion(op);
    } else {
        asio::post(ex_, Resume(op));
        scheduler_->work_finished();
    }
}

void ExecutorEvent::resume_held() {
    woken_ = false;
    wake_parked(true);
}

void ExecutorEvent::post_held() noexcept {
    woken_ = false;
    // On the context's own executor the parked operation is queued as it
    // is, with nothing to allocate. A strand's post needs memory, and a
    // failed one would drop the waiter: it stays parked instead, its notify
    // pending, for the next notify or the context's end.
    if (direct_) wake_parked(false);
}

}  // namespace tarnwick::concurrency
