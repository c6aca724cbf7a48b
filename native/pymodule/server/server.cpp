// The Python Server class: construction from the keyword options, start on a
// private runtime with a readiness wait, graceful stop, wait, drain request
// and forced shutdown.
//
// Locks: the three slots (bound address, handle, runtime) are plain mutexes.
// A thread that finds one taken releases the interpreter lock before it
// waits for it, so a stop that holds the runtime slot while it waits without
// the interpreter lock never deadlocks with a second call.
//
// Forks: a server does not cross fork(). A child finds the object's state
// made in its parent (runtime threads it does not have, slots that may stay
// locked) and puts a fresh one in its place, as for a server stopped: its
// methods return at once, the parent's state is never touched, freed or
// waited for, and the object can be started again in the child.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "base/socket_address.hpp"
#include "concurrency/deadline.hpp"
#include "concurrency/runtime.hpp"
#include "core/server.hpp"
#include "core/server_builder.hpp"
#include "events/event.hpp"
#include "events/sinks.hpp"
#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/forks.hpp"
#include "pymodule/gil.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/server/handler_service.hpp"
#include "pymodule/server/server_options.hpp"
#include "pymodule/text.hpp"
#include "concurrency/start_guard.hpp"

namespace tarnwick::py {
namespace {

namespace asio = boost::asio;
using concurrency::Runtime;
using core::LifecycleState;
using core::ServerHandle;

constexpr std::uint64_t kReadinessSecs = 30;
constexpr std::size_t kRuntimeWorkers = 2;

struct ServerState {
    ServerOptions options;
    std::unique_ptr<HandlerCell> handler_cell;  // none: static server
    // The process this state belongs to, as its count of forks.
    const std::uint64_t generation = fork_generation();

    std::mutex addr_mutex;
    std::optional<std::string> bound_addr;
    std::mutex handle_mutex;
    std::optional<ServerHandle> handle;
    std::mutex runtime_mutex;
    std::unique_ptr<Runtime> runtime;
    std::atomic<bool> start_in_progress{false};
    std::atomic<bool> was_started{false};

    ServerState(ServerOptions o, PyRef handler) : options(std::move(o)) {
        if (handler) {
            handler_cell = std::make_unique<HandlerCell>();
            handler_cell->handler = std::move(handler);
        }
    }
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    // Made in a process that this one was forked from.
    bool inherited() const noexcept { return generation != fork_generation(); }

    // A started server nobody stopped: the handler reference goes first, then
    // the handle (which requests the drain), then the runtime, shut down and
    // destroyed here, without the interpreter lock so handler calls can
    // finish. Only this state owns the runtime: its threads and the threads
    // outside it hold handles that the shutdown disarms.
    ~ServerState() {
        handler_cell.reset();
        handle.reset();
        if (!runtime) return;
        auto tear_down = [this] {
            runtime->shutdown();
            runtime.reset();
        };
        if (holds_gil()) {
            GilRelease unlocked;
            tear_down();
        } else {
            tear_down();
        }
    }
};

// An inherited state is left as it is, never freed: its destructor would
// wait for threads that only the parent has.
struct DropState {
    void operator()(ServerState* s) const noexcept {
        if (!s->inherited()) delete s;
    }
};
using Value = std::unique_ptr<ServerState, DropState>;

// The state a forked child serves from: the options and handler moved over
// from the parent's (nothing else in this process uses it, and neither
// needs a lock), a started server seen as stopped.
Value state_for_child(ServerState& inherited) {
    PyRef handler = inherited.handler_cell ? std::move(inherited.handler_cell->handler) : PyRef();
    Value fresh(new ServerState(std::move(inherited.options), std::move(handler)));
    fresh->was_started.store(inherited.was_started.load() || inherited.start_in_progress.load());
    return fresh;
}

// Called with the interpreter lock held, as every entry point is: the state
// is swapped before any thread of this process can use it.
ServerState& state_of(PyObject* self) {
    Value& value = value_of<Value>(self);
    if (value->inherited()) value = state_for_child(*value);
    return *value;
}

// Locks a slot; when another thread holds it, waits without the interpreter lock.
std::unique_lock<std::mutex> lock_slot(std::mutex& m) {
    std::unique_lock<std::mutex> lock(m, std::try_to_lock);
    if (!lock.owns_lock()) {
        GilRelease unlocked;
        lock.lock();
    }
    return lock;
}

// Tears a runtime down (joining its threads) without the interpreter lock.
void tear_down_unlocked(std::unique_ptr<Runtime> runtime) {
    if (!runtime) return;
    GilRelease unlocked;
    runtime->shutdown();
    runtime.reset();
}

// ---- start ---------------------------------------------------------------

struct StartOutcome {
    std::optional<ServerHandle> handle;
    std::optional<ErrorValue> error;

