// Real servers on 127.0.0.1 port 0 with a stand-in serve step that echoes
// what it reads: start and stop, admission, PROXY preambles, TLS handshakes,
// graceful and forced stops, and the texts of the handle and the loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <limits>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "concurrency/start_guard.hpp"
#include "concurrency/latch.hpp"
#include "base/test_allocation_failure.hpp"
#include "base/test_descriptors.hpp"
#include "base/test_socket.hpp"
#include "base/test_threads.hpp"
#include "connection/test_page_cache.hpp"
#include "concurrency/runtime.hpp"
#include "core/caller_serve.hpp"
#include "core/server.hpp"
#include "core/test_capture_sink.hpp"
#include "core/tls_config.hpp"

namespace tarnwick::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The stand-in serve step

struct Seen {
    std::mutex mu;
    std::vector<http::ConnectionMeta> metas;
    std::vector<std::uint64_t> ids;
    std::vector<std::thread::id> threads;  // where each serving runs (a task stays on one thread)
    std::atomic<int> notices{0};
    std::atomic<int> cut{0};  // servings that reported themselves cut short
};

// A notice that also says whether the serving it ended was cut short.
struct EchoNotice : concurrency::Latch {
    std::atomic<bool> cut{false};
};

// Echoes every read back; ends when the peer closes, or when the notice is
// triggered unless it ignores notices (a connection that outlives the grace
// time). With cut_on_notice, a serving the notice ends reports itself cut short;
// with cut_after, it does so once that latch is set too.
struct EchoServe {
    using Notice = std::shared_ptr<EchoNotice>;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    bool ignore_notice = false;
    bool cut_on_notice = false;
    std::shared_ptr<concurrency::Latch> cut_after;

    Notice make_notice() const { return std::make_shared<EchoNotice>(); }
    static void trigger(const Notice& n) { n->set(); }
    static bool cut_short(const Notice& n) { return n->cut.load(); }

    template <class Stream>
    asio::awaitable<void> serve(Stream stream, http::ConnectionMeta meta, const ServerShared&, Notice notice,
                                std::uint64_t id) const {
        {
            std::lock_guard lock(seen->mu);
            seen->metas.push_back(std::move(meta));
            seen->ids.push_back(id);
            seen->threads.push_back(std::this_thread::get_id());
        }
        using namespace asio::experimental::awaitable_operators;
        bool panic = false;
        if (ignore_notice) {
            panic = co_await echo(stream);
        } else {
            auto first = co_await (echo(stream) || notice->async_wait(asio::use_awaitable));
            if (first.index() == 1) seen->notices.fetch_add(1);
            if (first.index() == 1 && cut_after) co_await cut_after->async_wait(asio::use_awaitable);
            if (first.index() == 1 && (cut_on_notice || cut_after)) {
                notice->cut.store(true);
                seen->cut.fetch_add(1);
            }
            panic = first.index() == 0 && std::get<0>(first);
        }
        if (panic) throw std::runtime_error("connection code failed");
    }

    // Echoes until the stream ends; true when it read "panic".
    template <class Stream>
    static asio::awaitable<bool> echo(Stream& stream) {
        char buf[512];
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), concurrency::awaitable_tuple_guarded);
            if (ec) co_return false;
            if (std::string_view(buf, n) == "panic") co_return true;
            auto [wec, w] = co_await asio::async_write(stream, asio::buffer(buf, n), concurrency::awaitable_tuple_guarded);
            if (wec) co_return false;
        }
    }
};

// ---------------------------------------------------------------------------
// Blocking clients

class Client {
public:
    explicit Client(const asio::ip::tcp::endpoint& to) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{5, 0};  // a safety net against hangs, not a limit under test
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        if (::connect(fd_, to.data(), static_cast<socklen_t>(to.size())) != 0) ADD_FAILURE() << "connect failed";
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    void send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // Up to n bytes; "" at the end of the stream or on a reset.
    std::string recv(std::size_t n) { return testing_io::recv_up_to(fd_, n); }
    std::string echo(std::string_view s) {
        send(s);
        return recv(s.size());
    }
    // True when the server closed the connection (whatever it wrote before);
    // false when the receive time-out ran out first.
    bool closed_by_peer() {
        for (;;) {
            char buf[512];
            const ssize_t got = ::recv(fd_, buf, sizeof(buf), 0);
            if (got > 0) continue;
            return got == 0 || errno == ECONNRESET;
        }
    }
    asio::ip::tcp::endpoint local() const {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return {asio::ip::make_address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)};
    }
    void close() {
        ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// ---------------------------------------------------------------------------
// A running server

RuntimeConfig test_config() {
    RuntimeConfig cfg;
    cfg.limits.graceful_shutdown_timeout = Duration::from_secs(10);
    return cfg;
}

asio::ip::tcp::endpoint any_port() { return {asio::ip::make_address_v4("127.0.0.1"), 0}; }

struct ServerHarness {
    explicit ServerHarness(std::size_t workers = 2) : rt(workers) {}

    testing::CapturingEmitter out;
    concurrency::Runtime rt;
    std::optional<ServerHandle> handle;

    template <class Serve = EchoServe>
    Result<void, ServerError> start(RuntimeConfig cfg, Serve serve) {
        auto prepared = ServerBuilder().runtime_config(std::move(cfg)).bind(any_port()).emitter(out.emitter).build();
        if (!prepared) return Err{std::move(prepared).error()};
        auto h = start_server(std::move(prepared).value(), rt.executor(), std::move(serve));
        if (!h) return Err{std::move(h).error()};
        handle.emplace(std::move(h).value());
        auto ready = rt.block_on(handle->wait_for_startup(Duration::from_secs(30)));
        EXPECT_TRUE(ready && ready.value()) << (ready && !ready.value() ? ready.value().error() : "");
        return {};
    }
    asio::ip::tcp::endpoint addr() const { return handle->local_addr(); }

    ShutdownOutcome stop() {
        auto r = rt.block_on([](ServerHandle& h) -> asio::awaitable<ShutdownResult> {
            co_return co_await h.stop_and_wait();
        }(*handle));
        EXPECT_TRUE(r);
        EXPECT_TRUE(r.value()) << r.value().error().display();
        return r.value().value();
    }

    // The handle's wait (or stop_and_wait); nullopt when it has not ended
    // within a guard time that only keeps a hang from stalling the run.
    std::optional<ShutdownResult> wait_guarded(bool stop_first) {
        auto r = rt.block_on([](ServerHandle& h, bool stop) -> asio::awaitable<std::optional<ShutdownResult>> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer guard(co_await asio::this_coro::executor, std::chrono::seconds(60));
            // Named before the await: temporaries inside a co_await expression
            // are not safe with this compiler.
            asio::awaitable<ShutdownResult> waiting = stop ? h.stop_and_wait() : h.wait();
            auto first = co_await (std::move(waiting) || guard.async_wait(asio::use_awaitable));
            if (first.index() == 1) co_return std::nullopt;
            co_return std::get<0>(std::move(first));
        }(*handle, stop_first));
        EXPECT_TRUE(r);
        return r ? std::move(r).value() : std::nullopt;
    }

    // Events of kind k, once at least one has arrived (a guard bounds the wait).
    std::vector<events::Event> await_kind(events::EventKind k) {
        for (int i = 0; i < 60000 && of_kind(k).empty(); ++i) std::this_thread::sleep_for(1ms);
        return of_kind(k);
    }

    std::vector<std::string> lines() {
        std::vector<std::string> v;
        for (const auto& e : events) v.push_back(e.to_text_line());
        return v;
    }
    void collect() {
        auto more = out.sink->take();
        events.insert(events.end(), more.begin(), more.end());
    }
    std::vector<events::Event> of_kind(events::EventKind k) {
        collect();
        std::vector<events::Event> v;
        for (const auto& e : events)
            if (e.kind == k) v.push_back(e);
        return v;
    }
    std::vector<events::Event> events;
};

