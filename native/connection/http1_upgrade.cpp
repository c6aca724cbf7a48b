// Upgrade: a request that asks for another protocol gets a handle; a
// switching response hands the transport, with the bytes read past the head,
// to the handle's taker as a tunnel.
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "concurrency/latch.hpp"
#include "connection/http1_engine_impl.hpp"
#include "concurrency/start_guard.hpp"

namespace tarnwick::connection {

using engine_detail::UpgradeOffer;

asio::awaitable<std::pair<error_code, std::size_t>> TunnelIo::read_some(asio::mutable_buffer buf) {
    // Bytes read past the head come out before the transport is touched, which keeps the stream in
    // order. A read may be short: with 10 bytes held and room for 4, it returns 4 and keeps 6 for
    // the next call.
    if (!prefix_.empty()) {
        const std::size_t n = std::min(buf.size(), prefix_.size());
        std::memcpy(buf.data(), prefix_.data(), n);
        prefix_ = prefix_.slice(n);
        co_return std::pair{error_code(), n};
    }
    co_return co_await io_->read_some(buf);
}

std::string_view display(UpgradeError e) noexcept {
    switch (e) {
        case UpgradeError::NotSwitched: return "response did not switch protocols";
        case UpgradeError::ConnectionLost: return "connection closed before upgrade";
    }
    return "upgrade failed";
}

// The outcome can be taken once, while `decided` stays true afterwards, so a late fulfil or fail
// still changes nothing.
struct UpgradeHandle::State {
    std::mutex mutex;
    bool decided = false;
    std::optional<Outcome> outcome;
    concurrency::Latch latch;
};

UpgradeHandle::UpgradeHandle() : state_(std::make_shared<State>()) {}

asio::awaitable<UpgradeHandle::Outcome> UpgradeHandle::wait() const {
    // The coroutine's own reference keeps the latch and mutex alive across the wait, even if the
    // handle is destroyed meanwhile.
    auto state = state_;
    auto [ec] = co_await state->latch.async_wait(concurrency::awaitable_tuple_guarded);
    if (ec) throw boost::system::system_error(ec);
    std::lock_guard lock(state->mutex);
    // A second wait passes the set latch but finds the outcome already taken, and reports
    // ConnectionLost.
    if (!state->outcome) co_return Outcome(Err{UpgradeError::ConnectionLost});
    Outcome out = std::move(*state->outcome);
    state->outcome.reset();
    co_return out;
}

bool UpgradeHandle::is_decided() const {
    std::lock_guard lock(state_->mutex);
    return state_->decided;
}

void UpgradeHandle::fulfil(std::unique_ptr<TunnelIo> io) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->decided) return;
        state_->decided = true;
        state_->outcome.emplace(std::move(io));
    }
    // Set after the outcome is stored, so a woken waiter finds it, and outside the lock, so that
    // waiter need not block on the mutex.
    state_->latch.set();
}

void UpgradeHandle::fail(UpgradeError e) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->decided) return;
        state_->decided = true;
        state_->outcome.emplace(Err{e});
    }
    state_->latch.set();
}

void UpgradeOffer::offer_upgrade(Http1Request& req) {
    if (req.upgrade_requested && settings.upgrades) {
        upgrade_.emplace();
        // Both handles share one state: the engine decides through its own, the request's holder
        // waits on the other.
        req.upgrade = *upgrade_;
    }
}

asio::awaitable<void> UpgradeOffer::hand_over_tunnel() {
    // The reader must have finished before `io` is moved away, hence the cancel and the loop
    // below.
    stop_reading();
    io->cancel();
    pump_reads();
    while (!reader_done()) co_await event->wait(std::nullopt);
    // Copied before consume() gives up the buffered bytes, since the tunnel outlives this buffer's
    // use.
    SharedBytes rest = SharedBytes::copy(buffered());
    consume(unread());
    upgrade_->fulfil(std::make_unique<TunnelIo>(std::move(io), std::move(rest)));
    upgrade_.reset();
    hand_over_body();
    drop_body_block();
}

void UpgradeOffer::fail_upgrade(UpgradeError why) {
    // Needs an offer still held: `upgrade_` is dereferenced unchecked and emptied next.
    upgrade_->fail(why);
    upgrade_.reset();
}

}  // namespace tarnwick::connection