    static StartOutcome fail(ErrorValue e) {
        StartOutcome out;
        out.error = std::move(e);
        return out;
    }
};

ErrorValue runtime_error(std::string message) { return ErrorValue::builtin(BuiltinError::RuntimeError, std::move(message)); }
ErrorValue lifecycle_error(std::string message) { return ErrorValue::ours(ExceptionClass::LifecycleError, std::move(message)); }

// The readiness wait: done at once when running, else waits for the state
// to leave created and starting for at most 30 seconds.
asio::awaitable<std::optional<ErrorValue>> wait_for_startup(const ServerHandle& handle) {
    core::Lifecycle& lifecycle = *handle.lifecycle();
    if (lifecycle.state() == LifecycleState::Running) co_return std::nullopt;
    const auto deadline = deadline_after(Duration::from_secs(kReadinessSecs));
    bool expired = false;
    for (;;) {
        const std::uint64_t seen = lifecycle.state_watch().generation();
        const LifecycleState s = lifecycle.state();
        if (s != LifecycleState::Created && s != LifecycleState::Starting) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            expired = true;
            break;
        }
        co_await concurrency::wait_until(
            deadline, [&](auto token) { return lifecycle.state_watch().async_wait_changed(seen, token); });
    }
    const LifecycleState s = lifecycle.state();
    if (s == LifecycleState::Running) co_return std::nullopt;
    if (s == LifecycleState::Failed) co_return runtime_error("server failed during startup");
    if (expired)
        co_return lifecycle_error(
            fmt::format("startup readiness timeout: server is {} after {}s", core::display(s), kReadinessSecs));
    co_return lifecycle_error(fmt::format("server not running: unexpected state {}", core::display(s)));
}

struct StartInputs {
    core::RuntimeConfig config;
    std::optional<core::ServeConfig> serve;     // static server
    std::shared_ptr<HandlerCell> handler;       // handler server
    std::uint64_t max_python_callbacks = 0;
    RequestBodyMode body_mode = RequestBodyMode::Reject;
    boost::asio::ip::tcp::endpoint bind_addr;
    asio::any_io_executor executor;
    concurrency::BlockingPool* pool = nullptr;  // the runtime's, which outlives the start
    RuntimeHandle runtime;
};

// Builds and starts the server on the new runtime and waits until it runs.
asio::awaitable<StartOutcome> start_block(StartInputs in) {
    core::ServerBuilder builder = core::ServerBuilder().runtime_config(std::move(in.config));
    if (in.serve) builder = std::move(builder).serve_config(std::make_shared<const core::ServeConfig>(*in.serve));
    builder = std::move(builder).bind(in.bind_addr);
    if (in.pool) builder = std::move(builder).blocking_pool(*in.pool);
    auto prepared = std::move(builder).build();
    if (!prepared) co_return StartOutcome::fail(runtime_error(fmt::format("failed to build server: {}", prepared.error().display())));

    Result<ServerHandle, core::ServerError> started = [&]() -> Result<ServerHandle, core::ServerError> {
        if (!in.handler) return core::start_static(std::move(prepared).value(), in.executor);
        auto service = std::make_shared<SyncHandlerService>(
            in.body_mode, std::move(in.handler),
            std::make_shared<CallbackLimit>(static_cast<std::size_t>(in.max_python_callbacks)), in.runtime,
            in.executor);
        return core::start_with_service(std::move(prepared).value(), in.executor, std::move(service));
    }();
    if (!started) co_return StartOutcome::fail(runtime_error(fmt::format("failed to start server: {}", started.error().display())));

    StartOutcome out;
    out.handle.emplace(std::move(started).value());
    if (auto failed = co_await wait_for_startup(*out.handle)) {
        out.handle.reset();  // asks the server to drain
        out.error = std::move(failed);
    }
    co_return out;
}

void emit_cap_warning() {
    events::sinks::emit_event(
        events::sinks::global_sink(),
        events::Event(events::Severity::Warn, events::EventKind::ProcessStarting,
                      "handler/body timeout exceeds connection_total_timeout; capped to connection_total_timeout"));
}

void start_body(ServerState& s) {
    // Step 1: a new reference to the handler; it stays in the cell.
    std::shared_ptr<HandlerCell> cell;
    if (s.handler_cell) {
        cell = std::make_shared<HandlerCell>();
        auto lock = lock_slot(s.handler_cell->mutex);
        if (!s.handler_cell->handler) throw_builtin(BuiltinError::RuntimeError, "handler already consumed");
        cell->handler = s.handler_cell->handler.clone();
    }
    // Steps 2 to 5: the configuration, capped and checked again.
    bool capped = false;
    auto config = server_runtime_config(s.options, &capped);
    if (capped) emit_cap_warning();
    if (!config) throw_builtin(BuiltinError::ValueError, std::move(config).error());
    if (auto r = config->validate(); !r)
        throw_builtin(BuiltinError::ValueError, fmt::format("configuration error: {}", r.error()));

    StartInputs in;
    in.config = std::move(config).value();
    if (!cell) in.serve = server_serve_config(s.options);
    in.handler = std::move(cell);
    in.max_python_callbacks = s.options.max_python_callbacks;
    in.body_mode = s.options.request_body_mode;
    in.bind_addr = s.options.bind_addr;

    // Steps 6 to 9, without the interpreter lock.
    std::unique_ptr<Runtime> runtime;
    StartOutcome outcome;
    {
        GilRelease unlocked;
        try {
            runtime = std::make_unique<Runtime>(kRuntimeWorkers);
        } catch (const std::exception& e) {
            outcome.error = runtime_error(e.what());
        }
        if (runtime) {
            in.executor = runtime->executor();
            in.pool = &runtime->blocking_pool();
            in.runtime = runtime->handle();
            auto done = runtime->block_on(start_block(std::move(in)));
            if (done) outcome = std::move(done).value();
            else if (done.error().out_of_memory()) outcome.error = ErrorValue::builtin(BuiltinError::MemoryError, "");
            else outcome.error = runtime_error(done.error().display());
            if (!outcome.handle) {
                runtime->shutdown();
                runtime.reset();
            }
        }
    }
    if (!outcome.handle) {
        if (outcome.error) throw PythonError(std::move(*outcome.error));
        throw_builtin(BuiltinError::RuntimeError, "failed to start server");
    }

    // Steps 10 and 11: the listening address, then the runtime and the handle.
    std::string addr = socket_address_text(outcome.handle->local_addr());
    std::optional<ServerHandle> old_handle;
    std::unique_ptr<Runtime> old_runtime;
    {
        auto lock = lock_slot(s.addr_mutex);
        s.bound_addr = std::move(addr);
    }
    {
        auto lock = lock_slot(s.runtime_mutex);
        old_runtime = std::exchange(s.runtime, std::move(runtime));
    }
    {
        auto lock = lock_slot(s.handle_mutex);
        old_handle = std::exchange(s.handle, std::move(outcome.handle));
    }
    s.was_started.store(true);
    old_handle.reset();  // asks an earlier server of this object to drain
    tear_down_unlocked(std::move(old_runtime));
}

void guarded_start(ServerState& s) {
    {
        auto handle_lock = lock_slot(s.handle_mutex);
        auto runtime_lock = lock_slot(s.runtime_mutex);
        const bool free = !s.handle && !s.runtime && !s.start_in_progress.exchange(true);
        if (!free) throw_ours(ExceptionClass::LifecycleError, "Server already started");
    }
    try {
        start_body(s);
    } catch (...) {
        s.start_in_progress.store(false);
        throw;
    }
    s.start_in_progress.store(false);
}

// ---- stop ----------------------------------------------------------------

// The end of the drain; none when `limit` passed first.
asio::awaitable<std::optional<core::ShutdownResult>> stop_and_wait_within(ServerHandle handle, Duration limit) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    concurrency::DeadlineScope scope(co_await asio::this_coro::executor, deadline_after(limit), state.slot());
    co_return co_await concurrency::run_until(handle.stop_and_wait(), scope);
}