std::vector<events::EventKind> kinds_of(const std::vector<events::Event>& evs,
                                        std::initializer_list<events::EventKind> wanted) {
    std::vector<events::EventKind> v;
    for (const auto& e : evs)
        if (std::find(wanted.begin(), wanted.end(), e.kind) != wanted.end()) v.push_back(e.kind);
    return v;
}

// The field as event lines write it: "key": value.
std::string field(const events::Event& e, std::string_view key) {
    for (const auto& f : e.fields)
        if (f.key == key) return f.fmt_text();
    return "<absent>";
}

// ---------------------------------------------------------------------------
// Start, stop and the loop's events

TEST(Server, StartsOnAnEphemeralPortAndStopsCleanly) {
    const std::size_t fds_before = testing_fds::open_descriptors();
    const std::size_t threads_before = testing_threads::process_threads();
    {
        ServerHarness h;
        ASSERT_TRUE(h.start(test_config(), EchoServe{}));
        const auto addr = h.addr();
        EXPECT_NE(addr.port(), 0);
        ASSERT_EQ(h.handle->endpoints().size(), 1u);
        EXPECT_EQ(h.handle->endpoints()[0].display(), "tcp-0 tcp/127.0.0.1:" + std::to_string(addr.port()));
        EXPECT_EQ(h.handle->lifecycle()->state(), LifecycleState::Running);

        EXPECT_EQ(h.stop(), ShutdownOutcome::Clean);
        EXPECT_EQ(h.handle->lifecycle()->state(), LifecycleState::Stopped);
        h.collect();
        using K = events::EventKind;
        EXPECT_EQ(kinds_of(h.events, {K::ListenerReady, K::ShutdownRequested, K::DrainingStarted, K::ShutdownComplete}),
                  (std::vector<K>{K::ListenerReady, K::DrainingStarted, K::ShutdownRequested, K::ShutdownComplete}));
        const auto ready = h.of_kind(K::ListenerReady);
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_EQ(ready[0].message, "accept loop started: tcp-0 tcp/127.0.0.1:" + std::to_string(addr.port()));
        EXPECT_EQ(field(ready[0], "endpoints"), "\"endpoints\": \"tcp-0 tcp/127.0.0.1:" + std::to_string(addr.port()) + "\"");
        const auto done = h.of_kind(K::ShutdownComplete);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].message, "shutdown complete: Clean (aborted=0)");
        h.handle.reset();
        h.rt.shutdown();
    }
    EXPECT_EQ(testing_fds::open_descriptors(), fds_before);
    EXPECT_EQ(testing_threads::process_threads_back_to(threads_before), threads_before);
}

TEST(Server, EchoesWithIdsAndConnectionMeta) {
    ServerHarness h;
    EchoServe serve;
    auto seen = serve.seen;
    ASSERT_TRUE(h.start(test_config(), serve));
    asio::ip::tcp::endpoint client_addr;
    {
        Client a(h.addr());
        EXPECT_EQ(a.echo("ping"), "ping");
        client_addr = a.local();
        Client b(h.addr());
        EXPECT_EQ(b.echo("pong"), "pong");
    }
    EXPECT_EQ(h.stop(), ShutdownOutcome::Clean);
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->ids, (std::vector<std::uint64_t>{1, 2}));
    ASSERT_EQ(seen->metas.size(), 2u);
    const auto& m = seen->metas[0];
    EXPECT_EQ(m.remote_address, client_addr);
    EXPECT_EQ(m.local_address, h.addr());
    EXPECT_FALSE(m.is_tls);
    EXPECT_FALSE(m.tls_summary);
    EXPECT_FALSE(m.proxy_source_kind);
    const auto accepted = h.of_kind(events::EventKind::ConnectionAccepted);
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[0].to_text_line(), "[DEBUG] connection_accepted: connection accepted (tcp-0) conn=1 \"listener\": \"tcp-0\"");
}

// A sink that writes no debug events is not handed the accepted ones (they
// are not made for it), and still gets the others.
TEST(Server, AQuietSinkIsNotHandedAcceptedEvents) {
    for (const bool debug : {true, false}) {
        ServerHarness h;
        h.out.sink->debug = debug;
        ASSERT_TRUE(h.start(test_config(), EchoServe{}));
        {
            Client a(h.addr());
            EXPECT_EQ(a.echo("ping"), "ping");
        }
        EXPECT_EQ(h.stop(), ShutdownOutcome::Clean);
        EXPECT_EQ(h.of_kind(events::EventKind::ConnectionAccepted).size(), debug ? 1u : 0u);
        EXPECT_EQ(h.of_kind(events::EventKind::ListenerReady).size(), 1u);
    }
}

TEST(Server, RefusesConnectionsOverTheAdmissionLimit) {
    ServerHarness h;
    auto cfg = test_config();
    cfg.limits.max_connections = 1;
    ASSERT_TRUE(h.start(std::move(cfg), EchoServe{}));
    {
        Client first(h.addr());
        EXPECT_EQ(first.echo("one"), "one");
        Client second(h.addr());
        EXPECT_TRUE(second.closed_by_peer());
    }
    // Once the first connection has ended its permit comes back.
    bool admitted = false;
    for (int i = 0; i < 200 && !admitted; ++i) {
        Client again(h.addr());
        again.send("x");
        admitted = again.recv(1) == "x";
        if (!admitted) ::poll(nullptr, 0, 5);
    }
    EXPECT_TRUE(admitted);
    h.stop();
    const auto rejected = h.of_kind(events::EventKind::ConnectionRejected);
    ASSERT_GE(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].to_text_line(),
              "[DEBUG] connection_rejected: connection rejected: admission limit conn=2 \"listener\": \"tcp-0\"");
    const auto accepted = h.of_kind(events::EventKind::ConnectionAccepted);
    ASSERT_GE(accepted.size(), 2u);
    EXPECT_EQ(accepted[1].connection_id, 2u);
}

TEST(Server, GracefulStopEndsAnIdleConnection) {
    ServerHarness h;
    EchoServe serve;
    auto seen = serve.seen;
    ASSERT_TRUE(h.start(test_config(), serve));
    Client idle(h.addr());
    EXPECT_EQ(idle.echo("hi"), "hi");
    EXPECT_EQ(h.stop(), ShutdownOutcome::Clean);
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_EQ(seen->notices.load(), 1);
}

