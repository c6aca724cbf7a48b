/*
 * Carries one sticky shutdown notice from counted senders to receivers and hooks through a shared
 * channel. A send, or the sender count falling from one to zero, sets the latch that waiters watch
 * and then empties the hook list. Hooks join and leave that list under the channel's mutex, and
 * one built after the drain began fires from its own constructor instead.
 */
#include "core/shutdown_broadcast.hpp"
#include "concurrency/start_guard.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::core {

ShutdownSender::ShutdownSender(std::shared_ptr<detail::ShutdownChannel> ch) : ch_(std::move(ch)) {
    if (ch_) ch_->senders.fetch_add(1, std::memory_order_acq_rel);
}

ShutdownSender::ShutdownSender(const ShutdownSender& other) : ShutdownSender(other.ch_) {}

ShutdownSender& ShutdownSender::operator=(const ShutdownSender& other) {
    // The temporary is counted before the old channel is dropped, so when both sides share a
    // channel its count cannot touch zero on the way and close it.
    if (this != &other) *this = ShutdownSender(other);
    return *this;
}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
    if (this != &other) {
        drop();
        ch_ = std::move(other.ch_);
    }
    return *this;
}

ShutdownSender::~ShutdownSender() { drop(); }

void ShutdownSender::drop() noexcept {
    auto ch = std::move(ch_);
    if (!ch) return;
    // fetch_sub returns the count before the subtraction: with two senders the first drop sees 2
    // and does nothing, the second sees 1 and closes.
    if (ch->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) ch->set();
}

void ShutdownSender::send() const {
    if (ch_) ch_->set();
}

namespace detail {

void ShutdownChannel::set() {
    notice.set();
    // One hook at a time, each fired outside the lock: a fire may run code
    // that drops another hook, and nothing is allocated for a long list.
    for (;;) {
        std::shared_ptr<void> target;
        ShutdownHook::Fire fire = nullptr;
        {
            std::lock_guard lock(hooks_mutex);
            // Set under the lock the hook constructor takes, so a new hook is either in the list
            // to be drained or sees the flag and fires itself.
            hooks_fired = true;
            ShutdownHook* h = hooks;
            if (h == nullptr) return;
            hooks = h->next_;
            if (hooks != nullptr) hooks->prev_ = nullptr;
            h->prev_ = h->next_ = nullptr;
            h->linked_ = false;
            target = h->target_;
            fire = h->fire_;
        }
        fire(target);
    }
}

}  // namespace detail

ShutdownHook::ShutdownHook(ShutdownReceiver rx, std::shared_ptr<void> target, Fire fire)
    : ch_(std::move(rx.ch_)), target_(std::move(target)), fire_(fire) {
    {
        std::lock_guard lock(ch_->hooks_mutex);
        if (!ch_->hooks_fired) {
            next_ = ch_->hooks;
            if (next_ != nullptr) next_->prev_ = this;
            ch_->hooks = this;
            linked_ = true;
            return;
        }
    }
    fire_(target_);
}

ShutdownHook::~ShutdownHook() {
    std::lock_guard lock(ch_->hooks_mutex);
    // set() has already unlinked a fired hook.
    if (!linked_) return;
    if (prev_ != nullptr) prev_->next_ = next_;
    else ch_->hooks = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
}

ShutdownReceiver ShutdownReceiver::subscribe() const { return ShutdownReceiver(ch_); }

bool ShutdownReceiver::is_ready() const noexcept { return ch_->notice.is_set(); }

namespace {

// Owns the channel, so the wait may outlive the receiver that started it.
boost::asio::awaitable<void> wait_on(std::shared_ptr<detail::ShutdownChannel> ch) {
    co_await ch->notice.async_wait(concurrency::awaitable_guarded);
}

}  // namespace

boost::asio::awaitable<void> ShutdownReceiver::wait() const { return wait_on(ch_); }

std::pair<ShutdownSender, ShutdownReceiver> shutdown_broadcast() {
    auto ch = std::make_shared<detail::ShutdownChannel>();
    ShutdownReceiver rx(ch);
    return {ShutdownSender(ch), std::move(rx)};
}

}  // namespace tarnwick::core
