// Memory that runs out in a connection's engine over TLS, whose close sends
// a message of its own and waits for the peer's: every allocation from a
// request's answer on, through the write and the close, made to fail in
// turn. Each failure ends only its connection: the serving run returns or
// throws to its caller (its coroutine is neither dropped nor unwound
// unfinished), no exception leaves the event loop's handlers, and the
// process goes on. A deadlock fails the run by a guard time instead of
// hanging it.
#include "base/test_allocation_failure.hpp"
#include "connection/activity.hpp"
#include "connection/driver.hpp"
#include "connection/test_settings.hpp"
#include "connection/body_adapters.hpp"
#include "connection/http1_engine.hpp"
#include "connection/test_certificate.hpp"
#include "concurrency/serial_context.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarnwick::connection {
namespace {

using namespace std::chrono_literals;
namespace alloc = testing_alloc;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// Answers "hello", at once or by a task, with memory made to run out from
// the moment it has the request: after `pass` allocations of the engine's
// thread, the next one fails.
class ShortOfMemoryService final : public Http1Service {
public:
    ShortOfMemoryService(bool at_once, std::size_t pass) : at_once_(at_once), pass_(pass) {}
    asio::awaitable<Http1Response> call(Http1Request) override { co_return hello(); }
    std::optional<Http1Response> answer_now(Http1Request&, const asio::any_io_executor&) override {
        alloc::arm(pass_, 1);
        if (at_once_) return hello();
        return std::nullopt;
    }

private:
    static Http1Response hello() {
        Http1Response r;
        r.body = std::make_unique<FullBody>(std::string("hello"));
        return r;
    }
    bool at_once_;
    std::size_t pass_;
};

// Runs the context until it has nothing left, through the exceptions that
// leave its handlers; true when any did.
bool run_through_failures(asio::io_context& io) {
    bool threw = false;
    for (;;) {
        try {
            io.run();
            return threw;
        } catch (const std::bad_alloc&) {
            threw = true;
            io.restart();
        }
    }
}

TEST(OutOfMemory, ATlsConnectionThatRunsOutAsItAnswersAndClosesEndsAlone) {
    alloc::within(240s, "TLS connection short of memory", [] {
        asio::ssl::context server_tls(asio::ssl::context::tls_server);
        testing_tls::use_test_certificate(server_tls);
        asio::ssl::context client_tls(asio::ssl::context::tls_client);
        client_tls.set_verify_mode(asio::ssl::verify_none);
        for (const bool at_once : {true, false}) {
            std::size_t pass = 0;
            for (;; ++pass) {
                ASSERT_LT(pass, 2000u);
                const std::string where = std::string(at_once ? "at once" : "by a task") + ", pass " + std::to_string(pass);
                // A fresh context each pass, run by one thread as a server's is:
                // its caches of freed blocks are empty, so the engine's blocks
                // come from the heap, where they fail.
                asio::io_context io;
                concurrency::mark_single_threaded(io);
                asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
                auto service = std::make_shared<ShortOfMemoryService>(at_once, pass);
                bool ended = false;  // the serving run returned or threw to its caller
                std::size_t failed = 0;
                asio::co_spawn(
                    io,
                    [&]() -> asio::awaitable<void> {
                        TlsStream stream(co_await acceptor.async_accept(asio::use_awaitable), server_tls);
                        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
                        try {
                            (void)co_await serve_http1(std::move(stream), Http1Settings{}, service);
                        } catch (const std::exception&) {
                        }
                        ended = true;
                        failed = alloc::failed();
                        alloc::disarm();
                    },
                    asio::detached);
                bool threw = false;
                std::thread server([&] { threw = run_through_failures(io); });

                std::string got;
                {
                    asio::io_context client_io;
                    TlsStream client(client_io, client_tls);
                    client.lowest_layer().connect(acceptor.local_endpoint());
                    timeval tv{10, 0};  // a hang guard for the blocking reads
                    ::setsockopt(client.lowest_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                    client.handshake(asio::ssl::stream_base::client);
                    asio::write(client, asio::buffer(std::string_view("GET / HTTP/1.0\r\n\r\n")));
                    error_code ec;
                    asio::read(client, asio::dynamic_buffer(got), ec);
                    error_code ignored;
                    client.shutdown(ignored);
                }
                server.join();
                EXPECT_FALSE(threw) << where;
                EXPECT_TRUE(ended) << where;
                // The whole answer, the 500 of an answer that could not be
                // made, or a connection closed without one.
                EXPECT_TRUE(got.empty() || got.ends_with("\r\n\r\nhello") ||
                            got.starts_with("HTTP/1.1 500 Internal Server Error\r\n"))
                    << where << ": " << got;
                if (ended && failed == 0) break;  // past the last allocation of the connection
                if (!ended) break;
            }
            EXPECT_GT(pass, 20u);  // the sweep went through the write and the close
        }
    });
}

// A shutdown notice triggered while memory runs out (a server's handle sends
// it from its destructor): whichever allocation of the trigger would fail,
// the trigger throws nothing and its wake reaches the hook, on a context's
// own executor and on a strand; so does the wake of a hook set after it.
TEST(OutOfMemory, AShutdownNoticeTriggeredShortOfMemoryStillWakesItsHook) {
    struct Wake final : ConnectionWake {
        int woken = 0;
        void wake_here() override { ++woken; }

    private:
        void wake_owned(std::shared_ptr<ConnectionWake>&&) override {}
    };
    for (const bool on_strand : {false, true}) {
        for (std::size_t pass = 0; pass < 8; ++pass) {
            const std::string where = fmt::format("{}, allocation {} failed", on_strand ? "strand" : "context", pass);
            asio::io_context io(1);
            const asio::any_io_executor ex = on_strand ? asio::any_io_executor(asio::make_strand(io))
                                                       : asio::any_io_executor(io.get_executor());
            auto notice = std::make_shared<ShutdownNotice>();
            auto early = std::make_shared<Wake>();
            auto late = std::make_shared<Wake>();
            notice->on_trigger(ex, early);
            bool threw = false;
            alloc::arm(pass, 1);
            try {
                notice->trigger();
            } catch (...) {
                threw = true;
            }
            alloc::disarm();
            io.run();
            // After the trigger: posted at once (from the room on a context's
            // own executor; on a strand the room holds the first post only).
            notice->on_trigger(ex, late);
            io.restart();
            io.run();
            EXPECT_FALSE(threw) << where;
            EXPECT_EQ(early->woken, 1) << where;
            EXPECT_EQ(late->woken, 1) << where;
        }
    }
}

// A CONNECT tunnel that runs out of memory: every allocation from the
// request's answer on, through the tunnel's start, its relay and its end,
// made to fail in turn on the connection's one thread. Each failure ends
// only the tunnel and its connection: the client's bytes echoed or its
// connection closed (never neither), the serving run returned, no exception
// leaving the event loop, and the tunnel's permit back.
class EchoTunnel final : public http::TunnelHandler {
public:
    asio::awaitable<void> call(std::unique_ptr<http::TunnelStream> stream) override { return echo(std::move(stream)); }

private:
    static asio::awaitable<void> echo(std::unique_ptr<http::TunnelStream> stream) {
        char buf[256];
        for (;;) {
            auto [ec, n] = co_await stream->read_some(asio::buffer(buf));
            if (ec || n == 0) break;
            if (co_await stream->write_all(asio::buffer(buf, n))) break;
        }
        stream->shutdown_send();
    }
};

// Accepts the tunnel, with memory made to run out from then on: after
// `pass` allocations of the connection's thread, the next one fails.
class ShortOfMemoryTunnels final : public http::Service {
public:
    explicit ShortOfMemoryTunnels(std::size_t pass) : pass_(pass) {}
    asio::awaitable<http::ServiceResult> call(http::ServiceRequest request) override {
        if (!request.envelope.tunnel_slot || !request.envelope.tunnel_slot->store(std::make_unique<EchoTunnel>()))
            co_return http::CanonicalResponse(400, http::HeaderBlock{}, http::ResponseBody::empty());
        alloc::arm(pass_, 1);
        co_return http::CanonicalResponse(200, http::HeaderBlock{}, http::ResponseBody::empty());
    }

private:
    std::size_t pass_;
};

TEST(OutOfMemory, ATunnelThatRunsOutEndsAloneAndGivesItsPermitBack) {
    using Socket = asio::local::stream_protocol::socket;
    alloc::within(240s, "tunnel short of memory", [] {
        std::size_t pass = 0;
        for (;; ++pass) {
            ASSERT_LT(pass, 2000u);
            const std::string where = "pass " + std::to_string(pass);
            asio::io_context io;
            concurrency::mark_single_threaded(io);
            Socket server(io), client(io);
            asio::local::connect_pair(server, client);
            timeval tv{10, 0};  // a hang guard for the blocking client reads
            ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const ConnectionSettings settings = test_settings();
            auto limits = std::make_shared<ServiceLimits>(ServiceLimits{
                concurrency::PermitPool(8), events::EventEmitter(nullptr), concurrency::PermitPool(8),
                concurrency::PermitPool(1)});
            bool ended = false;  // the serving run returned or threw to its caller
            std::size_t failed = 0;
            asio::co_spawn(io,
                           driver::serve_connection(std::move(server), http::ConnectionMeta{},
                                                    std::make_shared<ShortOfMemoryTunnels>(pass),
                                                    driver::ConnectionConfig(
                                                        std::make_shared<const ConnectionSettings>(settings)),
                                                    limits, nullptr, 7),
                           [&](std::exception_ptr) {
                               ended = true;
                               failed = alloc::failed();
                               alloc::disarm();
                           });
            bool threw = false;
            std::thread runner([&] { threw = run_through_failures(io); });

            const std::string_view connect = "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n";
            ::send(client.native_handle(), connect.data(), connect.size(), MSG_NOSIGNAL);
            std::string got;
            char c;
            // The head (if any), then the echo of one byte or the close.
            bool heard = false;  // echoed or closed, not timed out
            for (;;) {
                const ssize_t n = ::recv(client.native_handle(), &c, 1, 0);
                if (n <= 0) {
                    heard = n == 0 || errno != EAGAIN;
                    break;
                }
                got.push_back(c);
                if (got.ends_with("\r\n\r\n")) {
                    if (!got.starts_with("HTTP/1.1 200 ")) {
                        heard = true;
                        break;
                    }
                    ::send(client.native_handle(), "x", 1, MSG_NOSIGNAL);
                }
                if (got.ends_with("\r\n\r\nx")) {
                    heard = true;
                    break;
                }
            }
            client.close();
            runner.join();
            EXPECT_TRUE(heard) << where << ": the tunnel neither echoed nor closed: " << got;
            EXPECT_FALSE(threw) << where;
            EXPECT_TRUE(ended) << where;
            EXPECT_EQ(limits->tunnels->available(), 1u) << where;
            if (pass == 0) {
                EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n\r\nx") << "the first allocation passes: the tunnel echoes";
            }
            if (!ended || failed == 0) break;  // past the last allocation of the tunnel
        }
        EXPECT_GT(pass, 20u);  // the sweep went through the tunnel's start and relay
    });
}

}  // namespace
}  // namespace tarnwick::connection
