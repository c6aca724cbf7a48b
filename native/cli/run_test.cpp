/*
 * Checks how command-line options turn into a serve configuration, an event sink and the usage
 * text, then runs the server itself to check its exit status and its signal handling. The
 * configuration tests pass argument lists through parsed() and compare the resulting fields. The
 * run tests go through serve_on_own_runtime(), which gives a coroutine the stop-signal listeners
 * and a blocking pool and returns its status. They raise real signals in the test process, so they
 * save the signal dispositions and ignore the signals before the runtime starts.
 */
#include "cli/run.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/shutdown_signal.hpp"
#include "concurrency/runtime.hpp"

namespace tarnwick::cli {
namespace {

// A parse failure is recorded without stopping the test, because a fatal assertion cannot be used
// in a function that returns a value. The caller then goes on with default options. The error is
// only read when the check fails.
args::CliOptions parsed(std::vector<std::string> argv) {
    auto r = args::parse_args(argv);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : args::CliOptions{};
}

TEST(ServeConfigFromOptions, Defaults) {
    const core::ServeConfig c = serve_config_from(parsed({}));
    EXPECT_EQ(c.header_read_timeout, Duration::from_secs(10));
    EXPECT_EQ(c.tls_handshake_timeout, Duration::from_secs(10));
    EXPECT_EQ(c.connection_total_timeout, Duration::from_secs(60));
    EXPECT_EQ(c.handler_timeout, Duration::from_secs(30));
    EXPECT_EQ(c.body_read_timeout, Duration::from_secs(30));
    EXPECT_EQ(c.graceful_shutdown_timeout, Duration::from_secs(10));
    EXPECT_EQ(c.keep_alive_idle_timeout, Duration::from_secs(60));
    EXPECT_EQ(c.response_write_timeout, Duration::from_secs(30));
    EXPECT_EQ(c.max_connections, 64u);
    EXPECT_EQ(c.max_file_streams, 32u);
    EXPECT_EQ(c.max_in_flight_requests, 64u);
    EXPECT_EQ(c.max_request_body_bytes, 0u);
    EXPECT_EQ(c.max_listing_entries, 4096u);
    // 1 MiB, and the chunk size below is 128 KiB.
    EXPECT_EQ(c.max_listing_response_bytes, 1048576u);
    EXPECT_EQ(c.stream_chunk_size, 131072u);
    EXPECT_EQ(c.max_extra_response_headers, 32u);
    EXPECT_EQ(c.max_extra_response_header_bytes, 8192u);
    EXPECT_EQ(c.max_buf_size, 65536u);
    EXPECT_EQ(c.max_headers, 100u);
    EXPECT_EQ(c.max_header_bytes, 32768u);
    EXPECT_EQ(c.max_request_target_bytes, 8192u);
    // With no option given the limit is an empty optional, not a large number.
    EXPECT_FALSE(c.max_requests_per_connection.has_value());
    EXPECT_EQ(c.root, ".");
    EXPECT_EQ(c.default_content_type, "application/octet-stream");
    EXPECT_TRUE(c.extra_response_headers.empty());
    EXPECT_EQ(c.bind_address, args::Endpoint(boost::asio::ip::make_address("127.0.0.1"), 8000));
    // The flags are positional. The first three are off here and are turned on by the three
    // switches in the next test; the last two are true in both.
    EXPECT_EQ(c.static_policy, (staticfiles::StaticPolicy{false, false, false, true, true}));
    EXPECT_EQ(c.error_policy, core::ErrorPolicy::Minimal);
    // serve_config_from() returns a bare configuration with no way to report an issue, so the
    // defaults are put through validation separately.
    EXPECT_TRUE(checked_serve_config(parsed({})).ok());
}

// Apart from the two zeros, the numeric options carry different values, so a value that lands in
// another option's field fails the comparison.
TEST(ServeConfigFromOptions, OptionsTakeTheirFields) {
    const core::ServeConfig c = serve_config_from(parsed(
        {"--header-timeout", "1", "--connection-total-timeout", "0", "--handler-timeout", "3", "--body-read-timeout",
         "4", "--keep-alive-idle-timeout", "5", "--response-write-timeout", "6", "--max-connections", "7",
         "--max-file-streams", "8", "--max-in-flight-requests", "9", "--max-buf-size", "10000", "--max-headers", "11",
         "--max-header-bytes", "2048", "--max-request-target-bytes", "256", "--max-requests-per-connection", "12",
         "--content-type", "text/plain", "-H", "X-A", "1", "--directory-listing", "--follow-symlinks",
         "--allow-dotfiles", "--port", "0", "site"}));
    EXPECT_EQ(c.header_read_timeout, Duration::from_secs(1));
    EXPECT_EQ(c.connection_total_timeout, Duration::from_secs(0));
    EXPECT_EQ(c.handler_timeout, Duration::from_secs(3));
    EXPECT_EQ(c.body_read_timeout, Duration::from_secs(4));
    EXPECT_EQ(c.keep_alive_idle_timeout, Duration::from_secs(5));
    EXPECT_EQ(c.response_write_timeout, Duration::from_secs(6));
    EXPECT_EQ(c.max_connections, 7u);
    EXPECT_EQ(c.max_file_streams, 8u);
    EXPECT_EQ(c.max_in_flight_requests, 9u);
    EXPECT_EQ(c.max_buf_size, 10000u);
    EXPECT_EQ(c.max_headers, 11u);
    EXPECT_EQ(c.max_header_bytes, 2048u);
    EXPECT_EQ(c.max_request_target_bytes, 256u);
    EXPECT_EQ(c.max_requests_per_connection, 12u);
    EXPECT_EQ(c.default_content_type, "text/plain");
    EXPECT_EQ(c.extra_response_headers, (std::vector<core::HeaderPair>{{"X-A", "1"}}));
    EXPECT_EQ(c.static_policy, (staticfiles::StaticPolicy{true, true, true, true, true}));
    EXPECT_EQ(c.root, "site");
    EXPECT_EQ(c.bind_address.port(), 0);
    // Zero becomes an empty optional, the same state as leaving the option out, whereas a zero
    // total timeout above stays a duration of zero.
    EXPECT_FALSE(serve_config_from(parsed({"--max-requests-per-connection", "0"})).max_requests_per_connection);
}

TEST(ServeConfigFromOptions, IssuesAreJoined) {
    // The second case gives its options in the opposite order to the expected issues, so the order
    // comes from the checks and not from the command line. In the third, a total of 5s is below
    // the given 6s and also below the two 30s defaults, so two options lead to three issues.
    const struct {
        std::vector<std::string> argv;
        const char* error;
    } cases[] = {
        {{"--header-timeout", "0"}, "header_read_timeout must be > 0: got 0s"},
        {{"--max-headers", "0", "--header-timeout", "0"},
         "header_read_timeout must be > 0: got 0s; max_headers must be > 0: got 0"},
        {{"--connection-total-timeout", "5", "--header-timeout", "6"},
         "header_read_timeout must be <= connection_total_timeout: got 6s; handler_timeout must be <= "
         "connection_total_timeout: got 30s; body_read_timeout must be <= connection_total_timeout: got 30s"},
    };
    for (const auto& c : cases) {
        auto r = checked_serve_config(parsed(c.argv));
        // Fatal, so that error() is not read from a result that holds a configuration.
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(CliSink, ChosenByFormatAndQuiet) {
    using events::Severity;
    // Quiet drops Debug and Info but keeps Warn and Error, in both written formats. With None
    // nothing is enabled, whatever the quiet flag says. Each expectation column covers two
    // severities.
    const struct {
        args::LogFormatChoice format;
        bool quiet;
        bool info_written;
        bool warn_written;
    } cases[] = {
        {args::LogFormatChoice::Text, false, true, true}, {args::LogFormatChoice::Json, false, true, true},
        {args::LogFormatChoice::Text, true, false, true}, {args::LogFormatChoice::Json, true, false, true},
        {args::LogFormatChoice::None, false, false, false}, {args::LogFormatChoice::None, true, false, false},
    };
    for (const auto& c : cases) {
        auto sink = choose_sink(c.format, c.quiet);
        EXPECT_EQ(sink->enabled(Severity::Debug), c.info_written);
        EXPECT_EQ(sink->enabled(Severity::Info), c.info_written);
        EXPECT_EQ(sink->enabled(Severity::Warn), c.warn_written);
        EXPECT_EQ(sink->enabled(Severity::Error), c.warn_written);
    }
    // The enabled() answers are the same for Text and Json, so the concrete sink type and its
    // format have to be looked at directly.
    auto json = std::dynamic_pointer_cast<events::StderrSink>(choose_sink(args::LogFormatChoice::Json, false));
    ASSERT_TRUE(json);
    EXPECT_EQ(json->format(), events::LogFormat::Json);
    EXPECT_TRUE(std::dynamic_pointer_cast<events::NullSink>(choose_sink(args::LogFormatChoice::None, true)));
}

TEST(Usage, LayoutOfTheOptionLines) {
    const std::string text = usage_text();
    EXPECT_TRUE(text.starts_with("Usage: tarnwick [OPTIONS] [PORT] [DIRECTORY]\n\ntarnwick: a hardened static file "
                                 "server\n\nOptions:\n  --directory <DIR>         Root directory to serve"));
    EXPECT_NE(text.find("\n  -h, --help                Print this help message\n"), std::string::npos);
    EXPECT_NE(text.find("\n  PORT                      Port to listen on (default: 8000)\n"), std::string::npos);
    // Descriptions normally start after 28 columns. This option with its placeholder fills all 28
    // (2 + 19 + 1 + 6), so one space is added and its description starts one column later.
    EXPECT_NE(text.find("\n  --body-read-timeout <SECS> Request body"), std::string::npos);
    EXPECT_TRUE(text.ends_with("--bind and --addr cannot be combined.\n"));
    // Sections are separated by a single blank line.
    EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
}

// Counts the entries Linux lists for this process. The descriptor the iteration itself opens is
// counted too, but equally in each call, so two counts can be compared.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Listening sockets of this process.
std::set<int> listening_descriptors() {
    std::set<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t len = sizeof(listening);
        // The listing also names files, pipes and the directory being read. The query fails for
        // those, and it yields zero for sockets that are not listening, so both kinds are left
        // out.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening) out.insert(fd);
    }
    return out;
}

// How a test run ends: by SIGINT, by its own start failing, or by its
// listener failing (shut down under the accept loop).
enum class Ending { Interrupt, ByItself, ListenerFails };

// Runs the serve step on a runtime of its own. With Interrupt, SIGINT is
// raised every 20 ms until the run ends: one raised before the run listens
// for it is ignored. ListenerFails shuts the new listener down; a run that
// keeps waiting is interrupted after a few seconds instead of hanging.
int serve_until_stopped(std::vector<std::string> argv, Ending ending) {
    namespace asio = boost::asio;
    auto serve = std::make_shared<const core::ServeConfig>(serve_config_from(parsed(std::move(argv))));
    auto config = serve->to_runtime_config();
    EXPECT_TRUE(config.ok());
    // -1 lies outside the exit statuses 0 and 1, so a setup problem cannot pass for the result of
    // a run.
    if (!config.ok()) return -1;

    // Must come before the next line: the guard saves the disposition found here and puts it back
    // on return, after the run is over.
    shutdown::SignalDispositionGuard dispositions;
    std::signal(SIGINT, SIG_IGN);
    // Taken before the run so that listeners the test already holds, such as the one keeping the
    // busy port, are not shut down along with the server's.
    const std::set<int> listening_before = listening_descriptors();
    // The set is passed by value because the coroutine outlives the call that creates it. The loop
    // has no exit of its own; it ends when the runtime is torn down.
    auto interrupter = [](int rounds_first, std::set<int> before) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int round = 0;; ++round) {
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::use_awaitable);
            // With 250 rounds of 20 ms, the listeners are shut down repeatedly for about 5 s
            // before the first SIGINT. Repeating matters because the server may not be listening
            // yet in the first rounds. With 0 rounds, SIGINT starts after 20 ms.
            if (round < rounds_first) {
                // Shut down rather than closed: the descriptor number stays with the server, which
                // can still close it itself.
                for (int fd : listening_descriptors())
                    if (!before.contains(fd)) ::shutdown(fd, SHUT_RDWR);
                continue;
            }
            std::raise(SIGINT);
        }
    };
    // The call blocks until the run is over, so capturing locals by reference is fine even though
    // the coroutine suspends.
    const auto status = serve_on_own_runtime(
        [&](std::shared_ptr<asio::signal_set> listeners, concurrency::BlockingPool& pool) -> asio::awaitable<int> {
            // The interrupter shares the run's executor and its single thread, so it gets its
            // turns while the server is waiting.
            const auto ex = co_await asio::this_coro::executor;
            if (ending != Ending::ByItself)
                asio::co_spawn(ex, interrupter(ending == Ending::ListenerFails ? 250 : 0, listening_before),
                               [](std::exception_ptr) {});
            // Moves the configuration out of the enclosing function, so this callable can serve
            // one run only.
            co_return co_await run_cli_server(std::move(config).value(), serve, "http", Duration::from_secs(10),
                                              std::move(listeners), &pool);
        });
    // An empty status means that the runtime could not be built.
    return status.value_or(-1);
}