// A stop does not raise what went wrong in the drain; it reports it.
void report_stop(const events::EventEmitter& emitter, const std::optional<core::ShutdownResult>& ended) {
    std::string text;
    if (ended && !*ended) {
        text = fmt::format("server stop: {}", ended->error().display());
    } else if (!ended || ended->value() == core::ShutdownOutcome::Timeout) {
        text = "server stop: shutdown timed out";
    } else {
        return;
    }
    emitter.emit(events::Event(events::Severity::Warn, events::EventKind::ShutdownComplete, std::move(text)));
}

// True when the forced shutdown ended within `limit` with a clean outcome.
asio::awaitable<bool> force_shutdown_within(ServerHandle handle, Duration limit) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    concurrency::DeadlineScope scope(co_await asio::this_coro::executor, deadline_after(limit), state.slot());
    const auto done = co_await concurrency::run_until(handle.force_shutdown(limit), scope);
    co_return done && done->ok() && done->value() == core::ShutdownOutcome::Clean;
}

std::optional<ServerHandle> take_handle(ServerState& s) {
    auto lock = lock_slot(s.handle_mutex);
    return std::exchange(s.handle, std::nullopt);
}

void clear_addr(ServerState& s) {
    auto lock = lock_slot(s.addr_mutex);
    s.bound_addr.reset();
}

