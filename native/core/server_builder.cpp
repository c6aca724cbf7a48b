/*
 * Gathers the parts of a server through chained setters, checks them and hands them over as one
 * prepared bundle, and separately turns configured limits into permit pools. Each setter stores
 * its argument and moves the whole builder into the return value, so only the last value of a
 * chain is usable. build() consumes that value and stops at the first check that fails.
 */
#include "core/server_builder.hpp"

namespace tarnwick::core {

// Moves the descriptor out to the caller; a source holding an address or nothing is left unchanged
// and yields an invalid descriptor.
UniqueFd TcpListenerSource::take_listener() noexcept {
    auto* fd = std::get_if<UniqueFd>(&v_);
    if (!fd) return UniqueFd();
    UniqueFd out = std::move(*fd);
    // Without this the variant would still hold a moved-from descriptor, and is_absent() would
    // answer false for an emptied source.
    v_ = std::monostate{};
    return out;
}

ServerBuilder ServerBuilder::runtime_config(RuntimeConfig cfg) && {
    runtime_config_ = std::move(cfg);
    return std::move(*this);
}

// Shares one slot with tcp_listener(), so the later of the two calls wins.
ServerBuilder ServerBuilder::bind(boost::asio::ip::tcp::endpoint ep) && {
    tcp_listener_ = TcpListenerSource::address(ep);
    return std::move(*this);
}

ServerBuilder ServerBuilder::serve_config(std::shared_ptr<const ServeConfig> cfg) && {
    serve_config_ = std::move(cfg);
    return std::move(*this);
}

ServerBuilder ServerBuilder::tcp_listener(UniqueFd fd) && {
    tcp_listener_ = TcpListenerSource::listener(std::move(fd));
    return std::move(*this);
}

ServerBuilder ServerBuilder::unix_listener(UniqueFd fd) && {
    unix_listener_ = std::move(fd);
    return std::move(*this);
}

ServerBuilder ServerBuilder::emitter(events::EventEmitter e) && {
    emitter_ = std::move(e);
    return std::move(*this);
}

ServerBuilder ServerBuilder::blocking_pool(concurrency::BlockingPool& pool) && {
    blocking_pool_ = &pool;
    return std::move(*this);
}

Result<PreparedServer, ServerError> ServerBuilder::build() && {
    // Everything moves into this frame, so a failure drops it all here.
    ServerBuilder self = std::move(*this);

    RuntimeConfig config;
    // A runtime configuration takes precedence, and the limits in a serve configuration beside it
    // are then not validated.
    if (self.runtime_config_) {
        if (auto r = self.runtime_config_->check(); !r) return Err{std::move(r).error()};
        config = std::move(*self.runtime_config_);
    } else if (self.serve_config_) {
        auto derived = self.serve_config_->to_runtime_config();
        if (!derived) return Err{std::move(derived).error()};
        config = std::move(derived).value();
    } else {
        return Err{ServerError::config("runtime configuration or serve configuration required")};
    }

    events::EventEmitter emitter = self.emitter_ ? std::move(*self.emitter_) : events::default_emitter();

    std::shared_ptr<staticfiles::StaticResponder> static_service;
    if (const ServeConfig* serve = self.serve_config_.get()) {
        // Checked on both configuration paths, using the serve configuration's own maxima, and
        // before the root is opened.
        if (auto r = config::validate_response_settings(serve->default_content_type, serve->extra_response_headers,
                                                        serve->max_extra_response_headers,
                                                        serve->max_extra_response_header_bytes);
            !r)
            return Err{ServerError::config(std::move(r).error())};
        auto root = staticfiles::SecureRoot::open(serve->root, serve->static_policy);
        if (!root) return Err{ServerError::config(root.error().display())};
        static_service = std::make_shared<staticfiles::StaticResponder>(
            std::move(root).value(), serve->default_content_type, serve->extra_response_headers,
            serve->max_listing_entries, serve->max_listing_response_bytes,
            serve->error_policy, emitter);
        // Emitted before the listener check below, so a build that reports its root can still
        // fail.
        emitter.emit(events::Event(events::Severity::Info, events::EventKind::RootInitialized, "root initialized"));
    }

    // Either form of TCP source, address or descriptor, lifts this restriction.
    if (self.unix_listener_ && self.tcp_listener_.is_absent() && (config.tls || config.tls_reloadable))
        return Err{ServerError::config(
            "TLS requires a TCP listener; Unix-domain sockets are plaintext and H3 is unavailable over them")};

    return PreparedServer{std::move(config),
                          std::move(self.unix_listener_),
                          std::move(static_service),
                          std::move(self.tcp_listener_),
                          Lifecycle::create(),
                          std::move(emitter),
                          self.blocking_pool_};
}

// Checks the configuration before any pool is sized, so a zero limit returns an error instead of
// an empty pool.
Result<SharedLimits, ServerError> SharedLimits::create(const RuntimeConfig& cfg, events::EventEmitter emitter) {
    if (auto r = cfg.check(); !r) return Err{std::move(r).error()};
    concurrency::PermitPool file_streams(cfg.limits.max_file_streams);
    concurrency::PermitPool in_flight(cfg.limits.max_in_flight_requests);
    concurrency::PermitPool tunnels(cfg.limits.max_active_tunnels);
    // Must copy the pools and the emitter before the return statement moves them; the copies draw
    // on the same permits.
    auto service = std::make_shared<ServiceLimits>(ServiceLimits{file_streams, emitter, in_flight, tunnels});
    return SharedLimits{std::move(file_streams), std::move(in_flight), std::move(tunnels), std::move(emitter),
                        std::move(service)};
}

}  // namespace tarnwick::core