TEST(RunCliServer, StatusOfARun) {
    namespace asio = boost::asio;
    asio::io_context ctx;
    // Port 0 lets the system pick a free port. The acceptor holds it for the whole test, so the
    // run that asks for the same port cannot listen on it.
    asio::ip::tcp::acceptor taken(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string busy_port = std::to_string(taken.local_endpoint().port());
    const std::string root = TARNWICK_SOURCE_DIR;
    // Counted after the acceptor is open, so that its descriptors appear in both counts.
    const std::size_t fds_before = open_descriptors();

    EXPECT_EQ(serve_until_stopped({"--port", "0", root}, Ending::Interrupt), 0);
    // ByItself starts no interrupter, so this run and the next must end through their own start
    // failure.
    EXPECT_EQ(serve_until_stopped({"--port", "0", root + "/no-such-directory"}, Ending::ByItself), 1);
    EXPECT_EQ(serve_until_stopped({"--port", busy_port, root}, Ending::ByItself), 1);
    // A server that stops by itself ends the run at once, as a failure.
    EXPECT_EQ(serve_until_stopped({"--port", "0", root}, Ending::ListenerFails), 1);
    // Successful and failed runs alike must leave no descriptor behind.
    EXPECT_EQ(open_descriptors(), fds_before);
}

// Stops a run with a real SIGTERM while a pool job stays active into the teardown, and has that
// job record the dispositions it finds there.
TEST(ServeOnOwnRuntime, EarlierDispositionsAreBackBeforeTheTeardown) {
    namespace asio = boost::asio;
    shutdown::SignalDispositionGuard outer;
    const std::array<int, 3> numbers = {SIGINT, SIGTERM, SIGHUP};
    // Ignoring is a value that can be told apart from the default action, which is what would be
    // left if nothing were restored.
    for (int sig : numbers) std::signal(sig, SIG_IGN);
    // Starts out as null handlers, which differ from SIG_IGN, so a slot the job never filled fails
    // the final comparison.
    std::array<void (*)(int), 3> during_teardown{};
    // Atomic because the pool job sets it while the runtime thread polls it.
    std::atomic<bool> probing{false};
    const auto status = serve_on_own_runtime(
        [&](std::shared_ptr<asio::signal_set> listeners, concurrency::BlockingPool& pool) -> asio::awaitable<int> {
            const auto ex = co_await asio::this_coro::executor;
            auto [tx, rx] = shutdown::signal_channel();
            asio::co_spawn(ex, shutdown::shutdown_signal(std::move(tx), listeners), [](std::exception_ptr) {});
            // Going once through the queue lets the task spawned above run up to its wait. Raised
            // any earlier, SIGTERM would be ignored and the receive below would never finish.
            co_await asio::post(ex, asio::use_awaitable);  // the listeners are registered
            std::raise(SIGTERM);
            const shutdown::Receipt receipt = co_await rx.recv();
            EXPECT_EQ(receipt, shutdown::Receipt::Notice);
            // Waits for the teardown (the pool refuses work once it shuts
            // down), then looks at how the process handles the signals.
            EXPECT_TRUE(pool.execute([&pool, &numbers, &during_teardown, &probing] {
                // From here the job submits empty jobs every millisecond until one is refused,
                // which marks the start of the pool's shutdown.
                probing = true;
                while (pool.execute([] {})) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                for (std::size_t i = 0; i < numbers.size(); ++i) {
                    struct sigaction now{};
                    ::sigaction(numbers[i], nullptr, &now);
                    during_teardown[i] = now.sa_handler;
                }
            }));
            // A job still queued when the pool shuts down would be dropped.
            while (!probing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Reached only once the job is running. The value is neither 0 nor 1, so the check
            // below shows that the coroutine's own status is passed through.
            co_return 7;
        });
    EXPECT_EQ(status, 7);
    // A Ctrl-C during the teardown finds the earlier disposition, not the
    // default action that ends the process.
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(during_teardown[i], SIG_IGN) << numbers[i];
}

}  // namespace
}  // namespace tarnwick::cli