// The stop steps; `request_shutdown` is false for wait(), which lets
// stop_and_wait request it.
void stop_body(ServerState& s, std::optional<ServerHandle> handle, bool request_shutdown) {
    if (handle) {
        if (request_shutdown) handle->shutdown();
        auto lock = lock_slot(s.runtime_mutex);
        if (!s.runtime) {
            lock.unlock();
            handle.reset();
        } else {
            const Duration limit = s.options.graceful_shutdown_timeout.saturating_add(Duration::from_secs(2));
            const events::EventEmitter emitter = handle->emitter();
            GilRelease unlocked;
            auto ended = s.runtime->block_on(stop_and_wait_within(std::move(*handle), limit));
            handle.reset();
            if (ended) report_stop(emitter, ended.value());
        }
    }
    // Taken out of the slot first: a stop from one of this runtime's handler
    // calls may be waiting for the slot while the teardown waits for it.
    std::unique_ptr<Runtime> runtime;
    {
        auto lock = lock_slot(s.runtime_mutex);
        runtime = std::move(s.runtime);
    }
    tear_down_unlocked(std::move(runtime));
    clear_addr(s);
}

// ---- Python entry points ---------------------------------------------------

PyObject* type_object() noexcept;

PyObject* server_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    ParsedServerArgs parsed = parse_server_args(args, kwargs);
    return new_instance(type_object(), Value(new ServerState(std::move(parsed.options), std::move(parsed.handler))));
}

PyObject* server_repr(PyObject* self) {
    ServerState& s = state_of(self);
    auto lock = lock_slot(s.addr_mutex);
    if (!s.bound_addr) return new_str("<Server not started>");
    return new_str(fmt::format("<Server {}>", *s.bound_addr));
}

PyObject* get_addr(PyObject* self, void*) {
    ServerState& s = state_of(self);
    auto lock = lock_slot(s.addr_mutex);
    return new_optional_str(s.bound_addr);
}

