/*
 * Builds a TLS 1.3 server context from a PEM certificate chain file and a PEM private key file,
 * and reports what a connection negotiated. Each file is read into a wiped buffer and walked
 * section by section; the decoded key is checked for its algorithm and against the first
 * certificate before a context is made. Settings go onto the context before the certificate and
 * key are installed, because the installation is judged by the security level set there. The error
 * queue of the TLS library is per thread, so steps clear it first to keep an old error out of
 * their own message.
 */
#include "core/tls_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace tarnwick::core {

std::string TlsConfigError::display() const {
    using K = TlsConfigErrorKind;
    switch (kind) {
        case K::CertificateNotFound: return fmt::format("certificate file not found: {}", detail);
        case K::KeyNotFound: return fmt::format("key file not found: {}", detail);
        case K::ReadCertificate: return fmt::format("failed to read certificate: {}", detail);
        case K::ReadKey: return fmt::format("failed to read key: {}", detail);
        case K::NoCertificates: return "no valid certificates found in certificate file";
        case K::NoPrivateKey: return "no valid private key found in key file";
        case K::MultiplePrivateKeys: return "multiple private keys found; exactly one is required";
        case K::InvalidPrivateKey: return fmt::format("invalid private key: {}", detail);
        case K::InvalidSniIdentity: return fmt::format("invalid SNI identity: {}", detail);
        case K::DuplicateIdentity: return fmt::format("duplicate TLS identity: {}", detail);
        case K::TooManyIdentities: return fmt::format("too many TLS identities (max {})", 64);
        case K::NoIdentities: return "no TLS identities configured";
        case K::InvalidTrustRoots: return fmt::format("invalid trust roots: {}", detail);
        case K::TooManyTrustRoots: return fmt::format("too many trust roots (max {})", 256);
        case K::InvalidCrl: return fmt::format("invalid CRL: {}", detail);
        case K::TooManyCrls: return fmt::format("too many CRLs (max {})", 16);
        case K::ClientAuthWithoutTrustRoots: return "client authentication requires at least one trust root";
        case K::InvalidAlpn: return fmt::format("invalid ALPN protocols: {}", detail);
    }
    return {};
}

namespace {

using K = TlsConfigErrorKind;

Err<TlsConfigError> fail(K kind, std::string detail = {}) { return Err{TlsConfigError{kind, std::move(detail)}}; }

struct BioFree { void operator()(BIO* p) const noexcept { BIO_free(p); } };
struct X509Free { void operator()(X509* p) const noexcept { X509_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); } };
struct P8Free { void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); } };
// Frees the stack but not the certificates in it, which stay owned by the X509Ptr vector they were
// borrowed from; freeing them here as well would release them twice.
struct ChainFree { void operator()(STACK_OF(X509)* p) const noexcept { sk_X509_free(p); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr std::string_view kHttp11 = "http/1.1";

// Readable wording for the library's reasons that a user meets most often;
// every other reason is shown as the library words it.
std::string reason_text(unsigned long err) {
    const int lib = ERR_GET_LIB(err);
    const int reason = ERR_GET_REASON(err);
    // Reason codes are unique only within one library, so each comparison tests the library number
    // too.
    if (lib == ERR_LIB_X509 && (reason == X509_R_KEY_VALUES_MISMATCH || reason == X509_R_KEY_TYPE_MISMATCH))
        return "private key does not match the certificate";
    if (lib == ERR_LIB_SSL && reason == SSL_R_EE_KEY_TOO_SMALL) return "the certificate's key is too small";
    if (lib == ERR_LIB_SSL && reason == SSL_R_CA_KEY_TOO_SMALL)
        return "a certificate of the chain has a key that is too small";
    if (lib == ERR_LIB_SSL && reason == SSL_R_CA_MD_TOO_WEAK)
        return "a certificate of the chain is signed with a digest that is too weak";
    if (const char* s = ERR_reason_error_string(err)) return s;
    return fmt::format("TLS library error {:#x}", err);
}

// The text of the earliest error queued by the last step; the queue is left empty.
std::string library_error_text() {
    // The earliest error is usually the root cause, with later entries added as the failure passes
    // up through the callers. Clearing the rest keeps it out of the next message.
    const unsigned long first = ERR_get_error();
    ERR_clear_error();
    if (first == 0) return "unknown TLS library error";
    return reason_text(first);
}

// Bytes of a file that may hold key material: wiped before every release,
// including the old block when the buffer grows.
class WipedBytes {
public:
    WipedBytes() = default;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { release(); }

