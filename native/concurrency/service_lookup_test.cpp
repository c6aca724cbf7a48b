#include "concurrency/service_lookup.hpp"

#include "concurrency/context_inbox.hpp"
#include "concurrency/context_services.hpp"
#include "concurrency/waiter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <new>
#include <thread>

namespace tarnwick::concurrency {
namespace {

namespace asio = boost::asio;

// Every service kind looked up through the cache on a hand-off's or a
// connection's path.
template <class Service>
class ServiceLookupTest : public ::testing::Test {};
using CachedServices = ::testing::Types<ContextInbox, detail::ParkedWaiters, ContextServices>;
TYPED_TEST_SUITE(ServiceLookupTest, CachedServices);

TYPED_TEST(ServiceLookupTest, EachContextGetsItsOwnServiceOnEveryThread) {
    asio::io_context a, b;
    TypeParam& in_a = ServiceLookup<TypeParam>::of(a);
    TypeParam& in_b = ServiceLookup<TypeParam>::of(b);
    EXPECT_EQ(&in_a, &asio::use_service<TypeParam>(a));
    EXPECT_EQ(&in_b, &asio::use_service<TypeParam>(b));
    EXPECT_NE(&in_a, &in_b);
    // Asked again, in turns and from another thread.
    EXPECT_EQ(&ServiceLookup<TypeParam>::of(a), &in_a);
    EXPECT_EQ(&ServiceLookup<TypeParam>::of(b), &in_b);
    TypeParam* other_thread = nullptr;
    std::thread([&] { other_thread = &ServiceLookup<TypeParam>::of(a); }).join();
    EXPECT_EQ(other_thread, &in_a);
}

// A context made where a destroyed one lived is a new context: the service
// cached for the old one (freed with it) must not be handed out for it.
TYPED_TEST(ServiceLookupTest, AContextMadeAtAFreedOnesAddressGetsItsOwnService) {
    alignas(asio::io_context) unsigned char room[sizeof(asio::io_context)];
    auto* first = new (room) asio::io_context;
    (void)ServiceLookup<TypeParam>::of(*first);
    first->~io_context();

    auto* second = new (room) asio::io_context;
    ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
    TypeParam& found = ServiceLookup<TypeParam>::of(*second);
    // Made by this look-up, not taken from the cache.
    EXPECT_TRUE(asio::has_service<TypeParam>(*second));
    EXPECT_EQ(&found, &asio::use_service<TypeParam>(*second));
    second->~io_context();
}

}  // namespace
}  // namespace tarnwick::concurrency
