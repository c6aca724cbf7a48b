/*
 * Turns the arguments of a Python Server constructor into checked options, and later turns those
 * options into the configurations a start runs on. The argument objects land in one slot array
 * indexed by Arg, a Converter reads each slot into ServerOptions, and the checks then run on the
 * converted values. Because conversion finishes first, an argument that fails to convert is
 * reported ahead of an unresolved address or a broken limit. The limit check and the runtime
 * configuration both go through server_limits, so what is checked at construction is computed the
 * same way as what a start uses.
 */
#include "pymodule/server/server_options.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "base/host_lookup.hpp"
#include "base/ip_text.hpp"
#include "core/tls_config.hpp"
#include "http/proxy.hpp"
#include "pymodule/args.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/static_files/static_policy_wrapper.hpp"

namespace tarnwick::py {
namespace {

// Default upper bound of Converter::count: an option that names no narrower maximum may use the
// full 64-bit range.
constexpr std::uint64_t kMachineWordMax = UINT64_MAX;

// Parameter positions of the constructor, in signature order.
enum Arg : std::size_t {
    // The order here must match the name list passed to bind_arguments in parse_server_args, since
    // the enumerator is the index of the slot. A parameter added in one place only would shift
    // every later option onto its neighbour's value.
    kRoot,
    kBind,
    kPort,
    kPolicy,
    kHandler,
    kPublic,
    kMaxConnections,
    kMaxFileStreams,
    kMaxPythonCallbacks,
    kHeaderTimeout,
    kConnectionTotalTimeout,
    kHandlerTimeout,
    kGracefulShutdownTimeout,
    kRequestBodyMode,
    kMaxRequestBodyBytes,
    kBodyTimeout,
    kTlsCertfile,
    kTlsKeyfile,
    kDefaultContentType,
    kExtraResponseHeaders,
    kMaxInFlightRequests,
    kMaxBufSize,
    kMaxHeaders,
    kMaxHeaderBytes,
    kMaxRequestTargetBytes,
    kKeepAliveIdleTimeout,
    kMaxRequestsPerConnection,
    kResponseWriteTimeout,
    kServerHeader,
    kDatePolicy,
    kStrippedResponseHeaders,
    kErrorPolicy,
    kTrustedProxies,
    kTrustUnixLocal,
    kProxyProtocol,
    kForwardedStandard,
    kForwardedLegacy,
    // Stays last so that it equals the number of parameters, 37, and sizes the slot array.
    kArgCount,
};

// The limits' field names that differ from the option names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kOptionNames{{
    {"header_read_timeout", "header_timeout_secs"},
    {"connection_total_timeout", "connection_total_timeout_secs"},
    {"handler_timeout", "handler_timeout_secs"},
    {"body_read_timeout", "body_timeout_secs"},
    {"graceful_shutdown_timeout", "graceful_shutdown_timeout_secs"},
    {"keep_alive_idle_timeout", "keep_alive_idle_timeout_secs"},
    {"response_write_timeout", "response_write_timeout_secs"},
}};

// Being noreturn, it lets the code after a failed check assume the check held, as when both TLS
// paths are dereferenced further down.
[[noreturn]] void value_error(std::string message) { throw_builtin(BuiltinError::ValueError, std::move(message)); }

// Reads typed values out of the slot array, which it neither owns nor copies, so the array must
// outlive it. A null slot means the argument was omitted. The methods differ on None: those that
// test given() treat it as absent, while count, secs, flag and text replace only a null slot and
// pass None on to the conversion.
class Converter {
public:
    explicit Converter(PyObject* const* values) : v_(values) {}

    // Called without a null test first, so is_none has to cope with an omitted slot as well as
    // with None.
    bool given(Arg a) const { return !is_none(v_[a]); }
    PyObject* raw(Arg a) const { return v_[a]; }