// A connection that outlives the grace time is aborted by the loop; one that
// ends within it, but only because the shutdown cut it short, is aborted too.
// Either way the shutdown was not clean, and each counts once: also those cut
// short as the grace time runs out, which end while the loop starts aborting
// the rest (here while it reports the forced shutdown).
TEST(Server, ConnectionsTheShutdownDidNotLetFinishAreAborted) {
    struct Case {
        const char* name;
        bool ignore_notice;    // outlives the grace time
        bool cut_on_notice;    // ends within it, cut short
        bool cut_at_deadline;  // cut short as the forced shutdown starts
        int connections;
        Duration grace;
        std::size_t forced_events;
    };
    const Case cases[] = {
        {"past the grace time", true, false, false, 1, Duration::from_millis(30), 1},
        {"cut short within it", false, true, false, 1, Duration::from_secs(10), 0},
        {"many past the grace time", true, false, false, 16, Duration::from_millis(30), 1},
        {"cut short at its end", false, false, true, 16, Duration::from_millis(30), 1},
    };
    for (const Case& tc : cases) {
        ServerHarness h;
        auto cfg = test_config();
        cfg.limits.graceful_shutdown_timeout = tc.grace;
        EchoServe serve;
        serve.ignore_notice = tc.ignore_notice;
        serve.cut_on_notice = tc.cut_on_notice;
        if (tc.cut_at_deadline) {
            // The servings on the other workers end while the loop's thread
            // is held in the report, and leave the task set meanwhile.
            serve.cut_after = std::make_shared<concurrency::Latch>();
            h.out.sink->hook = [seen = serve.seen, cut = serve.cut_after](const events::Event& e) {
                if (e.kind != events::EventKind::ForcedShutdownStarted) return;
                cut->set();
                std::ptrdiff_t elsewhere = 0;
                {
                    std::lock_guard lock(seen->mu);
                    elsewhere = std::count_if(seen->threads.begin(), seen->threads.end(),
                                              [](std::thread::id t) { return t != std::this_thread::get_id(); });
                }
                for (int i = 0; i < 10000 && seen->cut.load() < elsewhere; ++i) std::this_thread::sleep_for(1ms);
                std::this_thread::sleep_for(50ms);
            };
        }
        ASSERT_TRUE(h.start(std::move(cfg), serve)) << tc.name;
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < tc.connections; ++i) {
            clients.push_back(std::make_unique<Client>(h.addr()));
            EXPECT_EQ(clients.back()->echo("hi"), "hi") << tc.name;
        }
        EXPECT_EQ(h.stop(), ShutdownOutcome::Timeout) << tc.name;
        for (auto& client : clients) EXPECT_TRUE(client->closed_by_peer()) << tc.name;
        EXPECT_EQ(h.of_kind(events::EventKind::ForcedShutdownStarted).size(), tc.forced_events) << tc.name;
        const auto done = h.of_kind(events::EventKind::ShutdownComplete);
        ASSERT_EQ(done.size(), 1u) << tc.name;
        EXPECT_EQ(done[0].message, "shutdown complete: Timeout (aborted=" + std::to_string(tc.connections) + ")")
            << tc.name;
    }
}

// A failed connection task is reaped as it ends and reported at once, while
// the server goes on accepting; nothing of it is left for the drain.
TEST(Server, APanickedConnectionIsReportedAtOnceAndTheServerGoesOn) {
    ServerHarness h;
    ASSERT_TRUE(h.start(test_config(), EchoServe{}));
    {
        Client c(h.addr());
        c.send("panic");
        EXPECT_TRUE(c.closed_by_peer());
    }
    const auto panics = h.await_kind(events::EventKind::ConnectionPanic);
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0].to_text_line(), "[ERROR] connection_panic: connection task panicked");
    EXPECT_EQ(h.handle->lifecycle()->state(), LifecycleState::Running);
    Client next(h.addr());
    EXPECT_EQ(next.echo("hi"), "hi");
    next.close();
    EXPECT_EQ(h.stop(), ShutdownOutcome::Clean);
    EXPECT_EQ(h.of_kind(events::EventKind::ConnectionPanic).size(), 1u);
    EXPECT_EQ(h.of_kind(events::EventKind::ShutdownComplete)[0].message, "shutdown complete: Clean (aborted=0)");
}

// Runs `f` on the runtime's one worker thread and gives back its value.
template <class F>
auto on_worker(concurrency::Runtime& rt, F f) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto done = task->get_future();
    asio::post(rt.executor(), [task] { (*task)(); });
    return done.get();
}

// Echoes without racing the notice: a branch of `a || b` whose step fails
// as it starts is dropped by Asio without an end, and the race waits for it
// for ever; a lone coroutine whose step fails is unwound and its socket
// closed.
struct LoneEchoServe : EchoServe {
    template <class Stream>
    asio::awaitable<void> serve(Stream stream, http::ConnectionMeta, const ServerShared&, Notice, std::uint64_t) const {
        (void)co_await echo(stream);
    }
};

// Memory runs out on the server's one thread just as a connection arrives:
// from the n-th allocation on, one fails, or every one until the test gives
// memory back a moment later (memory gone for a while), for every n in turn
// until the connection's accept, set-up and echo make fewer than n. The
// connection it hits is served or closed without an answer; the loop goes on
// through it (neither ended nor dropped, nor holding the thread: the memory
// is given back from that thread), serves the next connection once memory
// is back and stops cleanly. A lone failure at the accept is reported as a
// shortage (a longer one leaves no memory for the report).
TEST(Server, MemoryRunningOutEndsOnlyTheConnectionItHits) {
    constexpr std::size_t kUntilGivenBack = std::numeric_limits<std::size_t>::max();
    testing_alloc::within(std::chrono::seconds(240), "server under a memory shortage", [] {
        for (const std::size_t shortage : {std::size_t{1}, kUntilGivenBack}) {
            ServerHarness h(1);
            ASSERT_TRUE(h.start(test_config(), LoneEchoServe{}));
            const auto give_back = [&h] {
                return on_worker(h.rt, [] {
                    const std::size_t n = testing_alloc::failed();
                    testing_alloc::disarm();
                    return n;
                });
            };
            std::size_t pass = 0;
            for (;; ++pass) {
                on_worker(h.rt, [&] { testing_alloc::arm(pass, shortage); });
                std::size_t failed = 0;
                {
                    Client c(h.addr());
                    c.send("ping");
                    if (shortage == kUntilGivenBack) {
                        std::this_thread::sleep_for(20ms);
                        failed = give_back();
                    }
                    const std::string got = c.recv(4);
                    EXPECT_TRUE(got == "ping" || (got.empty() && c.closed_by_peer()))
                        << "shortage " << shortage << ", pass " << pass << ": got \"" << got << "\"";
                }
                if (shortage != kUntilGivenBack) failed = give_back();
                ASSERT_EQ(h.handle->lifecycle()->state(), LifecycleState::Running)
                    << "shortage " << shortage << ", pass " << pass;
                Client next(h.addr());
                ASSERT_EQ(next.echo("hi"), "hi") << "shortage " << shortage << ", pass " << pass;
                if (failed == 0) break;  // past the last allocation of the round
            }
            EXPECT_GT(pass, 8u);  // the sweep went through the accept and the spawn
            EXPECT_EQ(h.stop(), ShutdownOutcome::Clean);
            if (shortage > 1) continue;
            bool reported = false;
            for (const auto& e : h.of_kind(events::EventKind::ResourceExhaustion))
                reported = reported || e.to_text_line() ==
                                           "[ERROR] resource_exhaustion: accept error: Cannot allocate memory (os "
                                           "error 12) \"error_kind\": \"OutOfMemory\"";
            EXPECT_TRUE(reported);
        }
    });
}

