// ContextServices: the Asio services of a context that every connection
// asks for (its scheduler, when it has one, and its reactor), found once per
// context and then through ServiceLookup's cache. Asio's registry takes a
// mutex and compares type names on every look-up, and a connection's set-up
// made several of them. Both are Asio internals (base/asio_internals.hpp).
#pragma once

#include <atomic>

#include <boost/asio/execution_context.hpp>

#include "base/asio_internals.hpp"
#include "concurrency/service_lookup.hpp"

namespace tarnwick::concurrency {

namespace asio = boost::asio;

class ContextServices final : public asio::execution_context::service {
public:
    using key_type = ContextServices;
    static inline asio::execution_context::id id;
    explicit ContextServices(asio::execution_context& ctx);
    ~ContextServices() override { ServiceLookup<ContextServices>::forget_all(); }

    // The services of `ctx` (made on first use).
    static ContextServices& of(asio::execution_context& ctx) { return ServiceLookup<ContextServices>::of(ctx); }

    // The context's scheduler; null for a context without one.
    asio_internals::Scheduler* scheduler() const noexcept { return scheduler_; }
    // The context's reactor, made on first use as the context's sockets make it.
    asio_internals::Reactor& reactor() {
        asio_internals::Reactor* r = reactor_.load(std::memory_order_acquire);
        if (!r) {
            r = &asio::use_service<asio_internals::Reactor>(context());
            reactor_.store(r, std::memory_order_release);
        }
        return *r;
    }

private:
    void shutdown() override {}

    asio_internals::Scheduler* scheduler_ = nullptr;
    std::atomic<asio_internals::Reactor*> reactor_{nullptr};
};

inline ContextServices::ContextServices(asio::execution_context& ctx) : service(ctx) {
    if (asio::has_service<asio_internals::Scheduler>(ctx))
        scheduler_ = &asio::use_service<asio_internals::Scheduler>(ctx);
}

}  // namespace tarnwick::concurrency
