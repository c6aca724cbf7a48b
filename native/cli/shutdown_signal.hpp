// Turning an interrupt, termination or hang-up signal into one shutdown
// request for the command-line server.
//
// The signal channel holds one message without content. Its receiver reads
// once: a notice when exactly one message was sent, "lagged" when more were
// sent than it holds, "closed" when the sender went away without sending.
// Everything here runs on the command line's single-threaded runtime.
#pragma once

#include <csignal>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "concurrency/notifier.hpp"

namespace tarnwick::cli::shutdown {

namespace asio = boost::asio;

enum class Receipt : std::uint8_t { Notice, Lagged, Closed };

namespace detail {
struct ChannelState {
    int sent = 0;
    bool sender_gone = false;
    concurrency::Notifier changed;
};
}  // namespace detail

class SignalSender {
public:
    explicit SignalSender(std::shared_ptr<detail::ChannelState> state) noexcept : state_(std::move(state)) {}
    SignalSender(SignalSender&&) noexcept = default;
    SignalSender& operator=(SignalSender&&) = delete;
    SignalSender(const SignalSender&) = delete;
    ~SignalSender();  // closes the channel

    void send();

private:
    std::shared_ptr<detail::ChannelState> state_;
};

class SignalReceiver {
public:
    explicit SignalReceiver(std::shared_ptr<detail::ChannelState> state) noexcept : state_(std::move(state)) {}
    // Waits until something was sent or the sender is gone.
    asio::awaitable<Receipt> recv();

private:
    std::shared_ptr<detail::ChannelState> state_;
};

std::pair<SignalSender, SignalReceiver> signal_channel();

// The signals that stop the server, in the order they are registered.
struct StopSignals {
    int interrupt = SIGINT;
    int terminate = SIGTERM;
    int hangup = SIGHUP;
};

// Registers the three signals on `listeners`, waits for the first delivery
// and sends one message. A signal that cannot be registered sends a message
// first (the receiver then reports the failure) and ends the wait at once.
// Aborted (cancelled) while waiting, it sends nothing.
//
// The caller owns `listeners` and keeps it until its run ends: while it
// lives, a later signal is absorbed instead of taking its default action.
asio::awaitable<void> shutdown_signal(SignalSender tx, std::shared_ptr<asio::signal_set> listeners,
                                      StopSignals signals = {});

// Saves how the process handles the three signals and puts that back when
// it goes out of scope (the signal facility leaves the default action
// behind when its last listener goes).
class SignalDispositionGuard {
public:
    explicit SignalDispositionGuard(StopSignals signals = {}) noexcept;
    ~SignalDispositionGuard();
    SignalDispositionGuard(const SignalDispositionGuard&) = delete;
    SignalDispositionGuard& operator=(const SignalDispositionGuard&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// A run's listeners for the stop signals, and how the process handled those
// signals before the run. release() drops every registration and puts the
// earlier handling back at once: the signal facility leaves the default
// action (which ends the process) behind when the last registration of a
// signal goes, and a Ctrl-C during the runtime's teardown must not meet it.
// Released (or destroyed) before the runtime whose executor it was made on.
class StopListeners {
public:
    explicit StopListeners(const asio::any_io_executor& ex, StopSignals signals = {});
    ~StopListeners() { release(); }
    StopListeners(const StopListeners&) = delete;
    StopListeners& operator=(const StopListeners&) = delete;

    // The set the signal task registers on; it may hold it after release().
    const std::shared_ptr<asio::signal_set>& set() const noexcept { return set_; }
    void release() noexcept;

private:
    std::optional<SignalDispositionGuard> earlier_;
    std::shared_ptr<asio::signal_set> set_;
};

}  // namespace tarnwick::cli::shutdown
