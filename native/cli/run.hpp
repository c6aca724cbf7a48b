// The command-line program: parse the arguments, print the usage text, the
// version line or an error, build the serve configuration, choose where
// events go, prepare TLS, serve files on a single-threaded runtime on the
// calling thread until a stop signal arrives, and stop within the grace
// period. The result is the exit status, 0 or 1.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/duration.hpp"
#include "base/result.hpp"
#include "cli/args.hpp"
#include "concurrency/blocking_pool.hpp"
#include "core/runtime_config.hpp"
#include "core/serve_config.hpp"
#include "events/sinks.hpp"

namespace tarnwick::cli {

// The package takes its version from this line too (pyproject.toml reads it).
inline constexpr std::string_view VERSION_LINE = "tarnwick 0.2.2";

// The whole usage text, ending with the newline of its last line.
std::string usage_text();

// The serve configuration of a run: fixed values and the options.
core::ServeConfig serve_config_from(const args::CliOptions& options);
// The same, validated; the error joins every issue with "; ".
Result<core::ServeConfig, std::string> checked_serve_config(const args::CliOptions& options);

// The sink for a log format and the quiet flag.
std::shared_ptr<events::EventSink> choose_sink(args::LogFormatChoice format, bool quiet);

// Runs the command line; blocks the calling thread for the whole run.
int run(std::span<const std::string> argv);

// Builds and starts the server, waits for a stop signal, then shuts the
// server down within `grace`. Runs on the current (single-threaded) runtime
// and registers the stop signals on `listeners`; file bodies are read on
// that runtime's `blocking_pool` when one is given.
boost::asio::awaitable<int> run_cli_server(core::RuntimeConfig config, std::shared_ptr<const core::ServeConfig> serve,
                                           std::string_view scheme, Duration grace,
                                           std::shared_ptr<boost::asio::signal_set> listeners,
                                           concurrency::BlockingPool* blocking_pool = nullptr);

// What a run serves on its runtime: given the run's stop-signal listeners
// and the runtime's blocking pool, the exit status.
using RuntimeServe = std::function<boost::asio::awaitable<int>(std::shared_ptr<boost::asio::signal_set>,
                                                               concurrency::BlockingPool&)>;

// Runs `serve` to completion on a single-threaded runtime on the calling
// thread, then tears the runtime down (what still runs on it ends there).
// None when the runtime cannot be built (the error is emitted).
std::optional<int> serve_on_own_runtime(const RuntimeServe& serve);

}  // namespace tarnwick::cli