// Memory runs out on the server's one thread as the loop accepts a
// connection, and stays out until work queued on that thread gives it back
// (as the ends of its connections would): the loop waits for memory without
// holding the thread, so that work gets to run. The connection it hit is
// closed unanswered, the next one is served, and the server stops cleanly.
TEST(Server, ALoopShortOfMemoryLeavesItsThreadToWhatGivesMemoryBack) {
    testing_alloc::within(std::chrono::seconds(120), "loop short of memory keeping its thread", [] {
        ServerHarness h(1);
        std::atomic<bool> armed{false};
        // Asio keeps a few freed blocks per thread for its next coroutine
        // frames and posted handlers; with the heap failing, the shortage
        // takes those too (as a long one does), so nothing more can be had.
        std::vector<asio::awaitable<void>> held_frames;
        held_frames.reserve(64);
        h.out.sink->hook = [&](const events::Event& e) {
            if (e.kind != events::EventKind::ConnectionAccepted || armed.exchange(true)) return;
            testing_alloc::arm(0, std::numeric_limits<std::size_t>::max());
            try {
                while (held_frames.size() < held_frames.capacity())
                    held_frames.push_back([]() -> asio::awaitable<void> { co_return; }());
            } catch (const std::bad_alloc&) {
            }
            try {
                for (int i = 0; i < 64; ++i) asio::post(h.rt.executor(), [] {});
            } catch (const std::bad_alloc&) {
            }
        };
        ASSERT_TRUE(h.start(test_config(), LoneEchoServe{}));
        Client hit(h.addr());
        hit.send("ping");
        // Queued on the loop's thread until one runs after the shortage began.
        for (;;) {
            auto ran = std::make_shared<std::atomic<int>>(0);  // 1: gave memory back, 2: no shortage yet
            asio::post(h.rt.executor(), [ran] {
                const bool short_of_memory = testing_alloc::failed() > 0;
                if (short_of_memory) testing_alloc::disarm();
                ran->store(short_of_memory ? 1 : 2);
            });
            while (ran->load() == 0) std::this_thread::sleep_for(1ms);
            if (ran->load() == 1) break;
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(hit.closed_by_peer());
        EXPECT_EQ(h.handle->lifecycle()->state(), LifecycleState::Running);
        Client next(h.addr());
        EXPECT_EQ(next.echo("hi"), "hi");
        next.close();
        EXPECT_EQ(h.stop(), ShutdownOutcome::Clean);
    });
}

// A shutdown sent while a connection is being accepted, before its task
// listens for it, still reaches that connection: the drain ends at once.
TEST(Server, AConnectionAcceptedJustBeforeTheShutdownSeesIt) {
    ServerHarness h;
    EchoServe serve;
    auto seen = serve.seen;
    std::atomic<ServerHandle*> target{nullptr};
    h.out.sink->hook = [&target](const events::Event& e) {
        if (e.kind != events::EventKind::ConnectionAccepted) return;
        if (ServerHandle* t = target.exchange(nullptr)) t->shutdown();
    };
    ASSERT_TRUE(h.start(test_config(), serve));
    target = &*h.handle;
    Client c(h.addr());
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(h.stop(), ShutdownOutcome::Clean);
    EXPECT_EQ(seen->notices.load(), 1);
    EXPECT_EQ(h.of_kind(events::EventKind::ShutdownComplete)[0].message, "shutdown complete: Clean (aborted=0)");
}

// A burst of connections pending at once, larger than a slice, is taken in
// one wake-up a slice at a time: the loop goes on after each slice, and
// every connection of the burst is accepted once and served.
TEST(Server, ABurstLargerThanASliceIsAcceptedWhole) {
    ServerHarness h(1);
    EchoServe serve;
    auto seen = serve.seen;
    constexpr std::size_t kBurst = 2 * accept::kAcceptSlice + 1;
    std::atomic<bool> all_sent{false};
    h.out.sink->hook = [&](const events::Event& e) {
        // The first accept waits until the whole burst is pending.
        if (e.kind != events::EventKind::ConnectionAccepted) return;
        for (int i = 0; i < 10000 && !all_sent.load(); ++i) std::this_thread::sleep_for(1ms);
    };
    ASSERT_TRUE(h.start(test_config(), serve));
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < kBurst; ++i) {
        clients.push_back(std::make_unique<Client>(h.addr()));
        clients.back()->send("hi");
    }
    all_sent = true;
    for (auto& c : clients) EXPECT_EQ(c->recv(2), "hi");
    clients.clear();
    EXPECT_EQ(h.stop(), ShutdownOutcome::Clean);
    EXPECT_EQ(h.of_kind(events::EventKind::ConnectionAccepted).size(), kBurst);
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->ids.size(), kBurst);
}

// While its worker is busy (every round of the queue takes milliseconds) the
// loop looks at the listener once per round; newcomers are taken then, and
// by readiness again once the worker is quiet; a shutdown that comes while
// it looks ends the loop as one that comes while it waits.
TEST(Server, NewcomersAreTakenWhileTheWorkerIsBusyAndWhenItIsQuietAgain) {
    ServerHarness h(1);
    EchoServe serve;
    ASSERT_TRUE(h.start(test_config(), serve));
    auto busy = std::make_shared<std::atomic<bool>>(true);
    struct Spin {
        asio::any_io_executor ex;
        std::shared_ptr<std::atomic<bool>> on;
        void operator()() const {
            if (!on->load()) return;
            std::this_thread::sleep_for(2ms);
            asio::post(ex, *this);
        }
    };
    const auto keep_busy = [&] {
        busy->store(true);
        asio::post(h.rt.executor(), Spin{h.rt.executor(), busy});
    };
    keep_busy();
    std::size_t served = 0;
    const auto serve_newcomers = [&](int n) {
        for (int i = 0; i < n; ++i) {
            Client c(h.addr());
            EXPECT_EQ(c.echo("hi"), "hi");
            ++served;
        }
    };
    serve_newcomers(5);
    busy->store(false);
    std::this_thread::sleep_for(20ms);  // rounds are short again: the looking ends
    serve_newcomers(2);
    keep_busy();
    serve_newcomers(2);
    EXPECT_EQ(h.stop(), ShutdownOutcome::Clean);
    busy->store(false);
    EXPECT_EQ(h.of_kind(events::EventKind::ConnectionAccepted).size(), served);
}

// The serve step is copied for every connection; this one fails to copy on
// demand, which makes the accept loop itself throw.
struct FailingCopyServe : EchoServe {
    std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);
    FailingCopyServe() = default;
    FailingCopyServe(FailingCopyServe&&) = default;
    FailingCopyServe(const FailingCopyServe& o) : EchoServe(o), fail(o.fail) {
        if (fail->load()) throw std::runtime_error("serve copy failed");
    }
};

// An accept loop that throws ends the server: waits end with the task's
// failure and the state is failed, not running.
TEST(Server, WaitsEndWhenTheAcceptLoopFails) {
    for (const bool stop_first : {false, true}) {
        ServerHarness h;
        FailingCopyServe serve;
        auto fail = serve.fail;
        ASSERT_TRUE(h.start(test_config(), serve));
        fail->store(true);
        Client c(h.addr());
        EXPECT_TRUE(c.closed_by_peer());
        auto r = h.wait_guarded(stop_first);
        ASSERT_TRUE(r) << "the wait did not end; stop_first=" << stop_first;
        ASSERT_FALSE(*r);
        EXPECT_NE(r->error().display().find("server task panicked: "), std::string::npos) << r->error().display();
        EXPECT_NE(r->error().display().find("serve copy failed"), std::string::npos) << r->error().display();
        EXPECT_EQ(h.handle->lifecycle()->state(), LifecycleState::Failed);
        EXPECT_FALSE(h.handle->has_task());
    }
}

TEST(Server, ForcedShutdownAbortsTheServerTask) {
    ServerHarness h;
    EchoServe serve;
    serve.ignore_notice = true;
    ASSERT_TRUE(h.start(test_config(), serve));
    Client stuck(h.addr());
    EXPECT_EQ(stuck.echo("hi"), "hi");
    auto r = h.rt.block_on([](ServerHandle& s) -> asio::awaitable<ShutdownResult> {
        co_return co_await s.force_shutdown(Duration::from_millis(20));
    }(*h.handle));
    ASSERT_TRUE(r && r.value());
    EXPECT_EQ(r.value().value(), ShutdownOutcome::Forced);
    EXPECT_EQ(h.handle->lifecycle()->state(), LifecycleState::Stopped);
    EXPECT_FALSE(h.handle->has_task());
    EXPECT_TRUE(stuck.closed_by_peer());
}