    unsigned char* data() noexcept { return buf_.get(); }
    std::size_t size() const noexcept { return size_; }
    // Room for at least n more bytes after size().
    void reserve_more(std::size_t n) {
        if (cap_ - size_ >= n) return;
        std::size_t cap = cap_ == 0 ? 8192 : cap_;
        while (cap - size_ < n) cap *= 2;
        std::unique_ptr<unsigned char[]> grown(new unsigned char[cap]);
        if (size_ != 0) std::memcpy(grown.get(), buf_.get(), size_);
        release();
        buf_ = std::move(grown);
        cap_ = cap;
    }
    unsigned char* tail() noexcept { return buf_.get() + size_; }
    void grow(std::size_t n) noexcept { size_ += n; }

private:
    void release() noexcept {
        // Covers the whole capacity rather than the used part. OPENSSL_cleanse is used because a
        // plain memset just before a free may be optimized away.
        if (buf_) OPENSSL_cleanse(buf_.get(), cap_);
        buf_.reset();
        size_ = cap_ = 0;
    }
    std::unique_ptr<unsigned char[]> buf_;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

// The split decides the error kind: callers turn Open into the "not found" kinds and name the
// path, and turn Read into the "failed to read" kinds with this text.
enum class FileFailure { Open, Read };
struct FileError {
    FileFailure failure{};
    std::string text;
};

// Reads a whole regular file of at most kMaxPemFileBytes with pread. The
// open does not wait (a FIFO without a writer would block it), and anything
// but a regular file is refused before a byte is read.
Result<void, FileError> read_whole_file(std::string_view path, WipedBytes& out) {
    // c_str() would end at an embedded NUL and open a shorter path than the one given, so such a
    // path is refused as one that cannot be opened.
    if (path.find('\0') != std::string_view::npos) return Err{FileError{FileFailure::Open, {}}};
    const std::string cpath(path);
    UniqueFd fd(::open(cpath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return Err{FileError{FileFailure::Open, {}}};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Err{FileError{FileFailure::Read, os_error_text(errno)}};
    if (!S_ISREG(st.st_mode)) return Err{FileError{FileFailure::Read, "not a regular file"}};
    auto too_large = [] {
        return Err{FileError{FileFailure::Read, fmt::format("file too large (max {} bytes)", kMaxPemFileBytes)}};
    };
    // Refuses an oversized file before any of it is read; the check in the loop below covers a
    // size that changes afterwards.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxPemFileBytes) return too_large();
    constexpr std::size_t kChunk = 8192;
    for (;;) {
        out.reserve_more(kChunk);
        // The offset is the number of bytes already held, so the byte at index i of the buffer
        // comes from offset i of the file.
        const ssize_t n = ::pread(fd.get(), out.tail(), kChunk, static_cast<off_t>(out.size()));
        if (n < 0) {
            // An interrupted read added nothing, so the next pass asks for the same offset again.
            if (errno == EINTR) continue;
            return Err{FileError{FileFailure::Read, os_error_text(errno)}};
        }
        if (n == 0) return {};
        out.grow(static_cast<std::size_t>(n));
        // The file may grow while it is read.
        if (out.size() > kMaxPemFileBytes) return too_large();
    }
}

// One decoded PEM section; its buffers come from the library's secure
// allocator and are wiped when released.
struct PemSection {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;

    PemSection() = default;
    PemSection(const PemSection&) = delete;
    PemSection& operator=(const PemSection&) = delete;
    ~PemSection() {
        // The secure free needs the length to know how much to wipe. Name and header are C strings
        // and can be measured; data is binary and relies on len.
        if (name) OPENSSL_secure_clear_free(name, std::strlen(name));
        if (header) OPENSSL_secure_clear_free(header, std::strlen(header));
        if (data) OPENSSL_secure_clear_free(data, static_cast<std::size_t>(len));
    }
    std::string_view label() const noexcept { return name ? std::string_view(name) : std::string_view(); }
};

// Calls visit(section) for every PEM section of bytes, in order; visit
// returns an empty text to go on or an error text to stop. Returns the
// first error text (reading or decoding), or empty when all went well.
template <class Visit>
std::string for_each_pem_section(WipedBytes& bytes, Visit&& visit) {
    // BIO_new_mem_buf takes an int length, and a negative one would make it measure the buffer
    // with strlen. This keeps the cast below in range for any file that passed the size limit.
    static_assert(kMaxPemFileBytes <= static_cast<std::size_t>(INT_MAX));
    ERR_clear_error();
    // The BIO reads the buffer in place without copying it, so bytes must outlive the loop.
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return library_error_text();
    for (;;) {
        ERR_clear_error();
        // A fresh section for each pass: its destructor wipes and frees the buffers on every way
        // out, so visit must not keep pointers into it.
        PemSection s;
        if (PEM_read_bio_ex(bio.get(), &s.name, &s.header, &s.data, &s.len,
                            PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) != 1) {
            const unsigned long last = ERR_peek_last_error();
            // The library reports the end of input as an error, "no start line". An empty file, or
            // one without any PEM section, ends here too and counts as success, which leaves it to
            // the caller to notice that nothing was found.
            if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
                ERR_clear_error();  // no further section
                return {};
            }
            // A broken section fails the whole file, even when its label is one the caller would
            // have skipped.
            return fmt::format("malformed PEM data: {}", library_error_text());
        }
        std::string stop = visit(s);
        if (!stop.empty()) return stop;
    }
}

enum class KeyForm { Pkcs1Rsa, Pkcs8, Sec1Ec };

std::string_view key_form_name(KeyForm form) {
    switch (form) {
        case KeyForm::Pkcs1Rsa: return "PKCS#1 RSA";
        case KeyForm::Pkcs8: return "PKCS#8";
        case KeyForm::Sec1Ec: return "SEC1 EC";
    }
    return {};
}

// Labels must match exactly. "ENCRYPTED PRIVATE KEY" is not among them, so a file holding only
// such a section ends as having no private key; no password is asked for.
std::optional<KeyForm> key_form_of(std::string_view label) {
    if (label == "RSA PRIVATE KEY") return KeyForm::Pkcs1Rsa;
    if (label == "PRIVATE KEY") return KeyForm::Pkcs8;
    if (label == "EC PRIVATE KEY") return KeyForm::Sec1Ec;
    return std::nullopt;
}

PkeyPtr decode_private_key(KeyForm form, const unsigned char* der, long len) {
    // The d2i functions advance the pointer they are given, so they get a copy.
    const unsigned char* p = der;
    switch (form) {
        case KeyForm::Pkcs1Rsa: return PkeyPtr(d2i_PrivateKey_ex(EVP_PKEY_RSA, nullptr, &p, len, nullptr, nullptr));
        case KeyForm::Sec1Ec: return PkeyPtr(d2i_PrivateKey_ex(EVP_PKEY_EC, nullptr, &p, len, nullptr, nullptr));
        case KeyForm::Pkcs8: {
            // PKCS#8 wraps the key with its algorithm identifier, so it is unpacked first and the
            // identifier then selects the key type. The other two forms carry no such wrapper and
            // have the type named by their label.
            std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
            if (!info) return nullptr;
            return PkeyPtr(EVP_PKCS82PKEY_ex(info.get(), nullptr, nullptr));
        }
    }
    return nullptr;
}

// Empty when the key's algorithm is one the server signs with: RSA, ECDSA
// on P-256 or P-384, Ed25519; otherwise the refusal text.
std::string unsupported_key_text(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "ED25519")) return {};
    std::string name = EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : "unknown";
    if (EVP_PKEY_is_a(key, "EC")) {
        char group[80] = {};
        std::size_t group_len = 0;
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &group_len) == 1) {
            // Comparing numeric ids instead of text accepts any name the library knows for the
            // curve. A secp521r1 key matches neither id and is refused as "EC secp521r1".
            const int nid = OBJ_txt2nid(group);
            if (nid == NID_X9_62_prime256v1 || nid == NID_secp384r1) return {};
            name = fmt::format("EC {}", std::string_view(group, group_len));
        }
    }
    return fmt::format("unsupported key algorithm {}; supported are RSA, ECDSA P-256, ECDSA P-384 and Ed25519",
                       name);
}

