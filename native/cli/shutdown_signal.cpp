/*
 * Turns the first stop signal into a message on a small channel and restores the process's signal
 * handling after a run. shutdown_signal() registers the signals and sends through SignalSender;
 * recv() reads the state both ends share and maps it to a Receipt. That state has no lock, so both
 * ends must run on one thread.
 */
#include "cli/shutdown_signal.hpp"
#include "concurrency/start_guard.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::cli::shutdown {

// A moved-from sender holds no state, so only the last owner closes the channel.
SignalSender::~SignalSender() {
    if (!state_) return;
    state_->sender_gone = true;
    state_->changed.notify_all();
}

void SignalSender::send() {
    ++state_->sent;
    state_->changed.notify_all();
}

asio::awaitable<Receipt> SignalReceiver::recv() {
    for (;;) {
        // Read before the state, so that the wait below can tell whether anything changed since.
        const std::uint64_t seen = state_->changed.generation();
        if (state_->sent == 1) co_return Receipt::Notice;
        if (state_->sent > 1) co_return Receipt::Lagged;
        // Checked after the counts: a message sent just before the sender went away is still
        // reported as a message.
        if (state_->sender_gone) co_return Receipt::Closed;
        co_await state_->changed.async_wait_changed(seen, concurrency::awaitable_tuple_guarded);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return Receipt::Closed;
    }
}

std::pair<SignalSender, SignalReceiver> signal_channel() {
    auto state = std::make_shared<detail::ChannelState>();
    return {SignalSender(state), SignalReceiver(state)};
}

asio::awaitable<void> shutdown_signal(SignalSender tx, std::shared_ptr<asio::signal_set> listeners,
                                      StopSignals signals) {
    boost::system::error_code ec;
    for (int sig : {signals.interrupt, signals.terminate, signals.hangup}) {
        listeners->add(sig, ec);
        if (ec) {
            // Reports itself (two messages read as a failure), then ends the wait like a delivery.
            tx.send();
            tx.send();
            co_return;
        }
    }
    auto [wait_ec, number] = co_await listeners->async_wait(concurrency::awaitable_tuple_guarded);
    (void)number;
    // Returning destroys tx unsent, so the receiver sees Closed.
    if (wait_ec == asio::error::operation_aborted) co_return;
    tx.send();
}

struct SignalDispositionGuard::Saved {
    std::array<int, 3> numbers{};
    std::array<struct sigaction, 3> actions{};
    // False where the query failed, for example for signal number -1; the destructor then leaves
    // that signal alone.
    std::array<bool, 3> valid{};
};

// The constructor is noexcept, so a failed allocation yields a guard that does nothing.
SignalDispositionGuard::SignalDispositionGuard(StopSignals signals) noexcept : saved_(new (std::nothrow) Saved) {
    if (!saved_) return;
    saved_->numbers = {signals.interrupt, signals.terminate, signals.hangup};
    for (std::size_t i = 0; i < 3; ++i)
        saved_->valid[i] = ::sigaction(saved_->numbers[i], nullptr, &saved_->actions[i]) == 0;
}

SignalDispositionGuard::~SignalDispositionGuard() {
    if (!saved_) return;
    for (std::size_t i = 0; i < 3; ++i)
        if (saved_->valid[i]) ::sigaction(saved_->numbers[i], &saved_->actions[i], nullptr);
}

StopListeners::StopListeners(const asio::any_io_executor& ex, StopSignals signals)
    : earlier_(std::in_place, signals), set_(std::make_shared<asio::signal_set>(ex)) {}

void StopListeners::release() noexcept {
    // Makes a second call harmless, such as the destructor's after an explicit release.
    if (!set_) return;
    boost::system::error_code ignored;
    // Clears the shared set itself, since the signal task may still hold a reference to it.
    set_->clear(ignored);
    set_.reset();
    earlier_.reset();  // right after the registrations went, before anything else runs
}

}  // namespace tarnwick::cli::shutdown
