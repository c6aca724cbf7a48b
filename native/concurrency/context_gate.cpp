/*
 * Keeps one gate per execution context, owned through a service of that context, for other threads
 * to cross until it shuts down. The gate's mutex guards its context pointer, its intrusive member
 * list and the executor held by each Reach, so a crossing and a close cannot overlap. Closing is
 * final: it clears the pointer, sets the flag, then unlinks and tells each member.
 */
#include "concurrency/context_gate.hpp"

#include "concurrency/service_lookup.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace tarnwick::concurrency {

namespace {

// Holds a context's gate and closes it as the context shuts down, before
// the context's queued work is destroyed.
class GateService final : public CachedService<GateService> {
public:
    explicit GateService(asio::execution_context& ctx)
        : CachedService(ctx), gate(std::make_shared<ContextGate>()) {}

    const std::shared_ptr<ContextGate> gate;

private:
    void shutdown() override { gate->close(); }
};

}  // namespace

const std::shared_ptr<ContextGate>& ContextGate::of(asio::execution_context& ctx) {
    return GateService::of(ctx).gate;
}

const std::shared_ptr<ContextGate>& ContextGate::of(asio::io_context& ctx) {
    const std::shared_ptr<ContextGate>& gate = of(static_cast<asio::execution_context&>(ctx));
    std::lock_guard lock(gate->mutex_);
    // enter() and join() test only ctx_, so setting it on a closed gate would let starts through
    // again.
    if (!gate->closed_.load(std::memory_order_relaxed)) gate->ctx_ = &ctx;
    return gate;
}

void ContextGate::link_locked(Member& m) noexcept {
    m.prev_ = nullptr;
    m.next_ = members_;
    if (members_) members_->prev_ = &m;
    members_ = &m;
    m.linked_ = true;
}

void ContextGate::unlink_locked(Member& m) noexcept {
    // A member that close() already unlinked, or that was never linked, still comes here through
    // leave() or disarm().
    if (!m.linked_) return;
    if (m.prev_) m.prev_->next_ = m.next_;
    else members_ = m.next_;
    if (m.next_) m.next_->prev_ = m.prev_;
    m.prev_ = m.next_ = nullptr;
    m.linked_ = false;
}

void ContextGate::leave(Member& m) noexcept {
    std::lock_guard lock(mutex_);
    unlink_locked(m);
}

bool ContextGate::link(Member& m) {
    std::lock_guard lock(mutex_);
    if (closed_.load(std::memory_order_relaxed)) return false;
    link_locked(m);
    return true;
}

void ContextGate::close() noexcept {
    std::lock_guard lock(mutex_);
    ctx_ = nullptr;
    closed_.store(true, std::memory_order_release);
    // gate_closed() runs with mutex_ held, which is not recursive, so a member must not call back
    // into the gate.
    while (Member* m = members_) {
        unlink_locked(*m);
        m->gate_closed();
    }
}

Reach::Reach(asio::any_io_executor ex)
    : gate_(ContextGate::of(asio::query(ex, asio::execution::context))) {
    std::lock_guard lock(gate_->mutex_);
    if (gate_->closed_.load(std::memory_order_relaxed)) return;  // made during its context's teardown: never armed
    if (const auto* own = ex.target<asio::io_context::executor_type>()) {
        own_ = &own->context();
    } else {
        other_ = std::make_unique<asio::any_io_executor>(std::move(ex));
    }
    // Linked last: if make_unique throws, ~Reach() does not run, and an earlier link would dangle
    // in the list.
    gate_->link_locked(*this);
}

void Reach::disarm() noexcept {
    std::lock_guard lock(gate_->mutex_);
    gate_->unlink_locked(*this);
    forget_executor();
}

}  // namespace tarnwick::concurrency
