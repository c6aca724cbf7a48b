// The shutdown broadcast of a server: a sticky notice. Once sent, every
// receiver, including one made later (a connection accepted just before the
// shutdown subscribes after it), sees it. When the last sender is gone the
// broadcast is closed, which every receiver also reads as a shutdown.
// Receivers never lose the notice by being cancelled: it is a latch.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "concurrency/latch.hpp"

namespace tarnwick::core {

namespace detail {
struct ShutdownChannel {
    concurrency::Latch notice;  // set by a send or by the last sender going away
    std::atomic<std::uint64_t> senders{0};
};
}  // namespace detail

class ShutdownReceiver;

class ShutdownSender {
public:
    ShutdownSender(const ShutdownSender& other);
    ShutdownSender& operator=(const ShutdownSender& other);
    ShutdownSender(ShutdownSender&& other) noexcept = default;
    ShutdownSender& operator=(ShutdownSender&& other) noexcept;
    ~ShutdownSender();

    // Sets the notice for every receiver, present and later; harmless when
    // nobody listens, or when it was sent before.
    void send() const;

private:
    friend std::pair<ShutdownSender, ShutdownReceiver> shutdown_broadcast();
    explicit ShutdownSender(std::shared_ptr<detail::ShutdownChannel> ch);
    void drop() noexcept;
    std::shared_ptr<detail::ShutdownChannel> ch_;
};

class ShutdownReceiver {
public:
    // A new receiver of the same broadcast (one per connection task).
    ShutdownReceiver subscribe() const;

    // True once the notice was sent, or the broadcast is closed.
    bool is_ready() const noexcept;

    // Completes once is_ready(). Cancellable; an aborted wait throws
    // operation_aborted and leaves the receiver as it was.
    boost::asio::awaitable<void> wait() const;
    // The same as an operation completing (error_code), for a watch that
    // keeps no coroutine. Cancellable.
    template <class Token>
    auto async_wait(Token&& token) const {
        return ch_->notice.async_wait(std::forward<Token>(token));
    }

private:
    friend std::pair<ShutdownSender, ShutdownReceiver> shutdown_broadcast();
    explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownChannel> ch) : ch_(std::move(ch)) {}
    std::shared_ptr<detail::ShutdownChannel> ch_;
};

// A new broadcast with one sender and one receiver.
std::pair<ShutdownSender, ShutdownReceiver> shutdown_broadcast();

}  // namespace tarnwick::core
