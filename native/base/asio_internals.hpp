// The parts of Asio's implementation (boost::asio::detail, which carries no
// compatibility promise) that the code builds on where the public interface
// cost measured speed; nothing outside this header and base/asio_impl.cpp
// names boost::asio::detail. Checked against Boost 1.81.0 and 1.85.0 (the
// C++ suite builds and runs against both). It relies on exactly these:
//   - io_context's implementation is detail::scheduler, a service of its
//     context (has_service/use_service), with work_started(),
//     work_finished(), post_deferred_completion(op) and
//     post_immediate_completion(op, is_continuation) (counts the op's work
//     itself).
//   - detail::scheduler_operation: constructed with its completion function
//     void(void* owner, scheduler_operation*, const error_code&, size_t);
//     complete(owner, ec, n) runs it (owner not null), destroy() calls it
//     with a null owner to drop it unrun.
//   - the reactor is detail::epoll_reactor, a service of its context, with
//     start_op(reactor::read_op, descriptor, per_descriptor_data&, op,
//     is_continuation, allow_speculative) and post_immediate_completion(op,
//     is_continuation); a socket's cancel() and close() complete every
//     operation started on its descriptor with operation_aborted.
//   - detail::reactor_op: constructed with an error_code, its perform and
//     its completion functions; its members ec_, bytes_transferred_ and
//     cancellation_key_; perform returns not_done, done or
//     done_and_exhausted (the reactor waits for the next readiness before it
//     tries another read on the descriptor).
//   - detail::socket_ops: non_blocking_recv1, set_internal_non_blocking and
//     the state flag non_blocking.
//   - basic_socket's protected member impl_ (reached from a derived class),
//     whose implementation has socket_, state_ and reactor_data_.
//   - detail::awaitable_thread_has_context_switched: co_await of it in a
//     coroutine gives a bool& to its awaitable thread's flag; co_spawn posts
//     the completion of a coroutine that ended with the flag unset (one that
//     never suspended), and dispatches it in place when it is set.
//   - detail::recycling_allocator<T, Purpose> takes from (and gives back
//     to) the running thread's cache of freed blocks for Purpose, which
//     keeps a freed block that fits a later request; a dispatch or a post
//     through any_io_executor wraps its function in a block of
//     thread_info_base::executor_function_tag, and one to another context
//     queues it in an operation of thread_info_base::default_tag.
//   - every allocation through those caches (thread_info_base::allocate
//     and deallocate, coroutine frames included) uses the thread_info_base
//     that thread_context::top_of_thread_call_stack() returns: the value of
//     the top entry of call_stack<thread_context, thread_info_base>, which
//     call_stack<...>::context(key, value) pushes for its life; the
//     scheduler finds its own thread's state with contains(this), by key. A
//     thread_info_base can be made on its own (empty caches) and frees what
//     its caches hold when destroyed.
//   - base/asio_impl.cpp renames the reactor's one call of ::epoll_wait (in
//     detail/impl/epoll_reactor.ipp, compiled there) with a macro; should
//     Asio stop calling it, the bounded function goes unused and the build
//     warns (an error in CI builds).
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/detail/call_stack.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/recycling_allocator.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tarnwick::asio_internals {

using Scheduler = boost::asio::detail::scheduler;
using SchedulerOperation = boost::asio::detail::scheduler_operation;
using Reactor = boost::asio::detail::reactor;
using ReactorOp = boost::asio::detail::reactor_op;
using Operation = boost::asio::detail::operation;
namespace socket_ops = boost::asio::detail::socket_ops;

// `(co_await asio_internals::SpawnCompletion{}) = true` in a spawned
// coroutine, as it ends: its spawn completes in place, not through a post,
// even when it never suspended. A post needs memory, and co_spawn has no way
// to fail it: the coroutine is then unwound through another post, and when
// that fails too the process ends.
using SpawnCompletion = boost::asio::detail::awaitable_thread_has_context_switched;

// Makes sure the running thread's caches of freed blocks for executor
// functions and for the operations that queue them each hold one of at
// least `size` bytes, so that the next such allocations on the thread (no
// larger) need nothing of the heap: a spawn dispatches its coroutine's start
// through them, and a start that cannot be allocated there ends the
// process. False when no block could be had (memory is out). Off a thread
// that runs a context it only tells that the heap had the blocks.
inline bool stock_dispatch_blocks(std::size_t size) noexcept {
    using boost::asio::detail::recycling_allocator;
    using boost::asio::detail::thread_info_base;
    recycling_allocator<unsigned char, thread_info_base::executor_function_tag> functions;
    recycling_allocator<unsigned char, thread_info_base::default_tag> operations;
    try {
        unsigned char* function = functions.allocate(size);
        unsigned char* operation = nullptr;
        try {
            operation = operations.allocate(size);
        } catch (const std::bad_alloc&) {
            functions.deallocate(function, size);
            return false;
        }
        operations.deallocate(operation, size);
        functions.deallocate(function, size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// While one lives, what the running thread allocates through Asio's caches
// of freed blocks (coroutine frames, operations, executor functions,
// cancellation handlers) comes from the heap at its own size, and what it
// frees meanwhile goes back to the heap. For what a connection keeps for as
// long as it lives (its tasks' frames): the thread's cache hands out the
// first block that is large enough, however much larger (a finished
// request's frame), and the connection would keep that. It puts an empty
// cache of its own on top of the thread's stack of contexts, under no
// context's key: the scheduler finds its own thread's state by its key, so
// only the caches change. Large (a cache's slots): make it on a thread's
// stack, never in a coroutine frame (with_heap_blocks), and wait for
// nothing while it lives.
class HeapBlocksScope {
public:
    HeapBlocksScope() : context_(nullptr, cache_) {}
    HeapBlocksScope(const HeapBlocksScope&) = delete;
    HeapBlocksScope& operator=(const HeapBlocksScope&) = delete;

private:
    using Cache = boost::asio::detail::thread_info_base;
    Cache cache_;
    boost::asio::detail::call_stack<boost::asio::detail::thread_context, Cache>::context context_;
};

// make() under a HeapBlocksScope, which lives on this function's stack.
template <class Make>
decltype(auto) with_heap_blocks(Make&& make) {
    const HeapBlocksScope scope;
    return std::forward<Make>(make)();
}

// A block held from a spawn to its task's end, for the one allocation that
// delivers the end: its dispatch through the polymorphic executor wraps the
// completion in an executor function, even when it runs it in place. Taken
// where the spawn can still fail its caller (throws std::bad_alloc), and
// handed to the running thread's cache of such blocks just before the end.
class EndBlock {
public:
    explicit EndBlock(std::size_t size) : size_(size), block_(Functions().allocate(size)) {}
    EndBlock(EndBlock&& other) noexcept
        : size_(other.size_), block_(std::exchange(other.block_, nullptr)) {}
    EndBlock& operator=(EndBlock&&) = delete;
    ~EndBlock() { release(); }

    // Into the cache, where the next executor function of at most `size`
    // bytes finds it: a slot is freed first (a block taken out of it, or
    // one too small let go as the cache looks for a fitting one), so the
    // block is kept, not freed.
    void give_to_cache() noexcept {
        if (!block_) return;
        Functions functions;
        unsigned char* other = nullptr;
        try {
            other = functions.allocate(size_);
        } catch (const std::bad_alloc&) {
        }
        release();
        if (other) functions.deallocate(other, size_);
    }

private:
    using Functions =
        boost::asio::detail::recycling_allocator<unsigned char, boost::asio::detail::thread_info_base::executor_function_tag>;
    void release() noexcept {
        if (unsigned char* b = std::exchange(block_, nullptr)) Functions().deallocate(b, size_);
    }
    std::size_t size_;
    unsigned char* block_;
};

// What the list above assumes of the platform's choice of implementation.
static_assert(std::is_same_v<boost::asio::detail::io_context_impl, Scheduler>, "io_context runs on Asio's scheduler");
static_assert(std::is_same_v<Reactor, boost::asio::detail::epoll_reactor>, "the reactor is epoll's");
static_assert(std::is_same_v<Operation, SchedulerOperation>, "a reactor's operation is a scheduler's");

// The descriptor and reactor state of a TCP socket, which Asio keeps to its
// derived classes.
struct TcpSocketAccess : boost::asio::ip::tcp::socket {
    static auto& implementation(boost::asio::ip::tcp::socket& s) {
        return (s.*(&TcpSocketAccess::impl_)).get_implementation();
    }
};

}  // namespace tarnwick::asio_internals
