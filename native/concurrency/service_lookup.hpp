// ServiceLookup: a context's service of one kind, found through a one-entry
// cache per thread. Asio's registry takes a mutex on every look-up, and a
// handler hand-off looks up two services of the context it will complete on;
// a runtime thread asks for the services of the one context it runs, so the
// cache nearly always holds the answer. Destroying a service of the kind (its
// context going away) makes every thread look up anew: a context made later
// at a freed one's address never gets the freed one's service.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/asio/execution_context.hpp>

namespace tarnwick::concurrency {

template <class Service>
class ServiceLookup {
public:
    // The service of `ctx` (made on first use), for a context that is alive.
    static Service& of(boost::asio::execution_context& ctx) {
        Entry& e = entry_;
        const std::uint64_t generation = generation_.load(std::memory_order_acquire);
        if (e.context == &ctx && e.generation == generation) return *e.service;
        Service& found = boost::asio::use_service<Service>(ctx);
        e = Entry{&ctx, &found, generation};
        return found;
    }

    // Called by the service's destructor: no cached entry is trusted after it.
    static void forget_all() noexcept { generation_.fetch_add(1, std::memory_order_acq_rel); }

private:
    struct Entry {
        boost::asio::execution_context* context = nullptr;
        Service* service = nullptr;
        std::uint64_t generation = 0;
    };
    static inline std::atomic<std::uint64_t> generation_{0};
    static inline thread_local Entry entry_;
};

// A context's service found through ServiceLookup: `Derived::of(ctx)`.
template <class Derived>
class CachedService : public boost::asio::execution_context::service {
public:
    using key_type = Derived;
    static inline boost::asio::execution_context::id id;
    static Derived& of(boost::asio::execution_context& ctx) { return ServiceLookup<Derived>::of(ctx); }

protected:
    explicit CachedService(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}
    ~CachedService() override { ServiceLookup<Derived>::forget_all(); }
};

}  // namespace tarnwick::concurrency