// An idle server stops within the wait: the outcome is the loop's own, never
// Forced, however the end of the loop and the wake-up of the wait interleave.
TEST(Server, ForcedShutdownOfAnIdleServerIsClean) {
    for (int round = 0; round < 40; ++round) {
        ServerHarness h;
        ASSERT_TRUE(h.start(test_config(), EchoServe{}));
        auto r = h.rt.block_on([](ServerHandle& s) -> asio::awaitable<ShutdownResult> {
            co_return co_await s.force_shutdown(Duration::from_secs(10));
        }(*h.handle));
        ASSERT_TRUE(r && r.value());
        ASSERT_EQ(r.value().value(), ShutdownOutcome::Clean) << "round " << round;
        EXPECT_EQ(h.handle->lifecycle()->state(), LifecycleState::Stopped);
        EXPECT_FALSE(h.handle->has_task());
    }
}

TEST(Server, DroppedHandleDrainsOnItsOwn) {
    ServerHarness h;
    ASSERT_TRUE(h.start(test_config(), EchoServe{}));
    auto lifecycle = h.handle->lifecycle();
    auto& changes = lifecycle->change_broadcast();
    const auto seen = changes.generation();
    h.handle.reset();
    if (!is_terminal(lifecycle->state())) changes.wait_changed(seen);
    EXPECT_EQ(lifecycle->state(), LifecycleState::Stopped);
}

TEST(Server, StartFailures) {
    ServerHarness running;
    ASSERT_TRUE(running.start(test_config(), EchoServe{}));

    testing::CapturingEmitter out;
    auto prepared = ServerBuilder().runtime_config(test_config()).bind(running.addr()).emitter(out.emitter).build();
    ASSERT_TRUE(prepared);
    auto lifecycle = prepared->lifecycle;
    auto busy = start_server(std::move(prepared).value(), running.rt.executor(), EchoServe{});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().display(), "failed to bind: Address already in use (os error 98)");
    EXPECT_EQ(lifecycle->state(), LifecycleState::Starting);

    auto no_static = ServerBuilder().runtime_config(test_config()).bind(any_port()).emitter(out.emitter).build();
    ASSERT_TRUE(no_static);
    lifecycle = no_static->lifecycle;
    auto refused = start_static_with(std::move(no_static).value(), running.rt.executor(),
                                     [](auto) { return EchoServe{}; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "configuration error: serve configuration required for static service");
    EXPECT_EQ(lifecycle->state(), LifecycleState::Created);
    EXPECT_TRUE(out.sink->take().empty());
}

TEST(Server, ShutdownBeforeTheLoopRunsStopsAtOnce) {
    testing::CapturingEmitter out;
    asio::io_context io;
    auto prepared = ServerBuilder().runtime_config(test_config()).bind(any_port()).emitter(out.emitter).build();
    ASSERT_TRUE(prepared);
    auto handle = start_server(std::move(prepared).value(), io.get_executor(), EchoServe{});
    ASSERT_TRUE(handle);
    handle->shutdown();
    EXPECT_EQ(handle->lifecycle()->state(), LifecycleState::Stopped);
    auto fut = asio::co_spawn(io, [](ServerHandle& h) -> asio::awaitable<ShutdownResult> {
        co_return co_await h.stop_and_wait();
    }(*handle), asio::use_future);
    io.run();
    auto r = fut.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), ShutdownOutcome::Clean);
    EXPECT_TRUE(out.sink->take().empty());
}

TEST(Server, UnixOnlyServerHasNoTcpAddress) {
    std::vector<ListenerEndpoint> eps{ListenerEndpoint::unix_socket(std::nullopt)};
    ServerHandle h(eps, shutdown_broadcast().first, Lifecycle::create(), testing::CapturingEmitter{}.emitter, {}, {});
    try {
        (void)h.local_addr();
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "unix-only server has no TCP local address; use ServerHandle::endpoints()");
    }
}

TEST(Server, ServesAUnixDomainListener) {
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-unix-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "s.sock").string();
    {
        UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(::listen(listener.get(), 16), 0);

        testing::CapturingEmitter out;
        concurrency::Runtime rt(2);
        auto prepared =
            ServerBuilder().runtime_config(test_config()).unix_listener(std::move(listener)).emitter(out.emitter).build();
        ASSERT_TRUE(prepared);
        EchoServe serve;
        auto seen = serve.seen;
        auto handle = start_server(std::move(prepared).value(), rt.executor(), serve);
        ASSERT_TRUE(handle) << handle.error().display();
        ASSERT_EQ(handle->endpoints().size(), 1u);
        EXPECT_EQ(handle->endpoints()[0].display(), "unix-0 unix/" + path);

        UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(::send(client.get(), "ping", 4, MSG_NOSIGNAL), 4);
        char buf[4];
        ASSERT_EQ(::recv(client.get(), buf, 4, MSG_WAITALL), 4);
        EXPECT_EQ(std::string(buf, 4), "ping");

        auto r = rt.block_on([](ServerHandle& h) -> asio::awaitable<ShutdownResult> {
            co_return co_await h.stop_and_wait();
        }(*handle));
        ASSERT_TRUE(r && r.value());
        std::lock_guard lock(seen->mu);
        ASSERT_EQ(seen->metas.size(), 1u);
        EXPECT_EQ(seen->metas[0], http::ConnectionMeta{});
        bool reported = false;
        for (const auto& e : out.sink->take())
            if (e.kind == events::EventKind::ConnectionAccepted)
                reported = e.to_text_line() == "[DEBUG] connection_accepted: connection accepted (unix-0) conn=1 \"listener\": \"unix-0\"";
        EXPECT_TRUE(reported);
    }
    fs::remove_all(dir);
}

TEST(Server, PersistentAcceptErrorDrainsAndStops) {
    // A bound socket that never listens: readable at once, and accept fails with EINVAL.
    UniqueFd not_listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const asio::ip::tcp::endpoint any = any_port();
    ASSERT_EQ(::bind(not_listening.get(), any.data(), static_cast<socklen_t>(any.size())), 0);
    testing::CapturingEmitter out;
    concurrency::Runtime rt(2);
    auto prepared =
        ServerBuilder().runtime_config(test_config()).tcp_listener(std::move(not_listening)).emitter(out.emitter).build();
    ASSERT_TRUE(prepared);
    auto handle = start_server(std::move(prepared).value(), rt.executor(), EchoServe{});
    ASSERT_TRUE(handle);
    auto r = rt.block_on([](ServerHandle& h) -> asio::awaitable<ShutdownResult> { co_return co_await h.wait(); }(*handle));
    ASSERT_TRUE(r && r.value());
    EXPECT_EQ(r.value().value(), ShutdownOutcome::Clean);
    EXPECT_EQ(handle->lifecycle()->state(), LifecycleState::Stopped);
    std::vector<std::string> lines;
    for (const auto& e : out.sink->take())
        if (e.kind != events::EventKind::ListenerReady) lines.push_back(e.to_text_line());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[ERROR] listener_persistent_error: accept error: Invalid argument (os error 22) "
                         "\"error_kind\": \"InvalidInput\"",
                         "[INFO] shutdown_requested: shutdown requested",
                         "[INFO] draining_started: draining in-flight connections",
                         "[INFO] shutdown_complete: shutdown complete: Clean (aborted=0)",
                     }));
}

// ---------------------------------------------------------------------------
// PROXY preambles