PyObject* get_state(PyObject* self, void*) {
    ServerState& s = state_of(self);
    auto lock = lock_slot(s.handle_mutex);
    if (s.handle) return new_str(core::display(s.handle->lifecycle()->state()));
    return new_str(s.was_started.load() ? "stopped" : "created");
}

void no_arguments(const char* name, PyObject* args, PyObject* kwargs) { bind_arguments(name, args, kwargs, {}, 0, nullptr); }

PyObject* server_start(PyObject* self, PyObject* args, PyObject* kwargs) {
    no_arguments("start", args, kwargs);
    guarded_start(state_of(self));
    Py_RETURN_NONE;
}

PyObject* server_start_reserved(PyObject* self, PyObject* args, PyObject* kwargs) {
    no_arguments("start_reserved", args, kwargs);
    ServerState& s = state_of(self);
    {
        // Replacing a running server's runtime would silently end its listener.
        auto handle_lock = lock_slot(s.handle_mutex);
        auto runtime_lock = lock_slot(s.runtime_mutex);
        if (s.handle || s.runtime) throw_ours(ExceptionClass::LifecycleError, "Server already started");
    }
    start_body(s);
    Py_RETURN_NONE;
}

PyObject* server_enter(PyObject* self, PyObject* args, PyObject* kwargs) {
    no_arguments("__enter__", args, kwargs);
    guarded_start(state_of(self));
    Py_INCREF(self);
    return self;
}

PyObject* server_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* ignored[3];
    bind_arguments("__exit__", args, kwargs, {"_exc_type", "_exc_value", "_traceback"}, 3, ignored);
    ServerState& s = state_of(self);
    stop_body(s, take_handle(s), true);
    Py_RETURN_FALSE;
}

PyObject* server_stop(PyObject* self, PyObject* args, PyObject* kwargs) {
    no_arguments("stop", args, kwargs);
    ServerState& s = state_of(self);
    stop_body(s, take_handle(s), true);
    Py_RETURN_NONE;
}

PyObject* server_wait(PyObject* self, PyObject* args, PyObject* kwargs) {
    no_arguments("wait", args, kwargs);
    ServerState& s = state_of(self);
    if (auto handle = take_handle(s)) stop_body(s, std::move(handle), false);
    return new_str("stopped");
}

PyObject* server_shutdown(PyObject* self, PyObject* args, PyObject* kwargs) {
    no_arguments("shutdown", args, kwargs);
    ServerState& s = state_of(self);
    auto lock = lock_slot(s.handle_mutex);
    if (s.handle) s.handle->shutdown();
    Py_RETURN_NONE;
}

PyObject* server_force_shutdown(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* arg = nullptr;
    bind_arguments("force_shutdown", args, kwargs, {"timeout_secs"}, 0, &arg);
    const double secs = arg ? to_double(arg, "timeout_secs") : 10.0;
    const std::optional<Duration> limit = Duration::from_secs_f64(secs);
    if (!limit)
        throw_builtin(BuiltinError::ValueError, "timeout_secs must be a finite, non-negative number of seconds");

    ServerState& s = state_of(self);
    std::optional<ServerHandle> handle = take_handle(s);
    if (!handle) return new_str("clean");
    bool clean = false;
    {
        auto lock = lock_slot(s.runtime_mutex);
        if (s.runtime) {
            GilRelease unlocked;
            auto done = s.runtime->block_on(force_shutdown_within(std::move(*handle), *limit));
            clean = done && done.value();
            handle.reset();
        } else {
            handle.reset();
        }
    }
    {
        // Shut down without waiting: blocking threads finish on their own.
        auto lock = lock_slot(s.runtime_mutex);
        if (s.runtime) {
            s.runtime->shutdown(std::chrono::milliseconds(0));
            s.runtime.reset();
        }
    }
    clear_addr(s);
    return new_str(clean ? "clean" : "timeout");
}