    std::uint64_t count(Arg a, const char* name, std::uint64_t fallback, std::uint64_t max = kMachineWordMax) const {
        // The fallback is returned as it is, without being held against max; only a supplied value
        // goes through the bounded conversion.
        return v_[a] ? to_unsigned(v_[a], name, max) : fallback;
    }
    Duration secs(Arg a, const char* name, std::uint64_t fallback) const {
        // Takes whole seconds through count, so time-outs follow the same integer rules as the
        // other limits.
        return Duration::from_secs(count(a, name, fallback, UINT64_MAX));
    }
    bool flag(Arg a, const char* name) const { return v_[a] ? to_bool(v_[a], name) : false; }
    std::string text(Arg a, const char* name, std::string_view fallback) const {
        return v_[a] ? to_str(v_[a], name) : std::string(fallback);
    }
    std::optional<std::string> optional_text(Arg a, const char* name) const {
        if (!given(a)) return std::nullopt;
        return to_str(v_[a], name);
    }
    std::vector<std::string> texts(Arg a, const char* name) const {
        std::vector<std::string> out;
        if (!given(a)) return out;
        // Order and duplicates are kept. An item that fails to convert throws, and the strings
        // gathered so far are dropped with the vector.
        for (const PyRef& item : sequence_items(v_[a], name)) out.push_back(to_str(item.get(), name));
        return out;
    }
    std::vector<core::HeaderPair> pairs(Arg a, const char* name) const {
        std::vector<core::HeaderPair> out;
        if (!given(a)) return out;
        for (const PyRef& item : sequence_items(v_[a], name)) {
            PyObject* t = item.get();
            // Only tuples and their subclasses pass. A two-element list such as ["X-A", "1"] is a
            // TypeError, whereas a tuple of the wrong size is a ValueError.
            if (!PyTuple_Check(t))
                throw_builtin(BuiltinError::TypeError,
                              fmt::format("argument '{}': expected tuple, got {}", name, type_name(t)));
            const Py_ssize_t n = PyTuple_Size(t);
            if (n != 2) value_error(fmt::format("expected tuple of length 2, but got tuple of length {}", n));
            // PyTuple_GetItem returns borrowed references, so nothing is released here; item keeps
            // the tuple alive while both strings are converted. The length check above makes
            // indexes 0 and 1 valid.
            out.emplace_back(to_str(PyTuple_GetItem(t, 0), name), to_str(PyTuple_GetItem(t, 1), name));
        }
        return out;
    }

private:
    PyObject* const* v_;
};

// Step 2: the first address (bind, port) resolves to.
boost::asio::ip::tcp::endpoint resolve_bind(const std::string& bind, std::uint16_t port) {
    // A failed lookup and a lookup with no results raise different messages. The second check must
    // come before front(), which is undefined on an empty list. When a name has several addresses,
    // the later ones are ignored.
    auto found = lookup_host(bind, port);
    if (!found) throw_builtin(BuiltinError::OSError, "invalid or unresolved bind address");
    if (found->empty()) throw_builtin(BuiltinError::OSError, "bind address did not resolve");
    return found->front();
}

// Every entry parsed in order; the first failure as its ValueError message.
Result<std::vector<http::TrustedPeer>, std::string> parse_trusted_peers(const std::vector<std::string>& texts) {
    // Returns the failure instead of raising it, because the two callers differ: parse_server_args
    // raises the message, while server_runtime_config hands it back to its own caller.
    std::vector<http::TrustedPeer> peers;
    for (const std::string& text : texts) {
        auto peer = http::TrustedPeer::parse(text);
        if (!peer) return Err{fmt::format("invalid trusted_proxies entry: invalid trusted peer: {}", peer.error())};
        peers.push_back(*peer);
    }
    return peers;
}

// Translates a limit's field name into the keyword the Python caller typed, so "body_read_timeout"
// becomes "body_timeout_secs". A name missing from the table, such as "max_headers", comes back
// unchanged. A limit whose option is spelled differently therefore needs a table entry.
std::string option_name(std::string_view field) {
    for (const auto& [limit, option] : kOptionNames)
        if (limit == field) return std::string(option);
    return std::string(field);
}

}  // namespace

