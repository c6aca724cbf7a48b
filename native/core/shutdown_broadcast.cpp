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
    if (ch->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) ch->notice.set();
}

void ShutdownSender::send() const {
    if (ch_) ch_->notice.set();
}

ShutdownReceiver ShutdownReceiver::subscribe() const { return ShutdownReceiver(ch_); }

bool ShutdownReceiver::is_ready() const noexcept { return ch_->notice.is_set(); }

namespace {

// Owns the channel, so the wait may outlive the receiver that started it.
boost::asio::awaitable<void> wait_on(std::shared_ptr<detail::ShutdownChannel> ch) {
    co_await ch->notice.async_wait(boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<void> ShutdownReceiver::wait() const { return wait_on(ch_); }

std::pair<ShutdownSender, ShutdownReceiver> shutdown_broadcast() {
    auto ch = std::make_shared<detail::ShutdownChannel>();
    ShutdownReceiver rx(ch);
    return {ShutdownSender(ch), std::move(rx)};
}

}  // namespace tarnwick::core