// Walks the client's list, in which each name follows a length byte. For 2 "h2" 8 "http/1.1", the
// first pass reads n = 2, finds no match and moves i to 3; the second reads n = 8 and matches. The
// result points into the client's list, which the callback contract allows. The library does not
// call this when the client sends no ALPN extension.
int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                  unsigned int inlen, void*) {
    unsigned int i = 0;
    while (i < inlen) {
        const unsigned int n = in[i++];
        // i never exceeds inlen, so the subtraction cannot wrap. A length running past the end
        // stops the walk and ends in the alert below.
        if (n > inlen - i) break;
        if (std::string_view(reinterpret_cast<const char*>(in + i), n) == kHttp11) {
            *out = in + i;
            *outlen = static_cast<unsigned char>(n);
            return SSL_TLSEXT_ERR_OK;
        }
        i += n;
    }
    // Sends the fatal no_application_protocol alert.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

constexpr std::string_view kSessionIdContext = "tarnwick";
// Order matters: the server preference option set below makes the earliest suite that the client
// also offers the normal choice.
constexpr const char* kCipherSuites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "x25519:secp256r1:secp384r1";

Err<TlsConfigError> settings_failure() { return fail(K::InvalidPrivateKey, library_error_text()); }

// Every setting is set here, so that a system configuration file cannot
// change what the server offers.
Result<void, TlsConfigError> apply_settings(SSL_CTX* ctx) {
    ERR_clear_error();
    // Equal minimum and maximum pin the version, so a client without TLS 1.3 fails the handshake.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return settings_failure();
    ERR_clear_error();
    if (SSL_CTX_set_ciphersuites(ctx, kCipherSuites) != 1) return settings_failure();
    ERR_clear_error();
    if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return settings_failure();
    ERR_clear_error();
    const auto* sid = reinterpret_cast<const unsigned char*>(kSessionIdContext.data());
    // A cached session can be resumed only under the same context id, so this value is part of
    // what makes resumption work.
    if (SSL_CTX_set_session_id_context(ctx, sid, static_cast<unsigned int>(kSessionIdContext.size())) != 1)
        return settings_failure();
    ERR_clear_error();
    // Options are first cleared, including library defaults, so exactly the ones listed next
    // remain. Anything still wanted from the defaults must be named there.
    SSL_CTX_clear_options(ctx, SSL_CTX_get_options(ctx));
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_ENABLE_MIDDLEBOX_COMPAT | SSL_OP_NO_TICKET |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Without this mode the library may complete a missing chain from its trust store; with it,
    // the server sends just the certificates taken from the file.
    SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
    // On a server this means no certificate is requested from the client, so connections made from
    // this context have no peer certificates to summarize.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Level 2 asks for at least 112 bits of security, which refuses RSA keys under 2048 bits, for
    // example. The "too small" and "too weak" texts in reason_text come from this check, made when
    // the certificate is installed.
    SSL_CTX_set_security_level(ctx, 2);
    // Resumption through the server's own cache: with tickets off, TLS 1.3
    // tickets carry only the id of a cached session.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx, kTlsSessionCacheSize);
    SSL_CTX_set_alpn_select_cb(ctx, select_http11, nullptr);
    return {};
}

}  // namespace

