/*
 * Prepares listeners and shared state for a server and gives its owner a handle to stop it and
 * wait for it. prepare_start() checks the configuration, moves the lifecycle on, opens or adopts
 * the listeners and packs the parts for the accept loop; make_handle() joins the remaining parts
 * with the running task. The handle and the loop share the lifecycle, and a shutdown is announced
 * there and through the broadcast. Waiting follows lifecycle changes first and then joins the
 * task, whose result becomes the shutdown outcome.
 */
#include "core/server.hpp"
#include "concurrency/deadline.hpp"
#include "concurrency/start_guard.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace tarnwick::core {

namespace asio = boost::asio;

namespace {

// Gives each constructed handle a number for its panic text. Relaxed order is enough, as only
// uniqueness matters and no other data is published through it.
std::atomic<std::uint64_t> next_server_task_id{1};

// A descriptor the server adopts: close-on-exec and non-blocking.
void prepare_adopted(int fd) noexcept {
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The present flags are read first so that setting O_NONBLOCK keeps the others. If the read
    // fails, -1 must not be used as a flag set.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The local address is needed before the assignment because it tells whether the socket is IPv4 or
// IPv6. Should errno be 0 when the lookup fails, EINVAL takes its place so that the error is never
// a success code.
Result<TcpAcceptor, IoFailure> adopt_tcp(const asio::any_io_executor& ex, UniqueFd fd) {
    auto local = accept::local_address_of(fd.get());
    if (!local) return Err{IoFailure::os(errno ? errno : EINVAL)};
    prepare_adopted(fd.get());
    TcpAcceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.assign(local->protocol(), fd.get(), ec);
    if (ec) return Err{IoFailure::from_error_code(ec)};
    // Ownership is given up only after the acceptor has accepted the descriptor. Released earlier,
    // it would leak on a failed assignment; not released, it would have two owners.
    fd.release();
    return acceptor;
}

Result<UnixAcceptor, IoFailure> adopt_unix(const asio::any_io_executor& ex, UniqueFd fd) {
    prepare_adopted(fd.get());
    UnixAcceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) return Err{IoFailure::from_error_code(ec)};
    fd.release();
    return acceptor;
}

// The stored exception is rethrown to get at its message. One not derived from std::exception has
// no message to read and falls through to the short text.
std::string join_failure_text(std::uint64_t task_id, const concurrency::JoinError& e) {
    if (e.panic) {
        try {
            std::rethrow_exception(e.panic);
        } catch (const std::exception& ex) {
            return fmt::format("task {} panicked with message {}", task_id, ex.what());
        } catch (...) {
        }
    }
    return fmt::format("task {} panicked", task_id);
}

}  // namespace

