// A runtime torn down while a connection drains a service call that waits on
// a blocking job: the parked waits are dropped with the context, so every
// accepted socket is closed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "concurrency/runtime.hpp"
#include "core/server.hpp"
#include "core/test_capture_sink.hpp"
#include "http/service.hpp"

namespace tarnwick::core {
namespace {

namespace asio = boost::asio;

struct SlowService final : http::Service {
    concurrency::Runtime* rt;
    std::atomic<bool> entered{false};
    explicit SlowService(concurrency::Runtime* r) : rt(r) {}
    asio::awaitable<http::ServiceResult> call(http::ServiceRequest) override {
        entered = true;
        auto work = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); return 0; };
        co_await rt->blocking_pool().async_run(std::move(work), asio::as_tuple(asio::use_awaitable));
        co_return Err{http::ServiceError::internal("late")};
    }
};

TEST(RuntimeTeardown, ClosesAConnectionWaitingOnAServiceCall) {
    testing::CapturingEmitter out;
    auto rt = std::make_unique<concurrency::Runtime>(2);
    RuntimeConfig cfg;
    auto prepared = ServerBuilder().runtime_config(cfg).bind({asio::ip::make_address_v4("127.0.0.1"), 0})
                        .emitter(out.emitter).build();
    ASSERT_TRUE(prepared);
    auto service = std::make_shared<SlowService>(rt.get());
    auto started = start_with_service(std::move(prepared).value(), rt->executor(), service);
    ASSERT_TRUE(started);
    std::optional<ServerHandle> handle(std::move(started).value());
    ASSERT_TRUE(rt->block_on(handle->wait_for_startup(Duration::from_secs(30))));
    asio::io_context io;
    asio::ip::tcp::socket c(io);
    c.connect(handle->local_addr());
    asio::write(c, asio::buffer(std::string("GET / HTTP/1.1\r\nhost: x\r\n\r\n")));
    while (!service->entered) std::this_thread::yield();
    handle->shutdown();  // the connection now drains its request
    handle.reset();
    rt->shutdown(std::chrono::milliseconds(0));
    rt.reset();
    timeval tv{5, 0};  // a safety net against hangs, not a limit under test
    ::setsockopt(c.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char b[512];
    ssize_t n;
    std::string got;
    while ((n = ::recv(c.native_handle(), b, sizeof b, 0)) > 0) got.append(b, n);
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "still open after the teardown: " << got;
}

}  // namespace
}  // namespace tarnwick::core