Result<std::string, TlsConfigError> encode_alpn_protocols(std::span<const std::string_view> names) {
    std::string wire;
    for (std::string_view name : names) {
        // The length is stored in one byte, so the limit must stay at or below 255. "http/1.1"
        // becomes the byte 8 followed by its eight characters; an empty name has no valid
        // encoding.
        if (name.empty() || name.size() > kMaxAlpnProtocolLength)
            return fail(K::InvalidAlpn, fmt::format("ALPN protocol length must be 1..={}", kMaxAlpnProtocolLength));
        wire.push_back(static_cast<char>(name.size()));
        wire.append(name);
    }
    return wire;
}

// Works in stages and returns at the first failure: chain, key, algorithm, match, context,
// installation. File problems are therefore reported before any question of whether the two files
// fit together.
Result<SharedTlsServerConfig, TlsConfigError> build_tls_server_config(std::string_view cert_path,
                                                                      std::string_view key_path) {
    // The one application protocol offered.
    const std::string_view offered[] = {kHttp11};
    if (auto alpn = encode_alpn_protocols(offered); !alpn) return Err{std::move(alpn).error()};

    // The certificate chain, in file order; other sections are skipped.
    std::vector<X509Ptr> chain;
    {
        // The block ends the buffer's life as soon as parsing is done. This file is wiped too,
        // since a combined PEM file may hold the private key beside the chain.
        WipedBytes bytes;
        if (auto r = read_whole_file(cert_path, bytes); !r) {
            if (r.error().failure == FileFailure::Open) return fail(K::CertificateNotFound, std::string(cert_path));
            return fail(K::ReadCertificate, std::move(r.error().text));
        }
        std::string err = for_each_pem_section(bytes, [&](const PemSection& s) -> std::string {
            // An empty text means "go on", so keys, parameters and other labels are passed over
            // without an error.
            if (s.label() != "CERTIFICATE") return {};
            ERR_clear_error();
            const unsigned char* p = s.data;
            X509Ptr cert(d2i_X509(nullptr, &p, s.len));
            if (!cert) return fmt::format("invalid certificate: {}", library_error_text());
            // File order is kept because the first certificate is taken as the leaf below and the
            // rest as its chain.
            chain.push_back(std::move(cert));
            return {};
        });
        if (!err.empty()) return fail(K::ReadCertificate, std::move(err));
    }
    if (chain.empty()) return fail(K::NoCertificates);
    if (chain.size() > kMaxCertificateChain)
        return fail(K::InvalidPrivateKey, fmt::format("certificate chain too long (max {})", kMaxCertificateChain));

    // Exactly one private key, decoded by the default provider; other
    // sections (the chain, for one) may share its file.
    PkeyPtr key;
    {
        WipedBytes bytes;
        if (auto r = read_whole_file(key_path, bytes); !r) {
            if (r.error().failure == FileFailure::Open) return fail(K::KeyNotFound, std::string(key_path));
            return fail(K::ReadKey, std::move(r.error().text));
        }
        std::size_t key_count = 0;
        std::string decode_error;
        std::string err = for_each_pem_section(bytes, [&](const PemSection& s) -> std::string {
            const auto form = key_form_of(s.label());
            if (!form) return {};
            // Further keys are counted but not decoded. Returning a text here would stop the walk
            // and surface as a read failure instead of the MultiplePrivateKeys kind.
            if (++key_count > 1) return {};
            ERR_clear_error();
            key = decode_private_key(*form, s.data, s.len);
            if (!key) {
                // Held back until the whole file is walked, so that malformed PEM and a second key
                // take precedence: two keys of which the first cannot be decoded are reported as
                // multiple keys.
                decode_error =
                    fmt::format("{} key data cannot be decoded: {}", key_form_name(*form), library_error_text());
            }
            return {};
        });
        if (!err.empty()) return fail(K::ReadKey, std::move(err));
        if (key_count > 1) return fail(K::MultiplePrivateKeys);
        if (key_count == 0) return fail(K::NoPrivateKey);
        if (!key) return fail(K::InvalidPrivateKey, std::move(decode_error));
    }
    if (std::string refusal = unsupported_key_text(key.get()); !refusal.empty())
        return fail(K::InvalidPrivateKey, std::move(refusal));

    // The key must belong to the leaf; a key whose match cannot be
    // determined here is left to the library.
    ERR_clear_error();
    if (const EVP_PKEY* leaf_key = X509_get0_pubkey(chain.front().get())) {
        const int same = EVP_PKEY_eq(leaf_key, key.get());
        // EVP_PKEY_eq gives 1 for a match, 0 for different keys and -1 for different types. The
        // remaining result, -2, means the comparison is not supported and is let through to the
        // installation below.
        if (same == 0 || same == -1) {
            ERR_clear_error();
            return fail(K::InvalidPrivateKey, "private key does not match the certificate");
        }
    }

    ERR_clear_error();
    SSL_CTX* raw = SSL_CTX_new_ex(nullptr, nullptr, TLS_server_method());
    if (!raw) return fail(K::InvalidPrivateKey, library_error_text());
    boost::asio::ssl::context ctx(raw);  // owns raw from here on
    // From here an early return frees the context through ctx, and raw is only a borrowed view of
    // it.
    if (auto r = apply_settings(raw); !r) return Err{std::move(r).error()};

    std::unique_ptr<STACK_OF(X509), ChainFree> extra(sk_X509_new_null());
    if (!extra) return fail(K::InvalidPrivateKey, library_error_text());
    // Starts at 1 because the leaf is passed separately; a file of three certificates pushes the
    // second and third.
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (sk_X509_push(extra.get(), chain[i].get()) <= 0) return fail(K::InvalidPrivateKey, library_error_text());
    }
    ERR_clear_error();
    // The library takes its own references to the certificates and the key, so the local owners
    // may go at return. The final 1 allows replacing a pair that is already set.
    if (SSL_CTX_use_cert_and_key(raw, chain.front().get(), key.get(), extra.get(), 1) != 1)
        return fail(K::InvalidPrivateKey, library_error_text());
    ERR_clear_error();

    // Shared read-only by every connection from now on.
    return SharedTlsServerConfig(std::make_shared<const TlsServerConfig>(std::move(ctx)));
}

