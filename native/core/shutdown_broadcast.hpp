// The shutdown broadcast of a server: one message wakes every receiver that
// existed when it was sent. A receiver made from another one (subscribe())
// sees only what is sent after it was made. When the last sender is gone the
// broadcast is closed, which every receiver, old or new, also reads as a
// shutdown. Receivers never lose a message by being cancelled: readiness is a
// comparison of generations, re-checked on every wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "concurrency/notifier.hpp"

namespace tarnwick::core {

namespace detail {
struct ShutdownChannel {
    concurrency::Notifier notifier;
    std::atomic<std::uint64_t> senders{0};
    std::atomic<bool> closed{false};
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

    // Wakes every receiver; harmless when nobody listens.
    void send() const;

private:
    friend std::pair<ShutdownSender, ShutdownReceiver> shutdown_broadcast();
    explicit ShutdownSender(std::shared_ptr<detail::ShutdownChannel> ch);
    void drop() noexcept;
    std::shared_ptr<detail::ShutdownChannel> ch_;
};

class ShutdownReceiver {
public:
    // A new receiver of the same broadcast that sees only later messages.
    ShutdownReceiver subscribe() const;

    // True once a message arrived after this receiver was made, or the
    // broadcast is closed.
    bool is_ready() const noexcept;

    // Completes once is_ready(). Cancellable; an aborted wait throws
    // operation_aborted and leaves the receiver as it was.
    boost::asio::awaitable<void> wait() const;

private:
    friend std::pair<ShutdownSender, ShutdownReceiver> shutdown_broadcast();
    ShutdownReceiver(std::shared_ptr<detail::ShutdownChannel> ch, std::uint64_t seen) : ch_(std::move(ch)), seen_(seen) {}
    std::shared_ptr<detail::ShutdownChannel> ch_;
    std::uint64_t seen_ = 0;
};

// A new broadcast with one sender and one receiver.
std::pair<ShutdownSender, ShutdownReceiver> shutdown_broadcast();

}  // namespace tarnwick::core
