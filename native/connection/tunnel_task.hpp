// Tunnels: after a response that accepted an upgrade or a CONNECT, the
// connection's byte stream belongs to the tunnel handler the service stored.
// The tunnel task waits for the engine to hand the stream over, runs the
// handler on a task of its own and stops it when the request is cancelled or
// the tunnel task itself is stopped: no handler outlives its tunnel task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "concurrency/permit_pool.hpp"
#include "connection/http1_engine.hpp"
#include "events/emitter.hpp"
#include "http/request_lifecycle.hpp"
#include "http/service.hpp"
#include "http/tunnel.hpp"

namespace tarnwick::connection {

// The engine's upgrade handle in the form the tunnel classification carries.
class EngineUpgrade final : public http::PendingUpgrade {
public:
    explicit EngineUpgrade(UpgradeHandle handle) : handle_(std::move(handle)) {}
    const UpgradeHandle& handle() const noexcept { return handle_; }

private:
    UpgradeHandle handle_;
};

// The switched connection as a tunnel handler sees it.
class EngineTunnelStream final : public http::TunnelStream {
public:
    explicit EngineTunnelStream(std::unique_ptr<TunnelIo> io) : io_(std::move(io)) {}
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
        boost::asio::mutable_buffer buffer) override;
    boost::asio::awaitable<boost::system::error_code> write_all(boost::asio::const_buffer buffer) override;
    void shutdown_send() override { io_->shutdown_send(); }

private:
    std::unique_ptr<TunnelIo> io_;
};

namespace tunnel {

struct TunnelTask {
    std::optional<UpgradeHandle> upgrade;
    std::unique_ptr<http::TunnelHandler> handler;
    concurrency::PermitPool::Permit permit;  // empty when the server has no tunnel limit
    std::shared_ptr<http::RequestLifecycle> lifecycle;
    events::EventEmitter emitter;
    std::uint64_t connection_id = 0;
    http::TunnelKind kind = http::TunnelKind::Http1Upgrade;
};

// The work of one tunnel task.
boost::asio::awaitable<void> run_tunnel(TunnelTask task);

// Calls the handler with the stream, releases the handler, waits for its work.
boost::asio::awaitable<void> invoke_tunnel_handler(std::unique_ptr<http::TunnelHandler> handler,
                                                   std::unique_ptr<TunnelIo> io);

}  // namespace tunnel
}  // namespace tarnwick::connection
