/*
 * Runs the command line from arguments to exit status. Options are parsed and checked first, then
 * the event sink is installed, TLS material is loaded and a private runtime is started to host the
 * server coroutine. That coroutine registers for stop signals, starts the server, waits for a
 * signal or for the server to end, and shuts down within a grace period. Problems found before the
 * sink is installed are written straight to stderr; later ones go out as events. Status 0 means
 * help, version or a requested shutdown that completed, and 1 any failure.
 */
#include "cli/run.hpp"

#include <array>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/socket_address.hpp"
#include "cli/shutdown_signal.hpp"
#include "concurrency/deadline.hpp"
#include "concurrency/runtime.hpp"
#include "core/server.hpp"
#include "core/server_builder.hpp"
#include "core/tls_config.hpp"
#include "events/emitter.hpp"
#include "concurrency/start_guard.hpp"

namespace tarnwick::cli {
namespace {

namespace asio = boost::asio;
using events::EventKind;
using events::Severity;

// One line of the usage text. The blanks are counted by hand: option length plus blanks is 26 for
// the aligned rows, as with "--public" (8 + 18), while longer options carry a small gap of their
// own.
struct UsageLine {
    std::string_view option;
    int blanks;
    std::string_view description;
};

// The size is written out, so a new row needs a new count: too many rows do not compile, and too
// few would leave empty lines in the help. The defaults quoted here repeat those in
// serve_config_from, and both must change together.
constexpr std::array<UsageLine, 30> OPTION_LINES = {{
    {"--directory <DIR>", 9, "Root directory to serve (default: current directory)"},
    {"--bind <HOST[:PORT]>", 6, "Bind host or host:port (default: 127.0.0.1)"},
    {"--port <PORT>", 13, "Bind port (default: 8000)"},
    {"--addr <HOST:PORT>", 8, "Full socket address (cannot combine with --bind)"},
    {"--public", 18, "Acknowledge public exposure intent (required for 0.0.0.0 or ::)"},
    {"--directory-listing", 7, "Enable directory listing (disabled by default)"},
    {"--follow-symlinks", 9, "Follow symlinks (denied by default)"},
    {"--allow-dotfiles", 10, "Allow dotfile serving (denied by default)"},
    {"--log-format <FORMAT>", 5, "Log format: text, json, none (default: text)"},
    {"--quiet", 19, "Suppress routine informational output (warn/error only)"},
    {"--max-connections <N>", 6, "Max concurrent connections (default: 64)"},
    {"--max-file-streams <N>", 5, "Max concurrent file streams (default: 32)"},
    {"--max-in-flight-requests <N>", 2, "Max concurrent service executions (default: 64)"},
    {"--header-timeout <SECS>", 4, "Header read timeout in seconds (default: 10)"},
    {"--connection-total-timeout <SECS>", 2, "Total connection lifetime timeout in seconds (default: 60)"},
    {"--handler-timeout <SECS>", 3, "Handler invocation timeout in seconds (default: 30)"},
    {"--body-read-timeout <SECS>", 1, "Request body read timeout in seconds (default: 30)"},
    {"--keep-alive-idle-timeout <SECS>", 2, "Idle keep-alive close in seconds (default: 60)"},
    {"--max-requests-per-connection <N>", 2, "Max requests per connection, 0 = unlimited (default: 0)"},
    {"--response-write-timeout <SECS>", 2, "Response no-progress timeout in seconds (default: 30)"},
    {"--max-buf-size <BYTES>", 5, "HTTP/1 parser buffer ceiling in bytes (default: 65536)"},
    {"--max-headers <N>", 10, "Max request header fields (default: 100)"},
    {"--max-header-bytes <BYTES>", 1, "Max aggregate header bytes, 431 on excess (default: 32768)"},
    {"--max-request-target-bytes <BYTES>", 2, "Max request-target bytes, 414 on excess (default: 8192)"},
    {"--content-type <TYPE>", 6, "Fallback MIME type for unknown extensions"},
    {"-H, --header <NAME> <VALUE>", 2,
     "Add a safe header to final 200 responses (repeatable; --header=NAME=VALUE also accepted)"},
    {"--tls-cert <PATH>", 10, "PEM certificate chain (enables TLS)"},
    {"--tls-key <PATH>", 11, "PEM private key (defaults to --tls-cert)"},
    {"-h, --help", 16, "Print this help message"},
    {"-V, --version", 13, "Print version"},
}};

constexpr std::array<UsageLine, 2> POSITIONAL_LINES = {{
    {"PORT", 22, "Port to listen on (default: 8000)"},
    {"DIRECTORY", 17, "Directory to serve (default: current directory)"},
}};

void append_lines(std::string& out, std::span<const UsageLine> lines) {
    // The second field prints an empty string padded to a width taken from the next argument,
    // which yields exactly l.blanks spaces.
    for (const auto& l : lines) fmt::format_to(std::back_inserter(out), "  {}{:{}}{}\n", l.option, "", l.blanks, l.description);
}

void emit(Severity severity, EventKind kind, std::string message) {
    events::sinks::emit_event(events::sinks::global_sink(), events::Event::new_owned(severity, kind, std::move(message)));
}

void emit(events::Event event) { events::sinks::emit_event(events::sinks::global_sink(), std::move(event)); }

// Installs the chosen sink, and an emitter over it, where none is installed yet.
void install_sink(std::shared_ptr<events::EventSink> sink) {
    // The sink is passed without a move, because the emitter takes it afterwards when the call
    // succeeds.
    if (events::sinks::set_global_sink(sink)) events::set_default_emitter(events::EventEmitter(std::move(sink)));
}

// INFO process_starting "tarnwick 0.2.2" with the eight start-up fields.
events::Event startup_event(const core::ServeConfig& cfg) {
    // The version field is the text after the first space, so "tarnwick 0.2.2" gives "0.2.2". With
    // no space, find returns npos, adding 1 wraps to 0 and the whole line is used.
    return events::Event(Severity::Info, EventKind::ProcessStarting, VERSION_LINE)
        .with_field("version", std::string(VERSION_LINE.substr(VERSION_LINE.find(' ') + 1)))
        .with_field("bind", socket_address_text(cfg.bind_address))
        .with_field("root", cfg.root)
        .with_field("directory_listing", cfg.static_policy.directory_listing)
        .with_field("symlinks_followed", cfg.static_policy.follow_symlinks)
        .with_field("dotfiles_served", cfg.static_policy.allow_dotfiles)
        .with_field("max_connections", cfg.max_connections)
        .with_field("max_file_streams", cfg.max_file_streams);
}

// The result is dropped on purpose of the cast: a failed write to stdout or stderr does not alter
// the exit status.
void write_out(int fd, std::string_view text) { (void)events::sinks::write_all(fd, text); }

}  // namespace

std::string usage_text() {
    std::string out =
        "Usage: tarnwick [OPTIONS] [PORT] [DIRECTORY]\n"
        "\n"
        "tarnwick: a hardened static file server\n"
        "\n"
        "Options:\n";
    append_lines(out, OPTION_LINES);
    out += "\nPositional arguments:\n";
    append_lines(out, POSITIONAL_LINES);
    out +=
        "\n"
        "Positional slots are PORT followed by DIRECTORY. Explicit port sources\n"
        "(--port, --addr, or --bind HOST:PORT) occupy PORT; --bind HOST leaves\n"
        "PORT available. Once PORT is occupied, the next positional is DIRECTORY\n"
        "verbatim, including numeric names. --bind and --addr cannot be combined.\n";
    return out;
}

// Copies the parsed options into a full configuration without judging them; checked_serve_config
// does the validation. Options left out take the default given to value_or, and fields set to
// plain constants, such as the 10 second grace period, cannot be changed from the command line.
core::ServeConfig serve_config_from(const args::CliOptions& o) {
    core::ServeConfig c;
    c.header_read_timeout = o.header_timeout.value_or(Duration::from_secs(10));
    c.tls_handshake_timeout = Duration::from_secs(10);
    c.connection_total_timeout = o.connection_total_timeout.value_or(Duration::from_secs(60));
    c.handler_timeout = o.handler_timeout.value_or(Duration::from_secs(30));
    c.body_read_timeout = o.body_read_timeout.value_or(Duration::from_secs(30));
    c.graceful_shutdown_timeout = Duration::from_secs(10);
    c.keep_alive_idle_timeout = o.keep_alive_idle_timeout.value_or(Duration::from_secs(60));
    c.response_write_timeout = o.response_write_timeout.value_or(Duration::from_secs(30));
    c.max_connections = o.max_connections.value_or(64);
    c.max_file_streams = o.max_file_streams.value_or(32);
    c.max_in_flight_requests = o.max_in_flight_requests.value_or(64);
    c.max_request_body_bytes = 0;
    c.max_listing_entries = 4096;
    c.max_listing_response_bytes = 1048576;
    c.stream_chunk_size = 131072;
    c.max_extra_response_headers = 32;
    c.max_extra_response_header_bytes = 8192;
    c.max_buf_size = o.max_buf_size.value_or(65536);
    c.max_headers = o.max_headers.value_or(100);
    c.max_header_bytes = o.max_header_bytes.value_or(32768);
    c.max_request_target_bytes = o.max_request_target_bytes.value_or(8192);
    using Rpc = args::RequestsPerConnection::Kind;
    // A missing value means no limit, so the number is passed on for the Limit kind alone; any
    // other kind leaves the field empty.
    c.max_requests_per_connection = o.max_requests_per_connection.kind == Rpc::Limit
                                        ? std::optional<std::uint64_t>(o.max_requests_per_connection.limit)
                                        : std::nullopt;
    c.root = o.directory;
    c.default_content_type = o.content_type;
    c.extra_response_headers = o.headers;
    c.bind_address = o.bind;
    // The values are matched to fields by position, so the order of the three option flags must
    // follow the declaration of StaticPolicy. The last two are fixed.
    c.static_policy = staticfiles::StaticPolicy{o.directory_listing, o.follow_symlinks, o.allow_dotfiles, true, true};
    c.error_policy = core::ErrorPolicy::Minimal;
    return c;
}

// Gathers every issue that validate reports into one message, so a user with several bad values
// sees them together. A configuration is returned just when the list is empty.
Result<core::ServeConfig, std::string> checked_serve_config(const args::CliOptions& options) {
    core::ServeConfig cfg = serve_config_from(options);
    const auto issues = cfg.validate();
    if (!issues.empty()) return Err{core::join_issues(issues)};
    return cfg;
}

// None is decided first, so quiet makes no difference to it. For the other formats quiet wraps the
// stderr sink in a filter set at Warn, which holds back events such as "Listening".
std::shared_ptr<events::EventSink> choose_sink(args::LogFormatChoice format, bool quiet) {
    if (format == args::LogFormatChoice::None) return std::make_shared<events::NullSink>();
    auto stderr_sink = std::make_shared<events::StderrSink>(
        format == args::LogFormatChoice::Json ? events::LogFormat::Json : events::LogFormat::Text);
    if (!quiet) return stderr_sink;
    return std::make_shared<events::SeverityFilterSink>(std::move(stderr_sink), Severity::Warn);
}

// Serves until a stop is requested or the server ends, and returns the exit status. The scheme is
// a view and the pool a raw pointer, so both must outlive the coroutine; run passes string
// literals and the pool of the runtime that hosts it. A null pool leaves the builder without one
// from the caller.
asio::awaitable<int> run_cli_server(core::RuntimeConfig config, std::shared_ptr<const core::ServeConfig> serve,
                                    std::string_view scheme, Duration grace,
                                    std::shared_ptr<asio::signal_set> listeners,
                                    concurrency::BlockingPool* blocking_pool) {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;

    auto builder = core::ServerBuilder().runtime_config(std::move(config)).serve_config(serve);
    // The builder's setter is called on an rvalue, so the result has to be assigned back before
    // build.
    if (blocking_pool) builder = std::move(builder).blocking_pool(*blocking_pool);
    auto prepared = std::move(builder).build();
    if (!prepared) {
        emit(Severity::Error, EventKind::ProcessStarting,
             fmt::format("failed to build server: {}", prepared.error().display()));
        co_return 1;
    }

    // Lets the exits below end the signal task, which would otherwise go on waiting for a signal
    // nobody needs. The slot is tied to this object, which therefore has to stay in the frame
    // while the task can be cancelled.
    asio::cancellation_signal abort_signal_task;
    auto [tx, rx] = shutdown::signal_channel();
    asio::co_spawn(ex, shutdown::shutdown_signal(std::move(tx), listeners),
                   asio::bind_cancellation_slot(abort_signal_task.slot(), [](std::exception_ptr) {}));
    // Let the task register its listeners before anything is bound: a stop
    // signal sent once the port answers is always seen.
    co_await asio::post(ex, concurrency::awaitable_guarded);

    auto started = core::start_static(std::move(prepared).value(), ex);
    if (!started) {
        // The signal task is already running at this point, unlike at the failed build above, so
        // it is cancelled before leaving.
        abort_signal_task.emit(asio::cancellation_type::terminal);
        emit(Severity::Error, EventKind::ProcessStarting, fmt::format("error: {}", started.error().display()));
        co_return 1;
    }
    core::ServerHandle handle = std::move(started).value();
    // Read from the handle and not from the configuration: with a configured port of 0 the system
    // picks the port at bind time.
    const std::string addr = socket_address_text(handle.local_addr());
    emit(events::Event::new_owned(Severity::Info, EventKind::ListenerReady,
                                  fmt::format("Listening: {}://{}", scheme, addr))
             .with_field("addr", addr));

    // A stop signal, or the server stopping by itself (its listener failed):
    // nothing would serve while the run waited on for a signal.
    auto first = co_await (rx.recv() || handle.wait());
    abort_signal_task.emit(asio::cancellation_type::terminal);
    // The index follows the operands of ||: 0 is the signal channel and 1 is the server's own end.
    // Nobody asked for a stop in the second case, so the status is 1 even if the server reports a
    // normal result.
    if (first.index() == 1) {
        const core::ShutdownResult& stopped = std::get<1>(first);
        const std::string why =
            stopped.ok() ? std::string(core::display(stopped.value())) : stopped.error().display();
        emit(Severity::Error, EventKind::ShutdownComplete,
             fmt::format("server stopped without a shutdown request: {}", why));
        co_return 1;
    }
    // Any receipt other than Notice means that no signal was delivered. The server is still shut
    // down in the ordinary way, after a warning, because it could no longer be told to stop.
    if (std::get<0>(first) != shutdown::Receipt::Notice)
        emit(Severity::Warn, EventKind::ShutdownRequested, "shutdown signal handler unavailable; shutting down");

    emit(Severity::Info, EventKind::ShutdownRequested, fmt::format("shutting down (grace period: {}s)", grace.secs));
    handle.shutdown();

    // The slot passes a cancellation of this coroutine on to the scope, so that the wait below can
    // be ended from outside as well as by the deadline.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // The grace period is counted from here, just after shutdown was requested, and not from the
    // start of the server. With the configured 10 seconds the wait ends at most about 10 seconds
    // later.
    concurrency::DeadlineScope grace_scope(ex, deadline_after(grace), state.slot());
    const std::optional<core::ShutdownResult> ended = co_await concurrency::run_until(handle.stop_and_wait(), grace_scope);
    // An empty optional means the wait was cut off before the server finished. Returning lets
    // serve_on_own_runtime stop its context and tear down what is left.
    if (!ended) {
        emit(Severity::Warn, EventKind::ShutdownComplete, "shutdown timed out, forcing");
        co_return 1;
    }
    const core::ShutdownResult& result = *ended;
    if (!result.ok()) {
        emit(Severity::Error, EventKind::ShutdownComplete, fmt::format("shutdown error: {}", result.error().display()));
        co_return 1;
    }
    const std::string outcome(core::display(result.value()));
    emit(events::Event::new_owned(Severity::Info, EventKind::ShutdownComplete, outcome).with_field("result", outcome));
    co_return 0;
}

// Maps each outcome to a process status and fixes the order of the start-up steps: the
// configuration is valid before a sink is installed, and the certificate is loaded before a
// runtime exists, so these failures need no teardown.
int run(std::span<const std::string> argv) {
    auto parsed = args::parse_args(argv);
    if (!parsed) {
        const std::string& text = parsed.error();
        // parse_args reports help and version through its error side with marker texts. They are
        // sorted out first, since they go to stdout with status 0 whereas a real error goes to
        // stderr with 1.
        if (text == args::HELP) {
            write_out(1, usage_text());
            return 0;
        }
        if (text == args::VERSION) {
            write_out(1, fmt::format("{}\n", VERSION_LINE));
            return 0;
        }
        write_out(2, fmt::format("error: {}\n", text));
        return 1;
    }
    const args::CliOptions& options = parsed.value();

    auto checked = checked_serve_config(options);
    if (!checked) {
        write_out(2, fmt::format("error: {}\n", checked.error()));
        return 1;
    }
    // From here on failures are reported as events. With the None format the chosen sink is a
    // NullSink, and the exit status is then what tells of a failure.
    install_sink(choose_sink(options.log_format, options.quiet));

    core::SharedTlsServerConfig tls;
    if (options.tls_cert) {
        // Dereferencing tls_key relies on parse_args having filled it whenever tls_cert is set;
        // the usage text names the certificate path as its default.
        auto built = core::build_tls_server_config(*options.tls_cert, *options.tls_key);
        if (!built) {
            emit(Severity::Error, EventKind::ProcessStarting, fmt::format("error: {}", built.error().display()));
            return 1;
        }
        tls = std::move(built).value();
    }

    // The configuration is moved out of checked, which must not be read after this line. It is
    // shared as const because the server keeps using it alongside this function.
    auto serve = std::make_shared<const core::ServeConfig>(std::move(checked).value());
    emit(startup_event(*serve));
    if (tls) {
        emit(Severity::Info, EventKind::ProcessStarting,
             fmt::format("TLS enabled, certificate: {}", *options.tls_cert));
    }

    // The lambda is a coroutine that captures by reference, so the closure and the locals it names
    // must live until it ends. They do, because serve_on_own_runtime blocks until the runtime has
    // stopped and been destroyed.
    const std::optional<int> status = serve_on_own_runtime(
        [&](std::shared_ptr<asio::signal_set> listeners, concurrency::BlockingPool& pool) -> asio::awaitable<int> {
            auto runtime_config = serve->to_runtime_config();
            if (!runtime_config) {
                emit(Severity::Error, EventKind::ProcessStarting,
                     fmt::format("error: {}", runtime_config.error().display()));
                co_return 1;
            }
            core::RuntimeConfig config = std::move(runtime_config).value();
            config.tls = tls;
            co_return co_await run_cli_server(std::move(config), serve, tls ? "https" : "http",
                                              serve->graceful_shutdown_timeout, std::move(listeners), &pool);
        });
    // The optional is empty when the runtime could not be built, which has already been reported,
    // so it becomes 1 too.
    return status.value_or(1);
}

// Hosts one coroutine on a runtime of its own and blocks until it ends. An empty result means the
// coroutine was never started; otherwise the result is its status, with an exception that leaves
// it counted as 1.
std::optional<int> serve_on_own_runtime(const RuntimeServe& serve) {
    // Held in an optional so that construction can sit inside the try block and destruction can be
    // placed by hand below.
    std::optional<concurrency::Runtime> runtime;
    try {
        runtime.emplace(0);
    } catch (const std::exception& e) {
        emit(Severity::Error, EventKind::ProcessStarting,
             fmt::format("failed to build runtime: {}", events::sanitize_message(e.what())));
        return std::nullopt;
    }
    shutdown::StopListeners listeners(runtime->executor());
    // Starts as failure and stays so if run() returns without the completion handler having set
    // it.
    int status = 1;
    // Completion of the coroutine is what stops the context and lets run() return. The handler
    // writes to locals by reference, which works because this function stays in run() until then.
    asio::co_spawn(runtime->executor(), serve(listeners.set(), runtime->blocking_pool()),
                   [&](std::exception_ptr e, int s) {
                       status = e ? 1 : s;
                       runtime->context().stop();
                   });
    runtime->run();
    // The earlier handling of the stop signals is back before the teardown,
    // which may take a while; whatever still runs on the runtime
    // (connections of a shutdown that timed out) ends there.
    listeners.release();
    // This destroys the runtime ahead of the listeners object, against the usual reverse order of
    // locals, so release() has to come before it while the executor still exists.
    runtime.reset();
    return status;
}

}  // namespace tarnwick::cli