namespace server {

Result<TcpAcceptor, IoFailure> bind_tcp(const asio::any_io_executor& ex, const asio::ip::tcp::endpoint& addr) {
    UniqueFd fd(::socket(addr.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Err{IoFailure::os(errno)};
    const int one = 1;
    // Must come before bind to have an effect on it; it allows a restart while old connections of
    // the port are still in TIME_WAIT.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) return Err{IoFailure::os(errno)};
    if (::bind(fd.get(), addr.data(), static_cast<socklen_t>(addr.size())) != 0) return Err{IoFailure::os(errno)};
    // The longest queue the system allows (the kernel caps SOMAXCONN at its
    // own limit): a burst of connections waits there while they are taken,
    // and a connection that finds the queue full waits a second for its SYN
    // to be sent again.
    if (::listen(fd.get(), asio::socket_base::max_listen_connections) != 0) return Err{IoFailure::os(errno)};
    TcpAcceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.assign(addr.protocol(), fd.get(), ec);
    if (ec) return Err{IoFailure::from_error_code(ec)};
    fd.release();
    return acceptor;
}

// Gives a path just for a socket bound in the file system. Another address family, an unnamed
// socket and an abstract one, whose name starts with a zero byte, give no value.
std::optional<std::string> unix_socket_path(int fd) {
    sockaddr_un addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
    if (addr.sun_family != AF_UNIX) return std::nullopt;
    const std::size_t offset = offsetof(sockaddr_un, sun_path);
    if (len <= offset || addr.sun_path[0] == '\0') return std::nullopt;  // unnamed or abstract
    // A path may fill sun_path without a terminating zero, so the length search is bounded by both
    // the reported length and the array.
    const std::size_t room = std::min<std::size_t>(len - offset, sizeof(addr.sun_path));
    return std::string(addr.sun_path, ::strnlen(addr.sun_path, room));
}

namespace {

// Whether a listener bound to `address` gives every connection it accepts
// that local address: not a wildcard, whose connections each have the
// address they were made to. An IPv4-mapped one is asked per connection.
bool accepts_on_one_address(const asio::ip::address& address) noexcept {
    return !address.is_unspecified() && !(address.is_v6() && address.to_v6().is_v4_mapped());
}

}  // namespace

// The configuration is checked before the lifecycle starts, so a bad one leaves the lifecycle
// untouched. The server is consumed along the way: its listeners and configuration are moved out.
Result<StartedParts, ServerError> prepare_start(PreparedServer& server, const asio::any_io_executor& runtime) {
    if (auto r = server.runtime_config.check(); !r) return Err{std::move(r).error()};
    if (auto r = server.lifecycle->start(); !r) return Err{std::move(r).error()};

    std::optional<TcpAcceptor> tcp;
    std::optional<asio::ip::tcp::endpoint> tcp_local;
    bool bound_here = false;  // an adopted listener may accept for other addresses (IP_TRANSPARENT)
    // Remembered now because the listener is moved away further down, while the choice of a TCP
    // listener depends on it.
    const bool has_unix = server.unix_listener.valid();
    if (const auto* addr = server.tcp_listener.address()) {
        auto bound = bind_tcp(runtime, *addr);
        if (!bound) return Err{ServerError::bind(std::move(bound).error())};
        tcp.emplace(std::move(bound).value());
        bound_here = true;
    } else if (server.tcp_listener.listener()) {
        auto adopted = adopt_tcp(runtime, server.tcp_listener.take_listener());
        if (!adopted) return Err{ServerError::bind(std::move(adopted).error())};
        tcp.emplace(std::move(adopted).value());
    } else if (!has_unix) {
        // The configured address is a fallback, used when neither a TCP nor a Unix listener was
        // given. A server with just a Unix listener opens no TCP port.
        auto bound = bind_tcp(runtime, server.runtime_config.bind_address);
        if (!bound) return Err{ServerError::bind(std::move(bound).error())};
        tcp.emplace(std::move(bound).value());
        bound_here = true;
    }
    if (tcp) {
        // Asked from the socket and not taken from the request: with port 0 the system picks the
        // port, and the endpoint has to show the real one.
        tcp_local = accept::local_address_of(tcp->native_handle());
        if (!tcp_local) return Err{ServerError::bind(IoFailure::os(errno ? errno : EINVAL))};
    }

    std::optional<UnixAcceptor> unix_listener;
    std::optional<std::string> unix_path;
    if (has_unix) {
        // The path is read while the server still holds the descriptor; the next line moves it
        // away.
        unix_path = unix_socket_path(server.unix_listener.get());
        auto adopted = adopt_unix(runtime, std::move(server.unix_listener));
        if (!adopted) return Err{ServerError::bind(std::move(adopted).error())};
        unix_listener.emplace(std::move(adopted).value());
    }

    std::vector<ListenerEndpoint> endpoints;
    if (tcp) endpoints.push_back(ListenerEndpoint::tcp(*tcp_local));
    if (unix_listener) {
        if (!tcp && (server.runtime_config.tls || server.runtime_config.tls_reloadable))
            return Err{ServerError::config(
                "TLS requires a TCP listener; Unix-domain sockets are plaintext and H3 is unavailable over them")};
        endpoints.push_back(ListenerEndpoint::unix_socket(std::move(unix_path)));
    }

    // Taken before the configuration is moved on the next line. The handle keeps this shared
    // pointer, so it refers to the same object as the running configuration.
    auto tls_reloadable = server.runtime_config.tls_reloadable;
    auto config = std::make_shared<const RuntimeConfig>(std::move(server.runtime_config));
    auto limits = SharedLimits::create(*config, server.emitter);
    if (!limits) return Err{std::move(limits).error()};
    // Has to be set before the limits are moved into a shared const object below.
    if (server.blocking_pool) limits.value().service->file_reads = connection::pool_spawner(*server.blocking_pool);
    concurrency::PermitPool admission(config->limits.max_connections);
    auto [sender, receiver] = shutdown_broadcast();

    return StartedParts{
        AcceptLoopInputs{std::move(tcp), tcp_local, std::move(unix_listener), endpoints,
                         ServerShared{config, std::make_shared<const SharedLimits>(std::move(limits).value())},
                         std::move(admission), std::move(receiver), server.lifecycle, runtime,
                         bound_here && tcp_local && accepts_on_one_address(tcp_local->address())},
        clone_endpoints(endpoints), std::move(sender), server.lifecycle, server.emitter, std::move(tls_reloadable)};
}

// Empties the parts it needs and leaves the accept loop's inputs alone; the task passed in is the
// one the handle will join.
ServerHandle make_handle(StartedParts& parts, concurrency::JoinHandle<ShutdownOutcome> task) {
    return ServerHandle(std::move(parts.endpoints), std::move(parts.sender), std::move(parts.lifecycle),
                        std::move(parts.emitter), std::move(task), std::move(parts.tls_reloadable));
}

}  // namespace server

ServerHandle::ServerHandle(std::vector<ListenerEndpoint> endpoints, ShutdownSender sender,
                           std::shared_ptr<Lifecycle> lifecycle, events::EventEmitter emitter,
                           concurrency::JoinHandle<ShutdownOutcome> task,
                           std::shared_ptr<ReloadableTlsConfig> tls_reloadable)
    : endpoints_(std::move(endpoints)),
      sender_(std::move(sender)),
      lifecycle_(std::move(lifecycle)),
      emitter_(std::move(emitter)),
      task_(std::move(task)),
      tls_reloadable_(std::move(tls_reloadable)),
      task_id_(next_server_task_id.fetch_add(1, std::memory_order_relaxed)) {
    // An empty join handle is dropped, so that a set task_ means there is something to join.
    if (!*task_) task_.reset();
}

ServerHandle& ServerHandle::operator=(ServerHandle&& other) noexcept {
    if (this != &other) {
        // The server held so far is told to stop before its lifecycle and sender are overwritten;
        // afterwards this handle could no longer reach it.
        if (lifecycle_ && task_) shutdown();
        endpoints_ = std::move(other.endpoints_);
        sender_ = std::move(other.sender_);
        lifecycle_ = std::move(other.lifecycle_);
        emitter_ = std::move(other.emitter_);
        // A moved-from optional still holds a value, so it is emptied explicitly and the other
        // handle no longer counts as having a task.
        task_ = std::exchange(other.task_, std::nullopt);
        tls_reloadable_ = std::move(other.tls_reloadable_);
        task_id_ = other.task_id_;
    }
    return *this;
}

ServerHandle::~ServerHandle() {
    // Requests the shutdown without waiting for it. A moved-from handle has no lifecycle and a
    // joined one no task, so neither sends a request.
    if (lifecycle_ && task_) shutdown();
}

asio::ip::tcp::endpoint ServerHandle::local_addr() const {
    for (const auto& e : endpoints_)
        if (e.kind == ListenerEndpoint::Kind::Tcp) return e.addr;
    throw std::logic_error("unix-only server has no TCP local address; use ServerHandle::endpoints()");
}

void ServerHandle::shutdown() const {
    // The drain is recorded before the signal goes out, so the lifecycle is told first and the
    // receivers after it.
    lifecycle_->begin_drain(emitter_);
    sender_.send();
}

asio::awaitable<ShutdownResult> ServerHandle::join_task(bool abort_first) {
    // Joining again after the task has been collected is allowed and reports Clean.
    if (!task_) co_return ShutdownOutcome::Clean;
    if (abort_first) task_->abort();
    auto [ec, result] = co_await task_->async_join(concurrency::awaitable_tuple_guarded);
    // Thrown before task_ is reset, so a cancelled wait leaves the task in place and a later call
    // can still join it.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // the wait was cancelled
    task_.reset();
    if (ec) co_return ShutdownOutcome::Clean;  // already joined elsewhere
    // After an abort request the outcome is Forced even if the task managed to finish with its own
    // result.
    if (result) co_return abort_first ? ShutdownOutcome::Forced : *result;
    if (result.error().is_cancelled()) co_return ShutdownOutcome::Forced;
    co_return Err{ServerError::accept(IoFailure::custom(
        IoErrorKind::Other, fmt::format("server task panicked: {}", join_failure_text(task_id_, result.error()))))};
}

asio::awaitable<ShutdownResult> ServerHandle::wait() {
    auto& changes = lifecycle_->change_broadcast();
    // The generation is read before the state. A change between the two reads makes the generation
    // differ from seen, so the wait does not sleep through it.
    const std::uint64_t seen = changes.generation();
    if (!is_terminal(lifecycle_->state())) co_await changes.async_wait_changed(seen, concurrency::awaitable_guarded);
    co_return co_await join_task(false);
}

asio::awaitable<ShutdownResult> ServerHandle::stop_and_wait() {
    if (!is_terminal(lifecycle_->state())) shutdown();
    co_return co_await wait();
}

asio::awaitable<ShutdownResult> ServerHandle::force_shutdown(Duration timeout) {
    shutdown();
    auto& changes = lifecycle_->change_broadcast();
    // Fixed once before the loop, so that wake-ups for intermediate changes do not extend the time
    // allowed.
    const auto deadline = deadline_after(timeout);
    for (;;) {
        const std::uint64_t seen = changes.generation();
        if (is_terminal(lifecycle_->state()) || std::chrono::steady_clock::now() >= deadline) break;
        co_await concurrency::wait_until(deadline,
                                         [&](auto token) { return changes.async_wait_changed(seen, token); });
    }
    // Once the lifecycle is stopped or failed the loop has ended and its task
    // is only returning its outcome: wait for it instead of aborting it.
    const bool still_running = task_ && !task_->is_finished() && !is_terminal(lifecycle_->state());
    // A task still running at the deadline is aborted and gives Forced; one that ended in time
    // keeps its own outcome.
    auto outcome = co_await join_task(still_running);
    (void)lifecycle_->mark_stopped();
    co_return outcome;
}

asio::awaitable<Result<void, std::string>> ServerHandle::wait_for_startup(Duration timeout) const {
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = deadline_after(started, timeout);
    auto& watch = lifecycle_->state_watch();
    bool first = true;
    for (;;) {
        // Read before the state for the same reason as in wait(): a change right after the look at
        // the state is not missed.
        const std::uint64_t seen = watch.generation();
        const LifecycleState state = lifecycle_->state();
        switch (state) {
            case LifecycleState::Running:
                co_return Result<void, std::string>();
            case LifecycleState::Failed:
                co_return Err{std::string("server failed during startup")};
            case LifecycleState::Created:
            case LifecycleState::Draining:
            case LifecycleState::Stopped:
                // On the first look these states mean that no startup is under way, so the call
                // fails at once. Seen later, after Starting, Draining or Stopped means that a
                // shutdown came in between.
                if (first) co_return Err{fmt::format("server not ready: in {} state", display(state))};
                if (state == LifecycleState::Created)
                    co_return Err{fmt::format("server not running: unexpected state {}", display(state))};
                co_return Err{std::string("shutdown raced with startup")};
            case LifecycleState::Starting:
                break;
        }
        first = false;
        // Tested after the state, so a server that is running just at the deadline still counts as
        // started, and a zero time-out still gets one look.
        if (std::chrono::steady_clock::now() >= deadline) {
            // The cast cuts off fractions: a wait of 1.5 s is reported as 1s.
            const auto waited =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
            co_return Err{fmt::format("startup readiness timeout: server is {} after {}s", display(state), waited)};
        }
        co_await concurrency::wait_until(deadline, [&](auto token) { return watch.async_wait_changed(seen, token); });
    }
}

}  // namespace tarnwick::core
