// What wakes the accept loop: a listener turning readable (or failing), the
// shutdown, or a connection task waiting to be reaped. Each source keeps one
// callback wait armed on the loop's executor; when it fires it is noted, and
// a loop waiting for it resumes in place. Racing the four waits instead would
// start and unwind a coroutine per source at every wake-up, and the loop would
// wait a further turn of the event loop for the losers' cancellations before
// it could take a newcomer.
//
// The loop's own waits (the wake-up itself, a back-off, a turn of the event
// loop) keep their state in memory the wake sets aside, so that the loop can
// still wait, and back off, when the heap has nothing left. The wake also
// holds the loop's reserve of memory.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "base/duration.hpp"
#include "concurrency/handler_reserve.hpp"
#include "concurrency/task_set.hpp"
#include "core/shutdown_broadcast.hpp"

namespace tarnwick::core::accept {

class AcceptWake {
public:
    using error_code = boost::system::error_code;
    enum Source : unsigned {
        TcpReadable = 1U << 0U,
        UnixReadable = 1U << 1U,
        Shutdown = 1U << 2U,
        TaskEnded = 1U << 3U,
        BackoffOver = 1U << 4U,
        TurnTaken = 1U << 5U,
    };

    // Memory the loop holds in reserve and lets go of when memory runs out,
    // so that its report and its back-off can still be had: without it, a
    // loop on a server's only thread could fail at every step. Below
    // the C library's threshold for a mapping of its own, so that what is
    // let go of stays in the heap for the loop's next allocations. Not
    // measured.
    static constexpr std::size_t kMemoryReserve = 64 * 1024;

    // `ex` is the loop's own executor: every callback runs there.
    explicit AcceptWake(boost::asio::any_io_executor ex);
    // Cancels the waits still armed; their late completions touch nothing
    // of the loop's. Throws nothing, out of memory too.
    ~AcceptWake();
    AcceptWake(const AcceptWake&) = delete;
    AcceptWake& operator=(const AcceptWake&) = delete;

    // Each arms one wait of its source; a source that fired is armed again
    // once the loop has dealt with it. A source whose wait is armed already
    // is left as it is, so that the loop can arm every source again after
    // memory ran out part-way through dealing with them.
    void arm_listener(boost::asio::ip::tcp::acceptor& a);
    void arm_listener(boost::asio::local::stream_protocol::acceptor& a);
    void arm_shutdown(const ShutdownReceiver& rx);
    void arm_task_ended(concurrency::TaskSet& tasks);

    // The sources of `mask` that fired since they were last taken, cleared.
    unsigned take(unsigned mask = ~0U) noexcept;
    // True when a source of `mask` fired and was not taken.
    bool fired(unsigned mask = ~0U) const noexcept;
    // The error a listener's readiness wait ended with, when its source fired.
    error_code listener_error(Source listener) const noexcept;

    // Waits until `d` has passed or the shutdown fires, whichever is first;
    // true when the shutdown did. Every source but the back-off's own stays
    // noted for the loop, the shutdown too. A back-off of no time is a turn
    // of the event loop. A cancelled wait throws operation_aborted.
    boost::asio::awaitable<bool> back_off(Duration d);

    // Lets what is queued on the loop's executor run first: a turn of the
    // event loop, as a post would give. On a context's own executor the turn
    // and its wait need nothing of the heap; on another (a strand) memory
    // too short to post leaves no turn to wait for.
    boost::asio::awaitable<void> yield();

    // The loop's reserve (kMemoryReserve) is taken as the wake is made; when
    // that fails, it is not held from the start.
    //
    // Lets go of the reserve: memory ran out, and what it held goes back to
    // the heap for the loop's next steps.
    void let_go_of_reserve() noexcept;
    // Takes the reserve again unless it is held; true when it is held.
    bool take_reserve() noexcept;

    // A back-off for a loop that cannot even make a coroutine frame: arms a
    // wait of `d` in the set-aside memory, at whose end BackoffOver fires;
    // when not even that can be had, a turn of the event loop, at whose end
    // TurnTaken fires. The loop then waits for either with a wait it made
    // earlier (async_wait's start needs nothing of the heap). False when
    // neither could be armed.
    bool arm_backoff_in_place(Duration d) noexcept;

    // Completes (error_code) once a source of `wanted` has fired and not
    // been taken: at the next turn of the event loop when one has (in place
    // where not even a turn can be had), so a loop that has nothing
    // to do looks with fired() first. Cancellable: a cancelled wait
    // completes with operation_aborted. Its start needs nothing of the heap:
    // the parked handler takes a slot of the reserve, and when memory is too
    // short to hook the wait onto its cancellation slot, it waits unhooked
    // and a back-off of no time wakes it, so that its next wait hooks again.
    template <class Token>
    auto async_wait(Token&& token, unsigned wanted = ~0U) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [this, wanted](auto handler) {
                const boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
                park(boost::asio::bind_allocator(
                         concurrency::ReserveAllocator<void>(reserve()),
                         boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), std::move(handler))),
                     slot, wanted);
            },
            token);
    }

private:
    struct State;
    const std::shared_ptr<concurrency::HandlerReserve>& reserve() const noexcept;
    void park(boost::asio::any_completion_handler<void(error_code)> handler, boost::asio::cancellation_slot slot,
              unsigned wanted);

    std::shared_ptr<State> state_;
    boost::asio::ip::tcp::acceptor* tcp_ = nullptr;
    boost::asio::local::stream_protocol::acceptor* unix_ = nullptr;
};

}  // namespace tarnwick::core::accept