TEST(Server, ProxyPreambleFromTrustedAndUntrustedPeers) {
    struct Case {
        const char* trusted;
        bool admitted;
    };
    for (const Case c : {Case{"127.0.0.1/32", true}, Case{"10.0.0.0/8", false}}) {
        SCOPED_TRACE(c.trusted);
        ServerHarness h;
        auto cfg = test_config();
        cfg.proxy.proxy_protocol = true;
        cfg.proxy.trusted_peers = {http::TrustedPeer::parse(c.trusted).value()};
        EchoServe serve;
        auto seen = serve.seen;
        ASSERT_TRUE(h.start(std::move(cfg), serve));
        {
            Client client(h.addr());
            client.send("PROXY TCP4 198.51.100.1 198.51.100.2 40000 80\r\nping");
            EXPECT_EQ(client.recv(4), c.admitted ? "ping" : "");
        }
        h.stop();
        if (c.admitted) {
            const auto acc = h.of_kind(events::EventKind::ProxyProtocolAccepted);
            ASSERT_EQ(acc.size(), 1u);
            EXPECT_EQ(acc[0].message, "proxy preamble accepted (proxy_v1)");
            EXPECT_EQ(field(acc[0], "source"), "\"source\": \"proxy_v1\"");
            EXPECT_EQ(field(acc[0], "effective"), "\"effective\": \"198.51.100.1:40000\"");
            std::lock_guard lock(seen->mu);
            ASSERT_EQ(seen->metas.size(), 1u);
            const auto& m = seen->metas[0];
            EXPECT_EQ(m.remote_address->address(), asio::ip::make_address("127.0.0.1"));
            EXPECT_EQ(m.proxy_source_address,
                      asio::ip::tcp::endpoint(asio::ip::make_address("198.51.100.1"), 40000));
            EXPECT_EQ(m.proxy_destination_address,
                      asio::ip::tcp::endpoint(asio::ip::make_address("198.51.100.2"), 80));
            EXPECT_EQ(m.proxy_source_kind, http::ForwardingSource::ProxyV1);
        } else {
            const auto rej = h.of_kind(events::EventKind::ProxyProtocolRejected);
            ASSERT_EQ(rej.size(), 1u);
            EXPECT_EQ(rej[0].severity, events::Severity::Warn);
            EXPECT_EQ(rej[0].message, "proxy preamble rejected: untrusted peer");
            EXPECT_EQ(field(rej[0], "category"), "\"category\": \"untrusted_peer\"");
            EXPECT_EQ(rej[0].connection_id, 1u);
            EXPECT_TRUE(seen->metas.empty());
        }
    }
}

TEST(Server, SilentTrustedPeerTimesOut) {
    ServerHarness h;
    auto cfg = test_config();
    cfg.proxy.proxy_protocol = true;
    cfg.proxy.trusted_peers = {http::TrustedPeer::parse("127.0.0.1").value()};
    cfg.proxy.proxy_protocol_timeout = Duration::from_millis(20);
    ASSERT_TRUE(h.start(std::move(cfg), EchoServe{}));
    Client silent(h.addr());
    EXPECT_TRUE(silent.closed_by_peer());
    h.stop();
    const auto rej = h.of_kind(events::EventKind::ProxyProtocolRejected);
    ASSERT_EQ(rej.size(), 1u);
    EXPECT_EQ(rej[0].message, "proxy preamble rejected: timeout");
    EXPECT_EQ(field(rej[0], "category"), "\"category\": \"timeout\"");
}

// ---------------------------------------------------------------------------
// TLS

struct TlsFiles {
    fs::path dir;
    std::string cert, key;
    TlsFiles() {
        std::string tmpl = (fs::temp_directory_path() / "tarnwick-server-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
        dir = tmpl;
        EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, pkey);
        X509_sign(x, pkey, EVP_sha256());
        cert = (dir / "cert.pem").string();
        key = (dir / "key.pem").string();
        FILE* f = std::fopen(cert.c_str(), "w");
        PEM_write_X509(f, x);
        std::fclose(f);
        f = std::fopen(key.c_str(), "w");
        PEM_write_PKCS8PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        X509_free(x);
        EVP_PKEY_free(pkey);
    }
    ~TlsFiles() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

TEST(Server, TlsHandshakeOutcomes) {
    TlsFiles files;
    auto tls = build_tls_server_config(files.cert, files.key);
    ASSERT_TRUE(tls) << tls.error().display();
    ServerHarness h;
    auto cfg = test_config();
    cfg.tls = tls.value();
    cfg.limits.tls_handshake_timeout = Duration::from_millis(200);
    EchoServe serve;
    auto seen = serve.seen;
    ASSERT_TRUE(h.start(std::move(cfg), serve));

    {  // a TLS client is served over TLS
        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_verify_mode(asio::ssl::verify_none);
        asio::ssl::stream<asio::ip::tcp::socket> client(io, ctx);
        client.next_layer().connect(h.addr());
        client.handshake(asio::ssl::stream_base::client);
        asio::write(client, asio::buffer(std::string("ping")));
        std::string got(4, '\0');
        asio::read(client, asio::buffer(got));
        EXPECT_EQ(got, "ping");
    }
    {  // plain text to the TLS port
        Client plain(h.addr());
        plain.send("GET / HTTP/1.1\r\nhost: x\r\n\r\n");
        EXPECT_TRUE(plain.closed_by_peer());
    }
    {  // silence
        Client silent(h.addr());
        EXPECT_TRUE(silent.closed_by_peer());
    }
    h.stop();
    const auto ok = h.of_kind(events::EventKind::TlsHandshakeSuccess);
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].to_text_line(), "[DEBUG] tls_handshake_success: TLS handshake completed conn=1");
    const auto failed = h.of_kind(events::EventKind::TlsHandshakeFailure);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].to_text_line(), "[WARN] tls_handshake_failure: TLS handshake failed conn=2");
    const auto timed_out = h.of_kind(events::EventKind::TlsHandshakeTimeout);
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0].to_text_line(), "[WARN] tls_handshake_timeout: TLS handshake timeout conn=3");
    std::lock_guard lock(seen->mu);
    ASSERT_EQ(seen->metas.size(), 1u);
    EXPECT_TRUE(seen->metas[0].is_tls);
    ASSERT_TRUE(seen->metas[0].tls_summary);
}

TEST(Server, SetUpCutShortByTheGraceDeadlineIsAborted) {
    TlsFiles files;
    for (const bool proxy : {false, true}) {
        SCOPED_TRACE(proxy ? "PROXY read" : "TLS handshake");
        ServerHarness h;
        auto cfg = test_config();
        cfg.limits.graceful_shutdown_timeout = Duration::from_millis(30);
        cfg.limits.tls_handshake_timeout = Duration::from_secs(60);
        if (proxy) {
            cfg.proxy.proxy_protocol = true;
            cfg.proxy.trusted_peers = {http::TrustedPeer::parse("127.0.0.1").value()};
            cfg.proxy.proxy_protocol_timeout = Duration::from_secs(60);
        } else {
            cfg.tls = build_tls_server_config(files.cert, files.key).value();
        }
        ASSERT_TRUE(h.start(std::move(cfg), EchoServe{}));
        Client silent(h.addr());
        while (h.of_kind(events::EventKind::ConnectionAccepted).empty()) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(h.stop(), ShutdownOutcome::Timeout);
        h.collect();
        EXPECT_EQ(kinds_of(h.events, {events::EventKind::TlsHandshakeFailure, events::EventKind::TlsHandshakeTimeout,
                                      events::EventKind::ProxyProtocolRejected, events::EventKind::ConnectionPanic}),
                  std::vector<events::EventKind>{});
        EXPECT_EQ(h.of_kind(events::EventKind::ShutdownComplete)[0].message, "shutdown complete: Timeout (aborted=1)");
    }
}

