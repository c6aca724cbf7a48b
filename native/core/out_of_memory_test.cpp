// Memory that runs out under a forced shutdown that a server's owner waits
// for from outside its runtime, through block_on, with every allocation of
// the runtime's one worker, from the wait on, made to fail in turn. Each
// start of a wait either happens or fails the caller (block_on returns the
// failure); nothing waits for ever, and the server still stops. A deadlock
// fails the run by a guard time instead of hanging it. (A stop's drain, swept
// the same way, still hangs where a task's end cannot be delivered: Asio's
// spawn completes through a dispatch that allocates, and loses the end when
// that fails.)
#include "base/test_allocation_failure.hpp"
#include "concurrency/runtime.hpp"
#include "core/server.hpp"
#include "core/test_capture_sink.hpp"
#include "http/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <string>

namespace tarnwick::core {
namespace {

namespace asio = boost::asio;
namespace alloc = testing_alloc;
using namespace std::chrono_literals;

struct AnswerNothing final : http::Service {
    asio::awaitable<http::ServiceResult> call(http::ServiceRequest) override {
        co_return Err{http::ServiceError::internal("unused")};
    }
};

TEST(OutOfMemory, AForcedShutdownsWaitsStartOrFailTheirCaller) {
    alloc::within(240s, "server waits short of memory", [] {
        {
            std::size_t pass = 0;
            for (;; ++pass) {
                ASSERT_LT(pass, 2000u);
                const std::string where = "pass " + std::to_string(pass);
                testing::CapturingEmitter out;
                auto rt = std::make_unique<concurrency::Runtime>(1);
                RuntimeConfig cfg;
                cfg.limits.graceful_shutdown_timeout = Duration::from_secs(5);
                auto prepared = ServerBuilder().runtime_config(cfg).bind({asio::ip::make_address_v4("127.0.0.1"), 0})
                                    .emitter(out.emitter).build();
                ASSERT_TRUE(prepared);
                auto started = start_with_service(std::move(prepared).value(), rt->executor(),
                                                  std::make_shared<AnswerNothing>());
                ASSERT_TRUE(started);
                std::optional<ServerHandle> handle(std::move(started).value());
                ASSERT_TRUE(rt->block_on(handle->wait_for_startup(Duration::from_secs(30))));
                // Armed on the worker, in the waiting coroutine: what it and
                // the server's tasks allocate until it ends fails in turn.
                std::atomic<std::size_t> failed{0};
                auto waited = rt->block_on(
                    [](ServerHandle& h, std::size_t pass, std::atomic<std::size_t>& failed) -> asio::awaitable<bool> {
                        struct Disarm {
                            std::atomic<std::size_t>& failed;
                            ~Disarm() {
                                failed = alloc::failed();
                                alloc::disarm();
                            }
                        } disarm{failed};
                        alloc::arm(pass, 1);
                        co_return static_cast<bool>(co_await h.force_shutdown(Duration::from_secs(5)));
                    }(*handle, pass, failed));
                EXPECT_TRUE(waited || waited.error().out_of_memory())
                    << where << ": " << (waited ? std::string() : waited.error().display());
                // The server stops all the same.
                auto stopped = rt->block_on(handle->force_shutdown(Duration::from_secs(5)));
                EXPECT_TRUE(stopped) << where;
                handle.reset();
                rt->shutdown();
                if (failed.load() == 0) break;  // past the last allocation of the wait
            }
            EXPECT_GT(pass, 3u);
        }
    });
}

}  // namespace
}  // namespace tarnwick::core
