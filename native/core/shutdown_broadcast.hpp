// The shutdown broadcast of a server: a sticky notice. Once sent, every
// receiver, including one made later (a connection accepted just before the
// shutdown subscribes after it), sees it. When the last sender is gone the
// broadcast is closed, which every receiver also reads as a shutdown.
// Receivers never lose the notice by being cancelled: it is a latch.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "concurrency/latch.hpp"

namespace tarnwick::core {

class ShutdownHook;

namespace detail {
struct ShutdownChannel {
    concurrency::Latch notice;  // set by a send or by the last sender going away
    std::atomic<std::uint64_t> senders{0};
    std::mutex hooks_mutex;
    ShutdownHook* hooks = nullptr;  // guarded by hooks_mutex; a list linked through the hooks
    bool hooks_fired = false;       // guarded by hooks_mutex

    // Sets the notice, then fires every hook once.
    void set();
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
    friend class ShutdownHook;
    explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownChannel> ch) : ch_(std::move(ch)) {}
    std::shared_ptr<detail::ShutdownChannel> ch_;
};

// A watch on the broadcast that keeps no parked wait: fire(target) runs once,
// on the thread that sends or closes the broadcast (at once, in the
// constructor, when that already happened), so it must be callable from any
// thread. The hook lives where its owner does (a connection task's frame) and
// is unlinked when it goes away; a fire already under way holds its own
// reference to the target.
class ShutdownHook {
public:
    using Fire = void (*)(const std::shared_ptr<void>& target);

    ShutdownHook(ShutdownReceiver rx, std::shared_ptr<void> target, Fire fire);
    ~ShutdownHook();
    ShutdownHook(const ShutdownHook&) = delete;
    ShutdownHook& operator=(const ShutdownHook&) = delete;

private:
    friend struct detail::ShutdownChannel;
    std::shared_ptr<detail::ShutdownChannel> ch_;
    std::shared_ptr<void> target_;
    Fire fire_;
    ShutdownHook* prev_ = nullptr;  // guarded by the channel's hooks_mutex, like linked_
    ShutdownHook* next_ = nullptr;
    bool linked_ = false;
};

// A new broadcast with one sender and one receiver.
std::pair<ShutdownSender, ShutdownReceiver> shutdown_broadcast();

}  // namespace tarnwick::core