TEST(Server, TlsBehindAProxyPreambleInOneSegment) {
    TlsFiles files;
    ServerHarness h;
    auto cfg = test_config();
    cfg.tls = build_tls_server_config(files.cert, files.key).value();
    cfg.proxy.proxy_protocol = true;
    cfg.proxy.trusted_peers = {http::TrustedPeer::parse("127.0.0.1").value()};
    EchoServe serve;
    auto seen = serve.seen;
    ASSERT_TRUE(h.start(std::move(cfg), serve));
    {
        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_verify_mode(asio::ssl::verify_none);
        asio::ssl::stream<asio::ip::tcp::socket> client(io, ctx);
        client.next_layer().connect(h.addr());
        // MSG_MORE holds the preamble back so it leaves with the client hello.
        const std::string line = "PROXY TCP4 203.0.113.7 203.0.113.8 51000 443\r\n";
        ::send(client.next_layer().native_handle(), line.data(), line.size(), MSG_MORE | MSG_NOSIGNAL);
        client.handshake(asio::ssl::stream_base::client);
        asio::write(client, asio::buffer(std::string("ping")));
        std::string got(4, '\0');
        asio::read(client, asio::buffer(got));
        EXPECT_EQ(got, "ping");
    }
    h.stop();
    std::lock_guard lock(seen->mu);
    ASSERT_EQ(seen->metas.size(), 1u);
    const auto& m = seen->metas[0];
    EXPECT_TRUE(m.is_tls);
    EXPECT_EQ(m.proxy_source_address, asio::ip::tcp::endpoint(asio::ip::make_address("203.0.113.7"), 51000));
    EXPECT_EQ(m.proxy_source_kind, http::ForwardingSource::ProxyV1);
}

TEST(ServerHandleStartup, ReadinessTexts) {
    struct Case {
        LifecycleState state;
        const char* error;  // nullptr: ready
    };
    const Case cases[] = {
        {LifecycleState::Running, nullptr},
        {LifecycleState::Failed, "server failed during startup"},
        {LifecycleState::Created, "server not ready: in created state"},
        {LifecycleState::Stopped, "server not ready: in stopped state"},
        {LifecycleState::Starting, "startup readiness timeout: server is starting after 0s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error ? c.error : "ready");
        auto lifecycle = Lifecycle::create();
        testing::CapturingEmitter out;
        switch (c.state) {
            case LifecycleState::Running: (void)lifecycle->start(); (void)lifecycle->mark_running(); break;
            case LifecycleState::Failed: lifecycle->mark_failed(); break;
            case LifecycleState::Stopped: lifecycle->begin_drain(out.emitter); break;
            case LifecycleState::Starting: (void)lifecycle->start(); break;
            default: break;
        }
        ServerHandle handle({}, shutdown_broadcast().first, lifecycle, out.emitter, {}, {});
        asio::io_context io;
        auto fut = asio::co_spawn(io, handle.wait_for_startup(Duration::from_millis(1)), asio::use_future);
        io.run();
        auto r = fut.get();
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        } else {
            EXPECT_TRUE(r);
        }
    }
}

TEST(ConnectionSetup, CurrentTlsConfigPrefersTheReplaceableSlot) {
    TlsFiles files;
    auto a = build_tls_server_config(files.cert, files.key).value();
    auto b = build_tls_server_config(files.cert, files.key).value();
    auto slot = std::make_shared<ReloadableTlsConfig>();
    slot->replace(b);
    EXPECT_EQ(accept::current_tls_config(nullptr, nullptr), nullptr);
    EXPECT_EQ(accept::current_tls_config(a, nullptr), a);
    EXPECT_EQ(accept::current_tls_config(a, slot), b);
}

// ---------------------------------------------------------------------------
// The static-file server with the real driver

// A file the page cache holds is read on the connection's own task, one it
// does not hold on the blocking pool the builder was given, which goes with
// the runtime. Which of the two a read meets is the kernel's to say, so the
// test says it for each request.
TEST(StaticServer, ServesAFileOverARawSocket) {
    using testing_page_cache::Cache;
    using testing_page_cache::PageCacheAs;
    const fs::path root = fs::temp_directory_path() / ("tarnwick-static-" + std::to_string(::getpid()));
    fs::create_directories(root);
    std::ofstream(root / "hello.txt", std::ios::binary) << "hello world";
    {
        testing::CapturingEmitter out;
        concurrency::Runtime rt(2);
        auto serve = std::make_shared<ServeConfig>();
        serve->root = root.string();
        auto prepared = ServerBuilder()
                            .serve_config(serve)
                            .bind(any_port())
                            .emitter(out.emitter)
                            .blocking_pool(rt.blocking_pool())
                            .build();
        ASSERT_TRUE(prepared) << prepared.error().display();
        auto handle = start_static(std::move(prepared).value(), rt.executor());
        ASSERT_TRUE(handle) << handle.error().display();
        auto ready = rt.block_on(handle->wait_for_startup(Duration::from_secs(30)));
        ASSERT_TRUE(ready && ready.value());
        Client c(handle->local_addr());
        // In this order: a pool thread, once made, stays a while.
        for (const Cache cache : {Cache::HoldsEverything, Cache::HoldsNothing}) {
            SCOPED_TRACE(cache == Cache::HoldsEverything ? "cached" : "not cached");
            const PageCacheAs as(cache);
            c.send("GET /hello.txt HTTP/1.1\r\nhost: localhost\r\n\r\n");
            std::string reply;
            while (reply.find("hello world") == std::string::npos) {
                const std::string more = c.recv(1);
                if (more.empty()) break;
                reply += more;
            }
            EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
            EXPECT_NE(reply.find("content-length: 11\r\n"), std::string::npos) << reply;
            EXPECT_TRUE(reply.ends_with("\r\n\r\nhello world")) << reply;
            if (cache == Cache::HoldsEverything) {
                EXPECT_GE(PageCacheAs::served(), 1u);
                EXPECT_EQ(rt.blocking_pool().thread_count(), 0u);
            } else {
                EXPECT_GE(PageCacheAs::refused(), 1u);
                EXPECT_GE(rt.blocking_pool().thread_count(), 1u);
            }
        }
        // The connection now idles in keep-alive; a graceful stop ends it.
        auto r = rt.block_on([](ServerHandle& h) -> asio::awaitable<ShutdownResult> {
            co_return co_await h.stop_and_wait();
        }(*handle));
        ASSERT_TRUE(r && r.value());
        EXPECT_EQ(r.value().value(), ShutdownOutcome::Clean);
        EXPECT_TRUE(c.closed_by_peer());
    }
    fs::remove_all(root);
}

