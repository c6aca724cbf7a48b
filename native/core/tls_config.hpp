// TLS 1.3 server configuration built from PEM files, and the summary of a
// completed server-side TLS session.
#pragma once

#include <boost/asio/ssl.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "http/tls_session_summary.hpp"

namespace tarnwick::core {

using http::TlsSessionSummary;

enum class TlsConfigErrorKind {
    CertificateNotFound,
    KeyNotFound,
    ReadCertificate,
    ReadKey,
    NoCertificates,
    NoPrivateKey,
    MultiplePrivateKeys,
    InvalidPrivateKey,
    // The next nine belong to inputs the builder does not take (identities
    // chosen by server name, client authentication); they are never returned.
    InvalidSniIdentity,
    DuplicateIdentity,
    TooManyIdentities,
    NoIdentities,
    InvalidTrustRoots,
    TooManyTrustRoots,
    InvalidCrl,
    TooManyCrls,
    ClientAuthWithoutTrustRoots,
    InvalidAlpn,
};

struct TlsConfigError {
    TlsConfigErrorKind kind{};
    std::string detail;  // fills "{}" of the kinds that have one

    std::string display() const;
    friend bool operator==(const TlsConfigError&, const TlsConfigError&) = default;
};

inline constexpr std::size_t kMaxCertificateChain = 8;
// Certificate and key files larger than this are refused unread: a PEM chain
// of eight certificates is far smaller.
inline constexpr std::size_t kMaxPemFileBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxAlpnProtocolLength = 255;
inline constexpr int kTlsSessionCacheSize = 256;

// The shared, read-only server configuration. Connections create their TLS
// sessions from context(); nothing changes its settings after it is built,
// and creating sessions from one context is safe from any thread.
class TlsServerConfig {
public:
    explicit TlsServerConfig(boost::asio::ssl::context ctx) : ctx_(std::move(ctx)) {}
    TlsServerConfig(const TlsServerConfig&) = delete;
    TlsServerConfig& operator=(const TlsServerConfig&) = delete;

    boost::asio::ssl::context& context() const noexcept { return ctx_; }
    SSL_CTX* native_handle() const noexcept { return ctx_.native_handle(); }

private:
    mutable boost::asio::ssl::context ctx_;
};

using SharedTlsServerConfig = std::shared_ptr<const TlsServerConfig>;

// Reads the certificate chain and the private key (both PEM) and builds the
// TLS 1.3 server configuration. Keeps no file open and has no other effect.
Result<SharedTlsServerConfig, TlsConfigError> build_tls_server_config(std::string_view cert_path,
                                                                      std::string_view key_path);

// ALPN protocol names in wire form (each prefixed by its length), or
// InvalidAlpn when a name is empty or longer than 255 bytes.
Result<std::string, TlsConfigError> encode_alpn_protocols(std::span<const std::string_view> names);

// The summary of a completed server-side session, as ConnectionMeta carries
// it: built once right after the handshake. Never fails: what is missing or
// over its limit is left absent.
TlsSessionSummary tls_session_summary_from_connection(const SSL* ssl, bool capture_peer_chain);

template <class Stream>
TlsSessionSummary tls_session_summary_from_connection(boost::asio::ssl::stream<Stream>& stream,
                                                      bool capture_peer_chain) {
    return tls_session_summary_from_connection(stream.native_handle(), capture_peer_chain);
}

inline constexpr std::size_t kMaxServerNameLength = 253;
inline constexpr std::size_t kMaxPeerCertificates = 8;
inline constexpr std::size_t kMaxPeerCertificateLength = 65536;

}  // namespace tarnwick::core
