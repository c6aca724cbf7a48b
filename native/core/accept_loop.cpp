/*
 * Backs the accept loop with its non-template parts: endpoint and outcome texts, non-blocking
 * socket calls and ready-made events. The loop calls try_accept until it yields an empty optional,
 * and each descriptor travels out in an owning UniqueFd with the peer address the kernel gave.
 * Both address lookups pass through endpoint_from, so a Unix socket has no endpoint. The functions
 * share no state, and the event builders only return events, which the loop emits.
 */
#include "core/accept_loop.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/socket_address.hpp"

namespace tarnwick::core {

std::string_view display(ShutdownOutcome o) noexcept {
    switch (o) {
        case ShutdownOutcome::Clean: return "clean shutdown";
        case ShutdownOutcome::Timeout: return "shutdown timed out";
        case ShutdownOutcome::Forced: return "forced shutdown";
    }
    // Reached only by a value outside the three enumerators, such as one made by a cast.
    return "clean shutdown";
}

std::string_view debug_name(ShutdownOutcome o) noexcept {
    switch (o) {
        case ShutdownOutcome::Clean: return "Clean";
        case ShutdownOutcome::Timeout: return "Timeout";
        case ShutdownOutcome::Forced: return "Forced";
    }
    return "Clean";
}

std::string ListenerEndpoint::display() const {
    if (kind == Kind::Tcp) return fmt::format("{} tcp/{}", id, socket_address_text(addr));
    if (path) return fmt::format("{} unix/{}", id, *path);
    return fmt::format("{} unix/abstract-or-unnamed", id);
}

std::string endpoint_text(const std::vector<ListenerEndpoint>& endpoints) {
    std::string out;
    for (const auto& e : endpoints) {
        // Empty text marks the first entry, which works because display() always returns some
        // text; no endpoints give an empty string.
        if (!out.empty()) out += ", ";
        out += e.display();
    }
    return out;
}

namespace accept {

using events::Event;
using events::EventField;
using events::EventKind;
using events::Severity;

namespace {

// An IPv4 or IPv6 socket address; none for any other family.
std::optional<boost::asio::ip::tcp::endpoint> endpoint_from(const sockaddr_storage& addr, socklen_t len) noexcept {
    if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return std::nullopt;
    boost::asio::ip::tcp::endpoint ep;
    // The kernel may report a length above the buffer's, and resize() throws beyond capacity,
    // which would terminate in this noexcept function. An IPv4 peer with len 16 copies 16 bytes.
    const std::size_t n = std::min<std::size_t>(len, ep.capacity());
    std::memcpy(ep.data(), &addr, n);
    ep.resize(n);
    return ep;
}

}  // namespace

Result<std::optional<AcceptedFd>, IoFailure> try_accept(int listener_fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    // The flags apply to the new socket only. The listener must itself be non-blocking, or this
    // call waits instead of failing with EAGAIN.
    const int fd = ::accept4(listener_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // Saved at once, before a later call can overwrite errno.
        const int code = errno;
        // A success holding nothing, so the caller ends its batch without the error back-off.
        if (code == EAGAIN || code == EWOULDBLOCK) return std::optional<AcceptedFd>();
        return Err{IoFailure::os(code)};
    }
    return std::optional<AcceptedFd>(AcceptedFd{UniqueFd(fd), endpoint_from(peer, len)});
}

void set_no_delay(int fd) noexcept {
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

std::optional<boost::asio::ip::tcp::endpoint> local_address_of(int fd) noexcept {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    // On failure the loop falls back to the listener's own address.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
    return endpoint_from(addr, len);
}

Event listener_ready_event(const std::string& endpoints) {
    return Event::new_owned(Severity::Info, EventKind::ListenerReady, fmt::format("accept loop started: {}", endpoints))
        .with_field(EventField::Str("endpoints", endpoints));
}

namespace {
Event connection_event(EventKind kind, std::string message, std::uint64_t id, std::string_view listener) {
    auto e = Event::new_owned(kConnectionEventSeverity, kind, std::move(message))
                 .with_field(EventField::Str("listener", std::string(listener)));
    // The id is set on the event itself, while the listener is a field.
    e.connection_id = id;
    return e;
}
}  // namespace

Event connection_accepted_event(std::uint64_t id, std::string_view listener) {
    return connection_event(EventKind::ConnectionAccepted, fmt::format("connection accepted ({})", listener), id,
                            listener);
}

Event connection_rejected_event(std::uint64_t id, std::string_view listener) {
    return connection_event(EventKind::ConnectionRejected, "connection rejected: admission limit", id, listener);
}

Event shutdown_complete_event(ShutdownOutcome outcome, std::uint64_t aborted) {
    // Three aborted tasks give "shutdown complete: Timeout (aborted=3)".
    return Event::new_owned(Severity::Info, EventKind::ShutdownComplete,
                            fmt::format("shutdown complete: {} (aborted={})", debug_name(outcome), aborted));
}

}  // namespace accept
}  // namespace tarnwick::core
