#include "core/shutdown_broadcast.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::core {

ShutdownSender::ShutdownSender(std::shared_ptr<detail::ShutdownChannel> ch) : ch_(std::move(ch)) {
    if (ch_) ch_->senders.fetch_add(1, std::memory_order_acq_rel);
}

ShutdownSender::ShutdownSender(const ShutdownSender& other) : ShutdownSender(other.ch_) {}

ShutdownSender& ShutdownSender::operator=(const ShutdownSender& other) {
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
    if (ch->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        ch->closed.store(true, std::memory_order_release);
        ch->notifier.notify_all();
    }
}

void ShutdownSender::send() const {
    if (ch_) ch_->notifier.notify_all();
}

ShutdownReceiver ShutdownReceiver::subscribe() const { return ShutdownReceiver(ch_, ch_->notifier.generation()); }

bool ShutdownReceiver::is_ready() const noexcept {
    return ch_->closed.load(std::memory_order_acquire) || ch_->notifier.generation() != seen_;
}

namespace {

// Owns the channel, so the wait may outlive the receiver that started it.
boost::asio::awaitable<void> wait_on(std::shared_ptr<detail::ShutdownChannel> ch, std::uint64_t seen) {
    if (ch->closed.load(std::memory_order_acquire)) co_return;
    co_await ch->notifier.async_wait_changed(seen, boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<void> ShutdownReceiver::wait() const { return wait_on(ch_, seen_); }

std::pair<ShutdownSender, ShutdownReceiver> shutdown_broadcast() {
    auto ch = std::make_shared<detail::ShutdownChannel>();
    ShutdownReceiver rx(ch, ch->notifier.generation());
    return {ShutdownSender(ch), std::move(rx)};
}

}  // namespace tarnwick::core
