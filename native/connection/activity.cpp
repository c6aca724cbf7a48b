/*
 * Keeps a connection's counters and time stamps in atomics, so that requests and stream wrappers
 * update them without a lock while snapshot() reads them. Work enters through begin_request,
 * start_response or spawn_tunnel_task, and leaves through the guard's release, finish_write or the
 * task set's joins. Mutexes guard just the pointers and records, and are let go before a wait, a
 * cancel or a close wake-up. Close requests and shutdowns follow the same pattern: a flag is set
 * first and the driver's hook woken after it, so the woken side finds the flag.
 */
#include "connection/activity.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <functional>

#include "connection/conn_events.hpp"
#include "concurrency/deadline.hpp"
#include "concurrency/start_guard.hpp"

namespace tarnwick::connection {

namespace asio = boost::asio;

// target() matches the exact wrapped type, so a strand over the context's own executor and one
// over a type-erased executor need a test each. One layer is taken off: a strand within a strand
// yields the inner strand.
asio::any_io_executor worker_executor(const asio::any_io_executor& ex) {
    if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    return ex;
}

// With a at 5 s and b at 3 s the result is b; with a absent it is b, even when b is absent too, so
// two absent deadlines give none.
std::optional<Instant> earlier_deadline(std::optional<Instant> a, std::optional<Instant> b) noexcept {
    if (!a) return b;
    if (!b) return a;
    return *b < *a ? b : a;
}

std::optional<Instant> checked_deadline(Instant from, Duration d) noexcept {
    const Instant at = deadline_after(from, d);
    // The largest instant stands for a sum that does not fit. Returned as it is, it would pass for
    // a real deadline; as nullopt it means no limit to callers such as wait_for_tunnels.
    if (at == Instant::max()) return std::nullopt;
    return at;
}

// ---------------------------------------------------------------------------
// ConnectionActivity

std::shared_ptr<ConnectionActivity> ConnectionActivity::create() { return std::make_shared<ConnectionActivity>(Private{}); }

// Both stamps start at started_, which is declared before them and so is set first; moving it
// below them in the class would make them read an unset value.
ConnectionActivity::ConnectionActivity(Private)
    : started_(Clock::now()),
      last_activity_(started_.time_since_epoch().count()),
      last_write_progress_(started_.time_since_epoch().count()) {}

void ConnectionActivity::touch() { stamp(last_activity_, Clock::now()); }

void ConnectionActivity::record_read(std::size_t n) {
    if (n > 0) touch();
}

void ConnectionActivity::record_write(std::size_t n) {
    // A write of zero bytes is no progress: stamping it would restart the stall clock for a peer
    // that takes nothing.
    if (n == 0) return;
    const Instant now = Clock::now();
    stamp(last_write_progress_, now);
    stamp(last_activity_, now);
}

// The activity must be owned by a shared_ptr, as create() makes it: the guard takes a strong
// reference through shared_from_this, so the counter outlives each hold on it.
InFlightGuard ConnectionActivity::begin_request() {
    in_flight_.fetch_add(1, std::memory_order_acq_rel);
    return InFlightGuard(shared_from_this());
}

// Subtracts with no floor, so each call must match one begin_request; InFlightGuard sees to that.
// The touch makes idle time run from the end of the request, not from its last read.
void ConnectionActivity::end_request() {
    in_flight_.fetch_sub(1, std::memory_order_acq_rel);
    touch();
}

namespace {
// Down by one, never below zero.
void decrement_floor(std::atomic<std::uint64_t>& count) {
    std::uint64_t n = count.load(std::memory_order_acquire);
    // A failed exchange reloads n, so the test for zero is repeated on the fresh value. With a
    // count of 1 and two callers, one stores 0 and the other then reads 0 and stops, where a plain
    // subtraction would wrap to the largest 64-bit value.
    while (n > 0 && !count.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
}
}  // namespace

std::uint64_t ConnectionActivity::start_response() {
    // fetch_add returns the old value, so the first response gets 0 and concurrent callers get
    // distinct numbers.
    const std::uint64_t before = responses_started_.fetch_add(1, std::memory_order_acq_rel);
    begin_write();
    return before;
}

void ConnectionActivity::begin_write() {
    writing_.fetch_add(1, std::memory_order_acq_rel);
    const Instant now = Clock::now();
    // Without this stamp the time the handler took would count as a stall: after 20 s without a
    // write, the first look at the new response would find it 20 s behind.
    stamp(last_write_progress_, now);
    stamp(last_activity_, now);
}

void ConnectionActivity::finish_write() {
    decrement_floor(writing_);
    touch();
}

void ConnectionActivity::register_deferred_body() { deferred_bodies_.fetch_add(1, std::memory_order_acq_rel); }

void ConnectionActivity::finish_deferred_body() {
    decrement_floor(deferred_bodies_);
    touch();
}

void ConnectionActivity::request_close() {
    // Set before the hook is woken, so a driver that runs at once already finds the request in
    // take_close_request.
    close_requested_.store(true, std::memory_order_release);
    std::shared_ptr<ConnectionWake> hook;
    {
        // Held just to lock the weak pointer. The wake-up runs after it, so a target that sets its
        // hook again from there does not deadlock on this non-recursive mutex.
        std::lock_guard lock(hook_mutex_);
        hook = close_hook_.lock();
    }
    ConnectionWake::wake(std::move(hook));
}

void ConnectionActivity::on_close_request(std::weak_ptr<ConnectionWake> hook) {
    std::lock_guard lock(hook_mutex_);
    close_hook_ = std::move(hook);
}

bool ConnectionActivity::take_close_request() noexcept {
    // Reads and clears in one step: several requests made before the driver looks merge into one,
    // and one that arrives after the exchange stays set for the next look.
    return close_requested_.exchange(false, std::memory_order_acq_rel);
}

// Loads one field after another, not all at one moment: a request that ends meanwhile can leave
// its old count beside the newer stamp or the other way round.
ActivitySnapshot ConnectionActivity::snapshot() const {
    ActivitySnapshot s;
    s.last_activity = stamped(last_activity_);
    s.last_write_progress = stamped(last_write_progress_);
    s.in_flight = in_flight_.load(std::memory_order_acquire);
    s.writing = writing_.load(std::memory_order_acquire);
    s.responses_started = responses_started_.load(std::memory_order_acquire);
    s.deferred_bodies = deferred_bodies_.load(std::memory_order_acquire);
    return s;
}

void ConnectionActivity::spawn_tunnel_task(const asio::any_io_executor& ex, asio::awaitable<void> work) {
    std::lock_guard lock(tunnels_mutex_);
    // The executor is taken from the first tunnel's call; later calls join the same set and their
    // ex is not used.
    if (!tunnel_tasks_) tunnel_tasks_ = std::make_unique<concurrency::TaskSet>(worker_executor(ex));
    tunnels_tracked_.store(true, std::memory_order_release);
    tunnel_tasks_->spawn(std::move(work));
}

std::size_t ConnectionActivity::tunnel_task_count() const {
    // The flag is set after the set is made and is not cleared again, so past this line the
    // pointer is not null.
    if (!tunnels_tracked_.load(std::memory_order_acquire)) return 0;
    std::lock_guard lock(tunnels_mutex_);
    return tunnel_tasks_->size();
}

asio::awaitable<void> ConnectionActivity::stop_tunnels() {
    concurrency::TaskSet* tasks = nullptr;
    {
        std::lock_guard lock(tunnels_mutex_);
        // The raw pointer may be used after unlocking because the set, once made, is neither
        // replaced nor dropped while the activity lives. Holding the mutex across the co_await
        // would block threads that start a tunnel.
        tasks = tunnel_tasks_.get();
    }
    tasks->abort_all();
    for (;;) {
        auto [ec, end] = co_await tasks->async_join_next(concurrency::awaitable_tuple_guarded);
        // A join without a result means that the set is empty; an error ends the wait as well.
        if (ec || !end) break;
    }
}

asio::awaitable<bool> ConnectionActivity::wait_for_tunnels(std::optional<Instant> deadline) {
    if (!tunnels_tracked_.load(std::memory_order_acquire)) co_return true;
    concurrency::TaskSet* tasks = nullptr;
    {
        std::lock_guard lock(tunnels_mutex_);
        tasks = tunnel_tasks_.get();
    }
    for (;;) {
        // Looked at in each round, so both a deadline that passed between two joins and one that
        // cancelled a join end here. Joining continues until then, as one finished tunnel says
        // nothing of the others.
        if (deadline && Clock::now() >= *deadline) {
            co_await stop_tunnels();
            co_return false;
        }
        if (tasks->empty()) co_return true;
        if (!deadline) {
            auto [ec, end] = co_await tasks->async_join_next(concurrency::awaitable_tuple_guarded);
            if (ec) throw boost::system::system_error(ec);
            continue;
        }
        // One start-guarded wait, cancelled at the deadline (no race of two
        // spawned branches, whose start could not fail soundly).
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        concurrency::DeadlineScope scope(co_await asio::this_coro::executor, *deadline, state.slot());
        auto [ec, end] = co_await tasks->async_join_next(scope.tuple_guarded());
        // A deadline that cancelled the join is found by the check above.
        if (!scope.finish() && ec) throw boost::system::system_error(ec);
    }
}

// ---------------------------------------------------------------------------
// InFlightGuard

InFlightGuard& InFlightGuard::operator=(InFlightGuard&& other) noexcept {
    // Assigning a guard to itself would otherwise release its own hold and count the request out
    // while it still runs.
    if (this != &other) {
        release();
        activity_ = std::move(other.activity_);
        permit_ = std::move(other.permit_);
    }
    return *this;
}

void InFlightGuard::release() noexcept {
    // Moving the pointer out first makes a second release a no-op, and the local reference keeps
    // the activity alive through end_request even if this guard held the last one.
    auto activity = std::move(activity_);
    if (!activity) return;
    permit_.release();
    activity->end_request();
}

// ---------------------------------------------------------------------------
// RequestRegistry

namespace {
// Whether a record still holds its request's lifecycle allocation, even one
// that has ended.
bool holds(const std::weak_ptr<http::RequestLifecycle>& w) noexcept {
    // expired() is true for an empty pointer and for an ended request alike. Ownership order tells
    // them apart: only a pointer without a control block is equivalent to an empty one.
    const std::weak_ptr<http::RequestLifecycle> none;
    return w.owner_before(none) || none.owner_before(w);
}
}  // namespace

void RequestRegistry::register_request(const std::shared_ptr<http::RequestLifecycle>& lifecycle) {
    std::lock_guard lock(mutex_);
    // Pruning first lets the new request reuse an ended one's slot. With A in first_ and B in
    // more_, once A has ended C goes to first_, so the slots do not show the order of arrival.
    prune();
    recorded_.store(true, std::memory_order_release);
    if (!holds(first_)) {
        first_ = lifecycle;
        return;
    }
    if (!more_) more_ = std::make_unique<std::vector<std::weak_ptr<http::RequestLifecycle>>>();
    more_->push_back(lifecycle);
}

// Drops the records of ended requests: a record keeps its request's
// lifecycle allocation alive.
void RequestRegistry::prune() {
    if (first_.expired()) first_.reset();
    if (!more_) return;
    std::erase_if(*more_, [](const auto& w) { return w.expired(); });
    // Keeps the rule that after a prune a non-null more_ has at least one record, which
    // release_ended relies on when it sets recorded_.
    if (more_->empty()) more_.reset();
}

void RequestRegistry::release_ended() {
    if (!recorded_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    prune();
    recorded_.store(holds(first_) || more_, std::memory_order_release);
}

void RequestRegistry::cancel_all(http::CancellationReason reason, std::uint64_t connection_id,
                                 const events::EventEmitter& emitter) {
    // Strong references are gathered under the mutex and used after it, so neither a cancel nor an
    // event, nor the end of a lifecycle whose last reference is here, runs with the registry
    // locked.
    std::vector<std::shared_ptr<http::RequestLifecycle>> live;
    {
        std::lock_guard lock(mutex_);
        if (auto lc = first_.lock()) live.push_back(std::move(lc));
        if (more_)
            for (const auto& w : *more_)
                if (auto lc = w.lock()) live.push_back(std::move(lc));
    }
    for (const auto& lc : live) {
        // A cancel that returns false emits nothing, so a request is reported by the call that
        // cancelled it.
        if (lc->is_cancelled() || !lc->cancel(reason)) continue;
        if (reason == http::CancellationReason::PeerDisconnected) {
            emitter.emit(conn_event(events::Severity::Debug, events::EventKind::RequestLifecyclePeerDisconnect,
                                    "request lifecycle peer disconnect", connection_id));
        } else {
            emitter.emit(conn_event_owned(events::Severity::Debug, events::EventKind::RequestLifecycleRuntimeCancel,
                                          fmt::format("request lifecycle cancelled: {}", http::display(reason)),
                                          connection_id));
        }
    }
}

std::size_t RequestRegistry::size() const {
    std::lock_guard lock(mutex_);
    // Counts records, not live requests: one that has ended stays in the number until the next
    // prune.
    return (holds(first_) ? 1 : 0) + (more_ ? more_->size() : 0);
}

// ---------------------------------------------------------------------------
// ShutdownNotice

void ShutdownNotice::trigger() noexcept {
    std::lock_guard lock(mutex_);
    // The exchange is made under the mutex that on_trigger holds too. Whichever comes first, the
    // wake is posted: here if the hook is already set, there if the flag is. A second trigger
    // posts nothing.
    if (triggered_.exchange(true, std::memory_order_acq_rel)) return;
    post_wake_locked();
}

void ShutdownNotice::on_trigger(const asio::any_io_executor& ex, std::weak_ptr<ConnectionWake> hook) {
    std::lock_guard lock(mutex_);
    reach_.reset();
    reach_.emplace(ex);
    hook_ = std::move(hook);
    if (triggered_.load(std::memory_order_acquire)) post_wake_locked();
}

// The hook goes weakly: a post the reach refuses is dropped on this thread
// with nothing of the connection in it.
void ShutdownNotice::post_wake_locked() noexcept {
    // Triggered before a hook was set: the flag alone remembers it, and on_trigger posts later.
    if (!reach_) return;
    auto wake = [hook = hook_] {
        if (auto target = hook.lock()) target->wake_here();
    };
    try {
        // The room is a member of this notice, so the post carries a strong reference that keeps
        // it in place until the operation is done. Without a shared owner nothing could promise
        // that, and the post allocates instead.
        if (std::shared_ptr<ShutdownNotice> self = weak_from_this().lock()) {
            (void)reach_->post(concurrency::in_room(wake_room_, std::move(self), std::move(wake)));
        } else {
            (void)reach_->post(std::move(wake));
        }
    } catch (...) {
        // Memory ran out past the room (a notice not owned by a shared_ptr,
        // or posted more often than the room holds): the connection finds
        // the notice at its next look, at the latest its runtime's teardown.
    }
}

// ---------------------------------------------------------------------------
// TrackedIo

asio::awaitable<std::pair<error_code, std::size_t>> TrackedIo::read_some(asio::mutable_buffer buf) {
    auto result = co_await inner_->read_some(buf);
    // Bytes that come with an error are not recorded, so a failing stream does not look active.
    if (!result.first) activity_->record_read(result.second);
    co_return result;
}

asio::awaitable<std::pair<error_code, std::size_t>> TrackedIo::send_file(int fd, std::uint64_t offset,
                                                                           std::size_t length) {
    auto result = co_await inner_->send_file(fd, offset, length);
    if (!result.first) activity_->record_write(result.second);
    co_return result;
}

std::pair<error_code, std::size_t> TrackedIo::write_now(const std::vector<asio::const_buffer>& bufs) {
    auto result = inner_->write_now(bufs);
    if (!result.first) activity_->record_write(result.second);
    return result;
}

asio::awaitable<std::pair<error_code, std::size_t>> TrackedIo::write_all(const std::vector<asio::const_buffer>& bufs) {
    // Progress counts per write, not per batch: a large frame to a slow
    // reader is not a stall as long as bytes keep moving.
    co_return co_await inner_->write_all_reporting(bufs, [this](std::size_t n) { activity_->record_write(n); });
}

}  // namespace tarnwick::connection