// Works on a fresh RuntimeLimits and leaves the options as given, so the capping can be repeated
// on each call with the same result.
core::RuntimeLimits server_limits(const ServerOptions& o, bool* capped) {
    core::RuntimeLimits l;
    l.max_requests_per_connection = o.max_requests_per_connection;
    l.header_read_timeout = o.header_timeout;
    // Comes from a constant, as do the stream chunk size and the tunnel limit below; no
    // constructor argument changes them.
    l.tls_handshake_timeout = Duration::from_secs(kTlsHandshakeTimeoutSecs);
    l.connection_total_timeout = o.connection_total_timeout;
    l.handler_timeout = o.handler_timeout;
    l.body_read_timeout = o.body_timeout;
    bool lowered = false;
    // A total of zero means there is nothing to cap against; without this test, both time-outs
    // would be cut to zero.
    if (!o.connection_total_timeout.is_zero()) {
        for (Duration* d : {&l.handler_timeout, &l.body_read_timeout}) {
            // With a total of 20 s and the default 30 s for handler and body, both become 20 s and
            // lowered is set. With the default total of 60 s neither changes. A time-out of zero
            // is never above the total, so it stays zero.
            if (*d > o.connection_total_timeout) {
                *d = o.connection_total_timeout;
                lowered = true;
            }
        }
    }
    // Written whether or not anything was lowered, so a caller that passes a pointer need not
    // initialise its variable.
    if (capped) *capped = lowered;
    l.graceful_shutdown_timeout = o.graceful_shutdown_timeout;
    l.keep_alive_idle_timeout = o.keep_alive_idle_timeout;
    l.response_write_timeout = o.response_write_timeout;
    l.max_connections = o.max_connections;
    l.max_file_streams = o.max_file_streams;
    l.max_request_body_bytes = o.max_request_body_bytes;
    l.stream_chunk_size = kStreamChunkSize;
    l.max_buf_size = o.max_buf_size;
    l.max_headers = o.max_headers;
    l.max_header_bytes = o.max_header_bytes;
    l.max_request_target_bytes = o.max_request_target_bytes;
    l.max_in_flight_requests = o.max_in_flight_requests;
    l.max_active_tunnels = kMaxActiveTunnels;
    return l;
}

Result<core::RuntimeConfig, std::string> server_runtime_config(const ServerOptions& o, bool* capped) {
    core::RuntimeConfig cfg;
    // Runs before the peers are parsed, so capped is set even when this function returns an error.
    cfg.limits = server_limits(o, capped);
    cfg.response_policy.server_identification = o.server_header;
    cfg.response_policy.stripped_response_headers = o.stripped_response_headers;
    cfg.response_policy.date_policy = o.date_policy;
    cfg.response_policy.error_policy = o.error_policy;
    // Starts from the defaults and then overwrites single fields. This has to come before the
    // assignments below, which it would otherwise wipe out.
    cfg.proxy = core::RuntimeConfig::default_proxy_settings();
    auto peers = parse_trusted_peers(o.trusted_proxies);
    // The entries already parsed once at construction, but the options hold only their texts, so
    // this second parse still needs its error path.
    if (!peers) return Err{std::move(peers).error()};
    cfg.proxy.trusted_peers = std::move(peers).value();
    cfg.proxy.proxy_protocol = o.proxy_protocol;
    cfg.proxy.forwarded_standard = o.forwarded_standard;
    cfg.proxy.forwarded_legacy = o.forwarded_legacy;
    cfg.proxy.trust_unix_local = o.trust_unix_local;
    // Hands on the configuration built at construction; the certificate and key files are not
    // opened here.
    cfg.tls = o.tls_config;
    cfg.bind_address = o.bind_addr;
    return cfg;
}

core::ServeConfig server_serve_config(const ServerOptions& o) {
    core::ServeConfig cfg;
    // parse_server_args refuses a server with neither handler nor root, and clears the root when
    // there is a handler. For options it produced, the "." fallback therefore applies only to a
    // handler server.
    cfg.root = o.root.value_or(".");
    cfg.default_content_type = o.default_content_type;
    cfg.extra_response_headers = o.extra_response_headers;
    cfg.static_policy = o.static_policy;
    cfg.error_policy = o.error_policy;
    cfg.bind_address = o.bind_addr;
    return cfg;
}