// Over TLS the driver ends a connection with close_notify, so the client
// reads a clean end (not a truncated stream) and the server keeps the session
// in its cache: a second connection resumes it.
TEST(StaticServer, TlsConnectionEndsWithCloseNotifyAndTheSessionResumes) {
    const fs::path root = fs::temp_directory_path() / ("tarnwick-static-tls-" + std::to_string(::getpid()));
    fs::create_directories(root);
    std::ofstream(root / "hello.txt", std::ios::binary) << "hello world";
    TlsFiles files;
    {
        testing::CapturingEmitter out;
        concurrency::Runtime rt(2);
        auto serve = std::make_shared<ServeConfig>();
        serve->root = root.string();
        auto cfg = test_config();
        cfg.tls = build_tls_server_config(files.cert, files.key).value();
        auto prepared =
            ServerBuilder().runtime_config(cfg).serve_config(serve).bind(any_port()).emitter(out.emitter).build();
        ASSERT_TRUE(prepared) << prepared.error().display();
        auto handle = start_static(std::move(prepared).value(), rt.executor());
        ASSERT_TRUE(handle) << handle.error().display();
        auto ready = rt.block_on(handle->wait_for_startup(Duration::from_secs(30)));
        ASSERT_TRUE(ready && ready.value());

        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_verify_mode(asio::ssl::verify_none);
        SSL_SESSION* session = nullptr;
        for (int round = 0; round < 2; ++round) {
            asio::ssl::stream<asio::ip::tcp::socket> client(io, ctx);
            client.next_layer().connect(handle->local_addr());
            timeval tv{5, 0};  // a safety net against hangs, not a limit under test
            ::setsockopt(client.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            if (session != nullptr) SSL_set_session(client.native_handle(), session);
            client.handshake(asio::ssl::stream_base::client);
            EXPECT_EQ(SSL_session_reused(client.native_handle()) == 1, round == 1);
            asio::write(client, asio::buffer(std::string("GET /hello.txt HTTP/1.1\r\nhost: localhost\r\n"
                                                         "connection: close\r\n\r\n")));
            std::string reply;
            boost::system::error_code ec;
            char buf[512];
            for (;;) {
                const std::size_t n = client.read_some(asio::buffer(buf), ec);
                if (ec) break;
                reply.append(buf, n);
            }
            EXPECT_EQ(ec, asio::error::eof) << ec.message();  // stream_truncated without close_notify
            client.shutdown(ec);  // our own close_notify keeps the session resumable on our side
            EXPECT_NE(reply.find("\r\n\r\nhello world"), std::string::npos) << reply;
            if (round == 0) session = SSL_get1_session(client.native_handle());
        }
        SSL_SESSION_free(session);
        auto r = rt.block_on([](ServerHandle& h) -> asio::awaitable<ShutdownResult> {
            co_return co_await h.stop_and_wait();
        }(*handle));
        ASSERT_TRUE(r && r.value());
    }
    fs::remove_all(root);
}

// ---------------------------------------------------------------------------
// The caller-owned serve and the texts

TEST(CallerServe, InvalidConfigurationRefusesTheConnection) {
    testing::CapturingEmitter out;
    auto cfg = test_config();
    auto limits = SharedLimits::create(cfg, out.emitter);
    ASSERT_TRUE(limits);
    cfg.limits.max_connections = 0;
    ServerShared shared{std::make_shared<const RuntimeConfig>(cfg),
                        std::make_shared<const SharedLimits>(std::move(limits).value())};
    auto refused = admit_caller_owned(shared, 7);
    EXPECT_FALSE(refused);
    auto evs = out.sink->take();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].severity, events::Severity::Error);
    EXPECT_EQ(evs[0].kind, events::EventKind::ConnectionRejected);
    EXPECT_EQ(evs[0].connection_id, 7u);
    EXPECT_EQ(evs[0].message, "caller-owned connection rejected invalid RuntimeConfig: " + cfg.check().error().display());

    shared = ServerShared(std::make_shared<const RuntimeConfig>(test_config()), shared.limits);
    auto copies = admit_caller_owned(shared, 8);
    ASSERT_TRUE(copies);
    // Every connection is driven with the settings derived once per server.
    ASSERT_TRUE(copies->settings);
    EXPECT_EQ(copies->settings.get(), shared.settings.get());
    EXPECT_EQ(copies->settings->keep_alive_idle_timeout, shared.config->limits.keep_alive_idle_timeout);
    // The copy's pools are the server's.
    auto permit = copies->limits->file_streams.try_acquire();
    EXPECT_EQ(shared.limits->file_streams.available(), shared.limits->file_streams.capacity() - 1);
    EXPECT_TRUE(out.sink->take().empty());
}

// The notice is sticky: a receiver made after the shutdown was sent (a
// connection accepted just before it) still sees it; closing wakes all too.
TEST(ShutdownBroadcast, EveryReceiverSeesTheNoticeWhenEverItWasMade) {
    {
        auto [tx, rx] = shutdown_broadcast();
        EXPECT_FALSE(rx.is_ready());
        auto early = rx.subscribe();
        tx.send();
        EXPECT_TRUE(rx.is_ready());
        EXPECT_TRUE(early.is_ready());
        EXPECT_TRUE(rx.subscribe().is_ready());
        // A wait of a receiver made after the send completes too.
        asio::io_context io;
        auto done = asio::co_spawn(io, rx.subscribe().wait(), asio::use_future);
        io.run();
        EXPECT_NO_THROW(done.get());
    }
    {
        auto [tx, rx] = shutdown_broadcast();
        { ShutdownSender copy = tx; }
        EXPECT_FALSE(rx.subscribe().is_ready());  // a copy going away does not close the broadcast
        { auto gone = std::move(tx); }  // the last sender: closed
        EXPECT_TRUE(rx.is_ready());
        EXPECT_TRUE(rx.subscribe().is_ready());
    }
}

// A hook fires once: on the send, on the last sender going away, or at once
// when made after either; a hook that went away first never fires.
TEST(ShutdownBroadcast, HooksFireOnceAndNotAfterTheyAreGone) {
    const ShutdownHook::Fire count = [](const std::shared_ptr<void>& t) { ++*std::static_pointer_cast<int>(t); };
    auto [tx, rx] = shutdown_broadcast();
    auto first = std::make_shared<int>(0);
    auto second = std::make_shared<int>(0);
    auto gone = std::make_shared<int>(0);
    {
        ShutdownHook a(rx.subscribe(), first, count);
        ShutdownHook b(rx.subscribe(), second, count);
        { ShutdownHook c(rx.subscribe(), gone, count); }
        EXPECT_EQ(*first + *second, 0);
        tx.send();
        tx.send();
        EXPECT_EQ(*first, 1);
        EXPECT_EQ(*second, 1);
        EXPECT_EQ(*gone, 0);
        auto late = std::make_shared<int>(0);
        ShutdownHook d(rx.subscribe(), late, count);
        EXPECT_EQ(*late, 1);
    }
    auto [tx2, rx2] = shutdown_broadcast();
    auto closed = std::make_shared<int>(0);
    ShutdownHook e(rx2.subscribe(), closed, count);
    { auto last = std::move(tx2); }
    EXPECT_EQ(*closed, 1);
}

TEST(ShutdownOutcomeText, DisplayAndDebugNames) {
    struct Case {
        ShutdownOutcome o;
        const char* text;
        const char* debug;
    };
    for (const Case c : {Case{ShutdownOutcome::Clean, "clean shutdown", "Clean"},
                         Case{ShutdownOutcome::Timeout, "shutdown timed out", "Timeout"},
                         Case{ShutdownOutcome::Forced, "forced shutdown", "Forced"}}) {
        EXPECT_EQ(display(c.o), c.text);
        EXPECT_EQ(debug_name(c.o), c.debug);
    }
}

TEST(ListenerEndpointText, Variants) {
    const auto v6 = asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 8443);
    const std::vector<ListenerEndpoint> eps{ListenerEndpoint::tcp(v6), ListenerEndpoint::unix_socket("/run/x.sock")};
    EXPECT_EQ(endpoint_text(eps), "tcp-0 tcp/[::1]:8443, unix-0 unix//run/x.sock");
    EXPECT_EQ(ListenerEndpoint::unix_socket(std::nullopt).display(), "unix-0 unix/abstract-or-unnamed");
}

}  // namespace
}  // namespace tarnwick::core
