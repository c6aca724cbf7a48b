// Assembling a server before it starts: the builder collects a runtime
// configuration, a serve configuration, listener sources and an emitter;
// build() validates them, opens the served root and hands back a
// PreparedServer. Nothing is bound and no task starts here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "concurrency/permit_pool.hpp"
#include "connection/service_limits.hpp"
#include "core/lifecycle.hpp"
#include "core/runtime_config.hpp"
#include "core/serve_config.hpp"
#include "events/emitter.hpp"
#include "staticfiles/secure_root.hpp"
#include "staticfiles/static_responder.hpp"

namespace tarnwick::core {

// Where the TCP listener comes from: nothing, an address to bind at start,
// or a listening socket already bound whose descriptor the source owns.
class TcpListenerSource {
public:
    TcpListenerSource() = default;
    static TcpListenerSource address(boost::asio::ip::tcp::endpoint ep) { return TcpListenerSource(ep); }
    static TcpListenerSource listener(UniqueFd fd) { return TcpListenerSource(std::move(fd)); }

    bool is_absent() const noexcept { return std::holds_alternative<std::monostate>(v_); }
    const boost::asio::ip::tcp::endpoint* address() const noexcept {
        return std::get_if<boost::asio::ip::tcp::endpoint>(&v_);
    }
    const UniqueFd* listener() const noexcept { return std::get_if<UniqueFd>(&v_); }
    // Hands the descriptor over (the source becomes absent); invalid when it holds none.
    UniqueFd take_listener() noexcept;

private:
    explicit TcpListenerSource(boost::asio::ip::tcp::endpoint ep) : v_(ep) {}
    explicit TcpListenerSource(UniqueFd fd) : v_(std::move(fd)) {}
    std::variant<std::monostate, boost::asio::ip::tcp::endpoint, UniqueFd> v_;
};

struct PreparedServer {
    RuntimeConfig runtime_config;             // validated
    UniqueFd unix_listener;                   // invalid: none
    // The static service: one responder over the opened root, shared by
    // every connection; absent without a serve configuration.
    std::shared_ptr<staticfiles::StaticResponder> static_service;
    TcpListenerSource tcp_listener;
    std::shared_ptr<Lifecycle> lifecycle;     // in the created state
    events::EventEmitter emitter;
    concurrency::BlockingPool* blocking_pool = nullptr;  // the runtime's; none: the process-wide one
};

class ServerBuilder {
public:
    ServerBuilder() = default;
    ServerBuilder(ServerBuilder&&) noexcept = default;
    ServerBuilder& operator=(ServerBuilder&&) noexcept = default;

    ServerBuilder runtime_config(RuntimeConfig cfg) &&;
    // Binds this address at start; any listener held before is closed.
    ServerBuilder bind(boost::asio::ip::tcp::endpoint ep) &&;
    ServerBuilder serve_config(std::shared_ptr<const ServeConfig> cfg) &&;
    // A TCP listening socket already bound; the builder owns the descriptor.
    ServerBuilder tcp_listener(UniqueFd fd) &&;
    // A Unix-domain listening socket already bound; the builder owns the descriptor.
    ServerBuilder unix_listener(UniqueFd fd) &&;
    // Without one, the process-wide default emitter is used.
    ServerBuilder emitter(events::EventEmitter e) &&;
    // The blocking pool of the runtime the server will run on (it must
    // outlive the server): file bodies are read there.
    ServerBuilder blocking_pool(concurrency::BlockingPool& pool) &&;

    // Consumes the builder; on failure everything it held is dropped and its
    // listeners are closed. Every failure is the Config variant.
    Result<PreparedServer, ServerError> build() &&;

private:
    std::optional<RuntimeConfig> runtime_config_;
    UniqueFd unix_listener_;
    TcpListenerSource tcp_listener_;
    std::shared_ptr<const ServeConfig> serve_config_;
    std::optional<events::EventEmitter> emitter_;
    concurrency::BlockingPool* blocking_pool_ = nullptr;
};

using connection::ServiceLimits;

// The three server-wide limits, taken without waiting, and the emitter.
struct SharedLimits {
    concurrency::PermitPool file_streams;
    concurrency::PermitPool in_flight;
    concurrency::PermitPool tunnels;
    events::EventEmitter emitter;
    std::shared_ptr<ServiceLimits> service;

    // Checks the configuration, then sizes the pools by max_file_streams,
    // max_in_flight_requests and max_active_tunnels.
    static Result<SharedLimits, ServerError> create(const RuntimeConfig& cfg, events::EventEmitter emitter);
};

}  // namespace tarnwick::core