ParsedServerArgs parse_server_args(PyObject* args, PyObject* kwargs) {
    // The empty braces set each slot to null, which Converter reads as an omitted argument.
    std::array<PyObject*, kArgCount> v{};
    bind_arguments("Server", args, kwargs,
                   {"root",
                    "bind",
                    "port",
                    "policy",
                    "handler",
                    "public",
                    "max_connections",
                    "max_file_streams",
                    "max_python_callbacks",
                    "header_timeout_secs",
                    "connection_total_timeout_secs",
                    "handler_timeout_secs",
                    "graceful_shutdown_timeout_secs",
                    "request_body_mode",
                    "max_request_body_bytes",
                    "body_timeout_secs",
                    "tls_certfile",
                    "tls_keyfile",
                    "default_content_type",
                    "extra_response_headers",
                    "max_in_flight_requests",
                    "max_buf_size",
                    "max_headers",
                    "max_header_bytes",
                    "max_request_target_bytes",
                    "keep_alive_idle_timeout_secs",
                    "max_requests_per_connection",
                    "response_write_timeout_secs",
                    "server_header",
                    "date_policy",
                    "stripped_response_headers",
                    "error_policy",
                    "trusted_proxies",
                    "trust_unix_local",
                    "proxy_protocol",
                    "forwarded_standard",
                    "forwarded_legacy"},
                   0, v.data());
    const Converter c(v.data());

    // Step 1: every conversion, in signature order.
    ParsedServerArgs out;
    ServerOptions& o = out.options;
    o.root = c.optional_text(kRoot, "root");
    o.bind = c.text(kBind, "bind", "127.0.0.1");
    // The UINT16_MAX bound is what makes the cast lossless: without it, 70000 would wrap to 4464.
    // Port 0 is within the range.
    o.port = static_cast<std::uint16_t>(c.count(kPort, "port", 8000, UINT16_MAX));
    // An omitted policy is passed on as None, so the helper sees one form for both cases.
    o.static_policy = static_policy_wrapper_arg(c.raw(kPolicy) ? c.raw(kPolicy) : Py_None, "policy");
    // None and omission both leave handler empty, which step 10 takes to mean a static server.
    if (c.given(kHandler)) out.handler = PyRef::borrow(c.raw(kHandler));
    o.public_ok = c.flag(kPublic, "public");
    o.max_connections = c.count(kMaxConnections, "max_connections", 64);
    o.max_file_streams = c.count(kMaxFileStreams, "max_file_streams", 32);
    o.max_python_callbacks = c.count(kMaxPythonCallbacks, "max_python_callbacks", 8);
    o.header_timeout = c.secs(kHeaderTimeout, "header_timeout_secs", 10);
    o.connection_total_timeout = c.secs(kConnectionTotalTimeout, "connection_total_timeout_secs", 60);
    o.handler_timeout = c.secs(kHandlerTimeout, "handler_timeout_secs", 30);
    o.graceful_shutdown_timeout = c.secs(kGracefulShutdownTimeout, "graceful_shutdown_timeout_secs", 10);
    // Only converted to text here; the word itself is checked in step 11. The date and error
    // policies are likewise held in locals until their own steps, which keeps the order of errors
    // fixed.
    const std::string body_mode = c.text(kRequestBodyMode, "request_body_mode", "reject");
    o.max_request_body_bytes = c.count(kMaxRequestBodyBytes, "max_request_body_bytes", 0);
    o.body_timeout = c.secs(kBodyTimeout, "body_timeout_secs", 30);
    const std::optional<std::string> certfile = c.optional_text(kTlsCertfile, "tls_certfile");
    const std::optional<std::string> keyfile = c.optional_text(kTlsKeyfile, "tls_keyfile");
    o.default_content_type = c.text(kDefaultContentType, "default_content_type", "application/octet-stream");
    o.extra_response_headers = c.pairs(kExtraResponseHeaders, "extra_response_headers");
    o.max_in_flight_requests = c.count(kMaxInFlightRequests, "max_in_flight_requests", 64);
    o.max_buf_size = c.count(kMaxBufSize, "max_buf_size", 65536);
    o.max_headers = c.count(kMaxHeaders, "max_headers", 100);
    o.max_header_bytes = c.count(kMaxHeaderBytes, "max_header_bytes", 32768);
    o.max_request_target_bytes = c.count(kMaxRequestTargetBytes, "max_request_target_bytes", 8192);
    o.keep_alive_idle_timeout = c.secs(kKeepAliveIdleTimeout, "keep_alive_idle_timeout_secs", 60);
    // None or omission leaves the optional empty, meaning unlimited. An explicit 0 is stored here
    // and refused in the fifth step.
    if (c.given(kMaxRequestsPerConnection))
        o.max_requests_per_connection = c.count(kMaxRequestsPerConnection, "max_requests_per_connection", 0);
    o.response_write_timeout = c.secs(kResponseWriteTimeout, "response_write_timeout_secs", 30);
    o.server_header = c.optional_text(kServerHeader, "server_header");
    const std::string date_policy = c.text(kDatePolicy, "date_policy", "system");
    o.stripped_response_headers = c.texts(kStrippedResponseHeaders, "stripped_response_headers");
    const std::string error_policy = c.text(kErrorPolicy, "error_policy", "minimal");
    o.trusted_proxies = c.texts(kTrustedProxies, "trusted_proxies");
    o.trust_unix_local = c.flag(kTrustUnixLocal, "trust_unix_local");
    o.proxy_protocol = c.flag(kProxyProtocol, "proxy_protocol");
    o.forwarded_standard = c.flag(kForwardedStandard, "forwarded_standard");
    o.forwarded_legacy = c.flag(kForwardedLegacy, "forwarded_legacy");

    // Steps 2 and 3: the bind address.
    o.bind_addr = resolve_bind(o.bind, o.port);
    // Tests the resolved address, not the text of bind, so a host name that resolves to the
    // wildcard address also needs public=True.
    if (!o.public_ok && binds_every_address(o.bind_addr.address()))
        value_error("binding to 0.0.0.0 or :: requires public=True");

    // Steps 4 and 5. The callback limit is a semaphore of at most 2^61 - 1 permits.
    if (o.max_python_callbacks == 0) value_error("max_python_callbacks must be greater than zero");
    if (o.max_python_callbacks > core::MAX_SEMAPHORE_PERMITS)
        value_error(fmt::format("max_python_callbacks must be at most {}", core::MAX_SEMAPHORE_PERMITS));
    // An empty optional never equals one holding 0, so the unlimited case passes this test.
    if (o.max_requests_per_connection == std::optional<std::uint64_t>(0))
        value_error("max_requests_per_connection must be >= 1 or None (unlimited)");

    // Step 6: every violated limit, named by its option.
    if (auto issues = server_limits(o).validate(); !issues.empty()) {
        // Renames the fields before joining, so that one ValueError lists all the issues under the
        // names the caller used. The time-outs checked are the capped ones, since server_limits
        // has already lowered them.
        for (core::ConfigIssue& issue : issues) issue.field = option_name(issue.field);
        value_error(core::join_issues(issues));
    }

    // Steps 7 and 8.
    if (date_policy == "system") o.date_policy = core::DatePolicy::System;
    else if (date_policy == "suppress") o.date_policy = core::DatePolicy::Suppress;
    else value_error("date_policy must be 'system' or 'suppress'");
    if (error_policy == "minimal") o.error_policy = core::ErrorPolicy::Minimal;
    else if (error_policy == "empty") o.error_policy = core::ErrorPolicy::Empty;
    else value_error("error_policy must be 'minimal' or 'empty'");

    // Step 9: server header and stripped names.
    {
        // A temporary policy that exists only to run the validation. The date and error policies
        // keep their defaults in it, and server_runtime_config fills its own copy from the same
        // options.
        core::ResponsePolicy policy;
        policy.server_identification = o.server_header;
        policy.stripped_response_headers = o.stripped_response_headers;
        if (auto r = policy.validate(); !r) value_error(std::move(r).error());
    }

    // Step 10: a handler server keeps no root.
    if (!out.handler && !o.root)
        value_error("static root is required when no handler is given (handler-only servers may omit root)");
    // Happens after conversion, so a root of the wrong type is an error even when a handler is
    // given.
    if (out.handler) o.root.reset();

    // Step 11.
    if (body_mode == "reject") {
        // The body limit is not required to be above zero in this mode, which is why its default
        // of 0 works with the default mode.
        o.request_body_mode = RequestBodyMode::Reject;
    } else if (body_mode == "buffer" || body_mode == "stream") {
        o.request_body_mode = body_mode == "buffer" ? RequestBodyMode::Buffer : RequestBodyMode::Stream;
        // As the limit defaults to 0, choosing either mode without setting it fails, for example
        // with "stream mode requires max_request_body_bytes > 0".
        if (o.max_request_body_bytes == 0) value_error(fmt::format("{} mode requires max_request_body_bytes > 0", body_mode));
    } else {
        value_error("request_body_mode must be 'reject', 'buffer', or 'stream'");
    }

    // Step 12.
    if (auto r = core::config::validate_response_settings_default_limits(o.default_content_type,
                                                                         o.extra_response_headers);
        !r)
        value_error(std::move(r).error());

    // Step 13: TLS files are read now.
    if (certfile.has_value() != keyfile.has_value()) value_error("TLS requires both tls_certfile and tls_keyfile");
    // The check above guarantees that both paths are present or both absent, so testing one is
    // enough to dereference both.
    if (certfile) {
        // Building the configuration here makes an unusable certificate or key fail the
        // constructor rather than a later start. Without TLS, tls_config keeps its default value.
        auto tls = core::build_tls_server_config(*certfile, *keyfile);
        if (!tls) value_error(fmt::format("TLS configuration failed: {}", tls.error().display()));
        o.tls_config = std::move(tls).value();
    }

    // Step 14: each trusted peer must parse; the texts are kept.
    if (auto peers = parse_trusted_peers(o.trusted_proxies); !peers) value_error(std::move(peers).error());
    // Reached only when every check has passed. An earlier throw destroys the partly filled
    // options together with the handler reference.
    return out;
}

}  // namespace tarnwick::py
