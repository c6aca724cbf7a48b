/*
 * Implements what the pipeline and a service share around one call: error texts, the tunnel slot
 * and the making of a request. ServiceRequest::create builds the request, and attach_tunnel then
 * adds a tunnel whose slot both sides hold. A service can store its handler there until
 * commit_final closes the slot, and take hands the stored one over. One mutex guards the handler
 * and the committed flag together.
 */
#include "http/service.hpp"

#include <fmt/format.h>

#include "concurrency/deadline.hpp"

namespace tarnwick::http {

std::string ServiceError::display() const {
    switch (kind) {
        case Kind::Internal: return fmt::format("internal error: {}", message);
        case Kind::Rejected: return fmt::format("rejected ({}): {}", status, message);
        case Kind::Panicked: return fmt::format("handler panicked: {}", message);
        case Kind::Timeout: return fmt::format("handler timeout: {}", message);
    }
    return fmt::format("internal error: {}", message);
}

Result<void, TunnelError> TunnelSlot::store(std::unique_ptr<TunnelHandler> handler) {
    // Declared outside the locked block so that the earlier handler is destroyed after the mutex
    // is released; a destructor that called back into the slot would otherwise deadlock.
    std::unique_ptr<TunnelHandler> replaced;
    {
        std::lock_guard lock(mutex_);
        if (committed_) return Err{TunnelError::after_final_commitment()};
        replaced = std::exchange(handler_, std::move(handler));
    }
    return {};
}

std::unique_ptr<TunnelHandler> TunnelSlot::take() {
    std::lock_guard lock(mutex_);
    // Leaves null behind, so a second take returns null; a commit does not prevent taking.
    return std::move(handler_);
}

bool TunnelSlot::holds_handler() const {
    std::lock_guard lock(mutex_);
    return handler_ != nullptr;
}

void TunnelSlot::commit_final() {
    std::lock_guard lock(mutex_);
    committed_ = true;
}

bool TunnelSlot::final_committed() const {
    std::lock_guard lock(mutex_);
    return committed_;
}

RequestEnvelope::RequestEnvelope(ConnectionMeta&& m, std::shared_ptr<RequestLifecycle> lc, InterimSender&& sender)
    : meta(std::move(m)), lifecycle(std::move(lc)), interim(std::move(sender)) {}

ServiceRequest ServiceRequest::create(CanonicalRequestHead&& head, RequestBodyReader&& body, ConnectionMeta&& meta,
                                      std::optional<InterimSender> interim) {
    // Fetched before body is moved away in the return.
    std::shared_ptr<RequestLifecycle> lifecycle = body.lifecycle();
    InterimSender sender = interim ? std::move(*interim) : InterimSender(head.version);
    return ServiceRequest{std::move(head), std::move(body),
                          RequestEnvelope(std::move(meta), std::move(lifecycle), std::move(sender))};
}

std::optional<TunnelCompanion> ServiceRequest::attach_tunnel(std::optional<TunnelRequest>&& tunnel) {
    if (!tunnel) return std::nullopt;
    auto slot = std::make_shared<TunnelSlot>();
    // upgrade and kind are read before tunnel moves into the envelope, and slot is copied before
    // it is moved.
    TunnelCompanion companion{slot, std::move(tunnel->upgrade), envelope.lifecycle, tunnel->kind};
    envelope.tunnel = std::move(tunnel);
    envelope.tunnel_slot = std::move(slot);
    return companion;
}

boost::asio::awaitable<std::optional<ServiceResult>> Service::call_until(
    ServiceRequest&& request, std::chrono::steady_clock::time_point deadline) {
    // Not a coroutine itself, so the request moves into call's parameter before this returns.
    return concurrency::run_until(call(std::move(request)), deadline);
}

ServiceResult Service::answer_now(const CanonicalRequestHead&) {
    return Err{ServiceError::internal("service answers only through call")};
}

}  // namespace tarnwick::http