PyObject* server_wait_ready(PyObject* self, PyObject* args, PyObject* kwargs) {
    no_arguments("wait_ready", args, kwargs);
    ServerState& s = state_of(self);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReadinessSecs);
    for (;;) {
        LifecycleState state;
        {
            auto lock = lock_slot(s.handle_mutex);
            if (!s.handle) throw_ours(ExceptionClass::LifecycleError, "server not started");
            state = s.handle->lifecycle()->state();
        }
        switch (state) {
            case LifecycleState::Running:
                Py_RETURN_NONE;
            case LifecycleState::Failed:
                throw_builtin(BuiltinError::RuntimeError, "server failed during startup");
            case LifecycleState::Starting:
                break;
            default:
                throw_ours(ExceptionClass::LifecycleError,
                           fmt::format("server not running: unexpected state {}", core::display(state)));
        }
        if (std::chrono::steady_clock::now() >= deadline)
            throw_ours(ExceptionClass::LifecycleError,
                       fmt::format("startup readiness timeout: server is starting after {}s", kReadinessSecs));
        GilRelease unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

PyMethodDef g_methods[] = {
    {"start", keywords_method<server_start>(), METH_VARARGS | METH_KEYWORDS, "start($self)\n--\n\n"},
    {"start_reserved", keywords_method<server_start_reserved>(), METH_VARARGS | METH_KEYWORDS, "start_reserved($self)\n--\n\n"},
    {"stop", keywords_method<server_stop>(), METH_VARARGS | METH_KEYWORDS, "stop($self)\n--\n\n"},
    {"wait_ready", keywords_method<server_wait_ready>(), METH_VARARGS | METH_KEYWORDS, "wait_ready($self)\n--\n\n"},
    {"shutdown", keywords_method<server_shutdown>(), METH_VARARGS | METH_KEYWORDS, "shutdown($self)\n--\n\n"},
    {"force_shutdown", keywords_method<server_force_shutdown>(), METH_VARARGS | METH_KEYWORDS,
     "force_shutdown($self, timeout_secs=10.0)\n--\n\n"},
    {"wait", keywords_method<server_wait>(), METH_VARARGS | METH_KEYWORDS, "wait($self)\n--\n\n"},
    {"__enter__", keywords_method<server_enter>(), METH_VARARGS | METH_KEYWORDS, "__enter__($self)\n--\n\n"},
    {"__exit__", keywords_method<server_exit>(), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"addr", entry<get_addr>, nullptr, nullptr, nullptr},
    {"state", entry<get_state>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDoc =
    "Server(root=None, bind=\"127.0.0.1\", port=8000, policy=None, handler=None, public=False, "
    "max_connections=64, max_file_streams=32, max_python_callbacks=8, header_timeout_secs=10, "
    "connection_total_timeout_secs=60, handler_timeout_secs=30, graceful_shutdown_timeout_secs=10, "
    "request_body_mode=\"reject\", max_request_body_bytes=0, body_timeout_secs=30, tls_certfile=None, "
    "tls_keyfile=None, default_content_type=\"application/octet-stream\", extra_response_headers=None, "
    "max_in_flight_requests=64, max_buf_size=65536, max_headers=100, max_header_bytes=32768, "
    "max_request_target_bytes=8192, keep_alive_idle_timeout_secs=60, max_requests_per_connection=None, "
    "response_write_timeout_secs=30, server_header=None, date_policy=\"system\", "
    "stripped_response_headers=None, error_policy=\"minimal\", trusted_proxies=None, trust_unix_local=False, "
    "proxy_protocol=False, forwarded_standard=False, forwarded_legacy=False)\n--\n\n"
    "Dropping a started Server without calling stop() (or leaving its context manager) tears down its "
    "asynchronous runtime synchronously when the last Python reference disappears. That teardown waits for "
    "in-flight handler calls to return (their connections close unanswered), so interpreter shutdown or garbage "
    "collection can stall while they run. Always stop a running server explicitly.";

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry<server_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<server_repr>)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

PyType_Spec g_spec = {"builtins.Server", static_cast<int>(sizeof(Instance<Value>)), 0, Py_TPFLAGS_DEFAULT, g_slots};

PyObject* type_object() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

RegisterClass reg(ClassId::Server, "Server", &type_object);

}  // namespace
}  // namespace tarnwick::py