namespace {

std::optional<std::string> protocol_version_name(int version) {
    switch (version) {
        case TLS1_3_VERSION: return "TLSv1_3";
        case TLS1_2_VERSION: return "TLSv1_2";
        case TLS1_1_VERSION: return "TLSv1_1";
        case TLS1_VERSION: return "TLSv1_0";
        case SSL3_VERSION: return "SSLv3";
        default: return std::nullopt;
    }
}

// A server name is kept only as valid UTF-8 free of control characters.
bool acceptable_server_name(std::string_view name) {
    // Validity is tested first, so the decoding loop below meets only well-formed sequences.
    if (name.empty() || name.size() > kMaxServerNameLength || !utf8::is_valid(name)) return false;
    std::size_t pos = 0;
    while (pos < name.size()) {
        const char32_t cp = utf8::decode_at(name, pos);
        // The test is on code points because bytes would mislead: 0x85 ends the encoding of the
        // allowed U+00C5 as well as that of the control U+0085. The second range covers DEL and
        // the C1 controls.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    }
    return true;
}

// All or nothing: too many certificates, or one that is too long or cannot be encoded, gives no
// chain at all, so a caller never takes a partial copy for the full one.
std::optional<std::vector<std::string>> copy_peer_chain(const std::vector<X509*>& certs) {
    if (certs.size() > kMaxPeerCertificates) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(certs.size());
    for (X509* cert : certs) {
        // The first call only measures. The second writes and advances its pointer, so it is given
        // a separate variable, and a differing length discards the result.
        const int len = i2d_X509(cert, nullptr);
        if (len <= 0 || static_cast<std::size_t>(len) > kMaxPeerCertificateLength) return std::nullopt;
        std::string der(static_cast<std::size_t>(len), '\0');
        auto* p = reinterpret_cast<unsigned char*>(der.data());
        if (i2d_X509(cert, &p) != len) return std::nullopt;
        out.push_back(std::move(der));
    }
    return out;
}

}  // namespace

// Copies what it reports out of the connection, so the summary stays usable after the SSL object
// is gone. A null connection gives a default summary.
TlsSessionSummary tls_session_summary_from_connection(const SSL* ssl, bool capture_peer_chain) {
    TlsSessionSummary s;
    if (ssl == nullptr) return s;
    // Before the handshake ends the version is not settled, so the field is left alone.
    if (SSL_is_init_finished(ssl)) s.tls_protocol_version = protocol_version_name(SSL_version(ssl));

    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
        const std::string_view view(name);
        // An unacceptable name is left out entirely, not shortened or repaired.
        if (acceptable_server_name(view)) s.tls_server_name = std::string(view);
    }

    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
    if (alpn != nullptr && alpn_len > 0)
        s.tls_alpn = utf8::lossy(std::string_view(reinterpret_cast<const char*>(alpn), alpn_len));

    // A server sees the client's own certificate apart from the rest of its chain.
    std::vector<X509*> certs;
    // Both getters lend their certificates without adding a reference, so nothing here is freed
    // and the pointers must not outlast this call.
    if (X509* leaf = SSL_get0_peer_certificate(ssl)) certs.push_back(leaf);
    if (STACK_OF(X509)* rest = SSL_get_peer_cert_chain(ssl)) {
        for (int i = 0; i < sk_X509_num(rest); ++i) certs.push_back(sk_X509_value(rest, i));
    }
    s.client_authenticated = !certs.empty();
    s.peer_certificates_present = s.client_authenticated;
    // The copied chain can be absent because it was not asked for, because no certificate came, or
    // because a limit was hit; peer_certificates_present tells the second case from the others.
    if (capture_peer_chain && s.peer_certificates_present) s.peer_certificates = copy_peer_chain(certs);
    return s;
}

}  // namespace tarnwick::core
