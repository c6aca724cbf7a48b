// ContextInbox: completions that other threads hand to an io_context, linked
// into a lock-free list instead of each being posted. The first completion of
// a batch posts one drain into the context (its scheduler's lock and, when
// the context's thread sleeps in the reactor, one wake-up); the ones that
// follow while that drain is pending only link themselves. The drain runs
// them in the order they came. A thread that finishes work for many waits
// (a Python thread running handler calls) then neither takes the context's
// scheduler lock per result nor stalls its thread while it holds that lock.
//
// Completions still linked when the context shuts down are discarded (their
// handlers destroyed unrun), as the context drops its own pending handlers.
#pragma once

#include <atomic>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include "concurrency/post_room.hpp"
#include "concurrency/service_lookup.hpp"

namespace tarnwick::concurrency {

namespace asio = boost::asio;

class ContextInbox final : public asio::execution_context::service {
public:
    // One completion; it owns itself from push() until deliver() or discard().
    class Item {
    public:
        // Runs the completion on the context's thread.
        virtual void deliver() = 0;
        // Releases it unrun: the context is going away.
        virtual void discard() = 0;

    protected:
        ~Item() = default;

    private:
        friend class ContextInbox;
        Item* next_ = nullptr;
    };

    using key_type = ContextInbox;
    static inline asio::execution_context::id id;
    explicit ContextInbox(asio::execution_context& ctx);
    ~ContextInbox() override;

    // The inbox of `ctx` (made on first use).
    static ContextInbox& of(asio::io_context& ctx) { return ServiceLookup<ContextInbox>::of(ctx); }
    // The inbox of the context whose own executor `ex` is; null for any other
    // executor (a strand: its handlers must go through it).
    template <class Executor>
    static ContextInbox* for_executor(const Executor& ex) {
        if constexpr (std::is_same_v<Executor, asio::io_context::executor_type>) {
            return &of(ex.context());
        } else if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
            const auto* io = ex.template target<asio::io_context::executor_type>();
            return io ? &of(io->context()) : nullptr;
        } else {
            return nullptr;
        }
    }

    // From any thread: `item` runs on the context's thread, after the items
    // pushed before it.
    void push(Item& item);

private:
    void shutdown() override;
    // On the context's thread: runs everything linked so far.
    void drain();
    static void discard_all(Item* newest);

    asio::io_context& ctx_;
    // Newest first; null while nothing waits (and no drain is pending).
    std::atomic<Item*> head_{nullptr};
    // The pending drain's operation: a push from a thread with no memory
    // left still posts it (an item linked with no drain posted would leave
    // every later one waiting for good).
    ReusedPostRoom<128> drain_room_;
};

}  // namespace tarnwick::concurrency
