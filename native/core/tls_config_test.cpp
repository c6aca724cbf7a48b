#include "core/tls_config.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/io_error.hpp"
#include "base/test_descriptors.hpp"

// Client options in the tables name only the fields they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnwick::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using LocalSocket = asio::local::stream_protocol::socket;

struct PkeyFree { void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const noexcept { X509_free(p); } };
struct SessionFree { void operator()(SSL_SESSION* p) const noexcept { SSL_SESSION_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

// ---------------------------------------------------------------- material

Pkey rsa_key(unsigned bits) { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits))); }
Pkey ec_key(const char* curve) { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)); }
Pkey ed25519_key() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

// A certificate for subject_key signed by signer (self-signed when they are
// the same key), made larger by an extension of `padding` bytes when asked.
Cert make_cert(EVP_PKEY* subject_key, EVP_PKEY* signer, const char* cn, std::size_t padding = 0) {
    Cert x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x.get(), name);
    X509_set_pubkey(x.get(), subject_key);
    if (padding > 0) {
        const std::string filler(padding, 'x');
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(filler.data()), static_cast<int>(padding));
        ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1);
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OBJECT_free(oid);
        ASN1_OCTET_STRING_free(value);
    }
    const EVP_MD* md = EVP_PKEY_is_a(signer, "ED25519") ? nullptr : EVP_sha256();
    if (X509_sign(x.get(), signer, md) <= 0) ADD_FAILURE() << "signing failed";
    return x;
}

template <class Write>
std::string pem_text(Write&& write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

std::string cert_pem(X509* c) {
    return pem_text([&](BIO* b) { PEM_write_bio_X509(b, c); });
}
// PKCS#1 for RSA keys, SEC1 for EC keys.
std::string traditional_pem(EVP_PKEY* k) {
    return pem_text([&](BIO* b) { PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}
std::string pkcs8_pem(EVP_PKEY* k) {
    return pem_text([&](BIO* b) { PEM_write_bio_PKCS8PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// text followed by spaces up to exactly size bytes.
std::string padded_to(std::string text, std::size_t size) {
    text.resize(size, ' ');
    return text;
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tarnwick-tls-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << os_error_text(errno);
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string write(const std::string& name, const std::string& content) const {
        const fs::path p = path_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    std::string path(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// Keys and certificates made once for the whole suite.
struct Material {
    Pkey rsa = rsa_key(2048), rsa_small = rsa_key(1024);
    Pkey p256 = ec_key("P-256"), p256_other = ec_key("P-256"), p384 = ec_key("P-384"), p521 = ec_key("P-521");
    Pkey ed25519 = ed25519_key();
    Cert rsa_cert = make_cert(rsa.get(), rsa.get(), "rsa.test");
    Cert rsa_small_cert = make_cert(rsa_small.get(), rsa_small.get(), "small.test");
    Cert p256_cert = make_cert(p256.get(), p256.get(), "p256.test");
    Cert p256_other_cert = make_cert(p256_other.get(), p256_other.get(), "other.test");
    Cert p384_cert = make_cert(p384.get(), p384.get(), "p384.test");
    Cert p384_big_cert = make_cert(p384.get(), p384.get(), "big.test", 65536);
    Cert p521_cert = make_cert(p521.get(), p521.get(), "p521.test");
    Cert ed25519_cert = make_cert(ed25519.get(), ed25519.get(), "ed25519.test");

    // The P-256 leaf followed by n - 1 further certificates.
    std::string chain_pem(int n) const {
        return cert_pem(p256_cert.get()) + repeat(cert_pem(p256_other_cert.get()), n - 1);
    }
};

const Material& material() {
    static const Material m;
    return m;
}

// ---------------------------------------------------------------- handshakes

struct ClientOptions {
    int max_version = 0;
    const char* groups = nullptr;
    const char* suites = nullptr;
    std::string alpn;  // wire form; empty sends no ALPN extension
    std::optional<std::string> server_name;
    SSL_SESSION* resume = nullptr;
    std::function<void(SSL_CTX*)> extra;
};

struct Outcome {
    bool server_ok = false;
    bool client_ok = false;
    int client_reason = 0;  // reason of the client's TLS failure
    TlsSessionSummary summary;
    std::string cipher;
    bool reused = false;
    Session session;  // the client's session, for resumption
};

// One handshake over a connected pair of local sockets, the server side on
// an Asio TLS stream, the client an OpenSSL client context.
Outcome handshake(asio::ssl::context& server_ctx, const ClientOptions& opt, bool capture = false) {
    asio::io_context io;
    LocalSocket a(io), b(io);
    asio::local::connect_pair(a, b);

    asio::ssl::context client_ctx(asio::ssl::context::tls_client);
    SSL_CTX* cc = client_ctx.native_handle();
    SSL_CTX_set_verify(cc, SSL_VERIFY_NONE, nullptr);
    if (opt.max_version) SSL_CTX_set_max_proto_version(cc, opt.max_version);
    if (opt.groups) {
        EXPECT_EQ(SSL_CTX_set1_groups_list(cc, opt.groups), 1);
    }
    if (opt.suites) {
        EXPECT_EQ(SSL_CTX_set_ciphersuites(cc, opt.suites), 1);
    }
    if (!opt.alpn.empty()) {
        EXPECT_EQ(SSL_CTX_set_alpn_protos(cc, reinterpret_cast<const unsigned char*>(opt.alpn.data()),
                                          static_cast<unsigned>(opt.alpn.size())),
                  0);
    }
    if (opt.extra) opt.extra(cc);

    asio::ssl::stream<LocalSocket> server(std::move(a), server_ctx);
    asio::ssl::stream<LocalSocket> client(std::move(b), client_ctx);
    if (opt.server_name) {
        EXPECT_EQ(SSL_set_tlsext_host_name(client.native_handle(), opt.server_name->c_str()), 1);
    }
    if (opt.resume) {
        EXPECT_EQ(SSL_set_session(client.native_handle(), opt.resume), 1);
    }

    Outcome out;
    boost::system::error_code ignored;
    server.async_handshake(asio::ssl::stream_base::server, [&](boost::system::error_code ec) {
        out.server_ok = !ec;
        if (ec) server.lowest_layer().close(ignored);
    });
    client.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code ec) {
        out.client_ok = !ec;
        if (ec && ec.category() == asio::error::get_ssl_category())
            out.client_reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
        if (ec) client.lowest_layer().close(ignored);
    });
    io.run();
    if (!out.server_ok || !out.client_ok) return out;

    out.summary = tls_session_summary_from_connection(server, capture);
    out.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(server.native_handle()));
    out.reused = SSL_session_reused(server.native_handle()) == 1;

    // The client takes its session ticket with the first data it reads.
    char reply[2] = {};
    asio::async_write(server, asio::buffer("ok", 2), [](boost::system::error_code, std::size_t) {});
    asio::async_read(client, asio::buffer(reply), [&](boost::system::error_code ec, std::size_t) {
        EXPECT_FALSE(ec) << ec.message();
    });
    io.restart();
    io.run();
    EXPECT_EQ(std::string_view(reply, 2), "ok");

    // Both sides close with close_notify: a session whose connection ends
    // without it is dropped from the server cache.
    server.async_shutdown([](boost::system::error_code ec) { EXPECT_FALSE(ec) << ec.message(); });
    client.async_shutdown([](boost::system::error_code ec) { EXPECT_FALSE(ec) << ec.message(); });
    io.restart();
    io.run();
    out.session.reset(SSL_get1_session(client.native_handle()));
    return out;
}

SharedTlsServerConfig build_from(const TempDir& dir, const std::string& cert, const std::string& key) {
    auto r = build_tls_server_config(dir.write("cert.pem", cert), dir.write("key.pem", key));
    if (!r) {
        ADD_FAILURE() << r.error().display();
        return nullptr;
    }
    return *r;
}

// ---------------------------------------------------------------- tests

TEST(TlsConfigError, DisplaysFixedTexts) {
    using K = TlsConfigErrorKind;
    const struct {
        K kind;
        const char* text;
    } cases[] = {
        {K::CertificateNotFound, "certificate file not found: X"},
        {K::KeyNotFound, "key file not found: X"},
        {K::ReadCertificate, "failed to read certificate: X"},
        {K::ReadKey, "failed to read key: X"},
        {K::NoCertificates, "no valid certificates found in certificate file"},
        {K::NoPrivateKey, "no valid private key found in key file"},
        {K::MultiplePrivateKeys, "multiple private keys found; exactly one is required"},
        {K::InvalidPrivateKey, "invalid private key: X"},
        {K::InvalidSniIdentity, "invalid SNI identity: X"},
        {K::DuplicateIdentity, "duplicate TLS identity: X"},
        {K::TooManyIdentities, "too many TLS identities (max 64)"},
        {K::NoIdentities, "no TLS identities configured"},
        {K::InvalidTrustRoots, "invalid trust roots: X"},
        {K::TooManyTrustRoots, "too many trust roots (max 256)"},
        {K::InvalidCrl, "invalid CRL: X"},
        {K::TooManyCrls, "too many CRLs (max 16)"},
        {K::ClientAuthWithoutTrustRoots, "client authentication requires at least one trust root"},
        {K::InvalidAlpn, "invalid ALPN protocols: X"},
    };
    for (const auto& c : cases) EXPECT_EQ((TlsConfigError{c.kind, "X"}.display()), c.text);
}

TEST(TlsAlpn, EncodesNamesAndRefusesBadLengths) {
    const std::string n255(255, 'a'), n256(256, 'a');
    const struct {
        std::vector<std::string_view> names;
        std::optional<std::string> wire;  // absent: refused
    } cases[] = {
        {{"http/1.1"}, std::string("\x08http/1.1")},
        {{"h2", "http/1.1"}, std::string("\x02h2\x08http/1.1")},
        {{n255}, std::string("\xff") + n255},
        {{""}, std::nullopt},
        {{"http/1.1", n256}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = encode_alpn_protocols(c.names);
        ASSERT_EQ(r.ok(), c.wire.has_value());
        if (r) {
            EXPECT_EQ(*r, *c.wire);
        } else {
            EXPECT_EQ(r.error().display(), "invalid ALPN protocols: ALPN protocol length must be 1..=255");
        }
    }
}

TEST(TlsConfigBuild, AcceptsEveryServerKeyFormAndServes) {
    const Material& m = material();
    const std::string p256_key = traditional_pem(m.p256.get());
    const struct {
        const char* name;
        std::string cert, key;
    } cases[] = {
        {"rsa pkcs1", cert_pem(m.rsa_cert.get()), traditional_pem(m.rsa.get())},
        {"rsa pkcs8", cert_pem(m.rsa_cert.get()), pkcs8_pem(m.rsa.get())},
        {"p256 sec1", cert_pem(m.p256_cert.get()), p256_key},
        {"p256 pkcs8", cert_pem(m.p256_cert.get()), pkcs8_pem(m.p256.get())},
        {"p384 sec1", cert_pem(m.p384_cert.get()), traditional_pem(m.p384.get())},
        {"p384 pkcs8", cert_pem(m.p384_cert.get()), pkcs8_pem(m.p384.get())},
        {"ed25519 pkcs8", cert_pem(m.ed25519_cert.get()), pkcs8_pem(m.ed25519.get())},
        {"key before certificate, one file for both", p256_key + m.chain_pem(1), p256_key + m.chain_pem(1)},
        {"chain of 8", m.chain_pem(8), p256_key},
        {"certificate file of exactly the size bound", padded_to(m.chain_pem(1), kMaxPemFileBytes), p256_key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SharedTlsServerConfig cfg = build_from(dir, c.cert, c.key);
        ASSERT_TRUE(cfg);
        Outcome o = handshake(cfg->context(), {});
        EXPECT_TRUE(o.server_ok && o.client_ok);
        EXPECT_EQ(o.summary.tls_protocol_version, "TLSv1_3");
    }
}

TEST(TlsConfigBuild, RefusesBadInputsWithTheirTexts) {
    const Material& m = material();
    const std::string p256_key = traditional_pem(m.p256.get());
    const std::string truncated = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIBATAKBggqhkjOPQQDAjA\n";
    const std::string garbage_key = "-----BEGIN PRIVATE KEY-----\nAAECAwQFBgcICQ==\n-----END PRIVATE KEY-----\n";
    // Oversized files are sparse: only their size matters.
    enum class Src { Text, Missing, Directory, Fifo, Oversized, DevZero };
    struct Case {
        std::string name;
        Src cert_src;
        std::string cert;
        Src key_src;
        std::string key;
        std::string expected;  // $CERT and $KEY stand for the paths; a final '*' matches any rest
    };
    std::vector<Case> cases = {
        {"missing certificate", Src::Missing, "", Src::Text, p256_key, "certificate file not found: $CERT"},
        {"missing key", Src::Text, m.chain_pem(1), Src::Missing, "", "key file not found: $KEY"},
        {"empty certificate file", Src::Text, "", Src::Text, p256_key,
         "no valid certificates found in certificate file"},
        {"certificate file with only a key", Src::Text, p256_key, Src::Text, p256_key,
         "no valid certificates found in certificate file"},
        {"truncated certificate", Src::Text, truncated, Src::Text, p256_key,
         "failed to read certificate: malformed PEM data: *"},
        {"key file with only certificates", Src::Text, m.chain_pem(2), Src::Text, m.chain_pem(1),
         "no valid private key found in key file"},
        {"two keys", Src::Text, m.chain_pem(1), Src::Text, p256_key + pkcs8_pem(m.rsa.get()),
         "multiple private keys found; exactly one is required"},
        {"undecodable key", Src::Text, m.chain_pem(1), Src::Text, garbage_key,
         "invalid private key: PKCS#8 key data cannot be decoded: *"},
        {"chain of 9", Src::Text, m.chain_pem(9), Src::Text, p256_key,
         "invalid private key: certificate chain too long (max 8)"},
        {"key of another certificate", Src::Text, m.chain_pem(1), Src::Text, traditional_pem(m.p256_other.get()),
         "invalid private key: private key does not match the certificate"},
        {"key of another type", Src::Text, m.chain_pem(1), Src::Text, pkcs8_pem(m.ed25519.get()),
         "invalid private key: private key does not match the certificate"},
        {"p521 key", Src::Text, cert_pem(m.p521_cert.get()), Src::Text, pkcs8_pem(m.p521.get()),
         "invalid private key: unsupported key algorithm EC secp521r1; supported are RSA, ECDSA P-256, ECDSA P-384 "
         "and Ed25519"},
        {"rsa 1024", Src::Text, cert_pem(m.rsa_small_cert.get()), Src::Text, traditional_pem(m.rsa_small.get()),
         "invalid private key: the certificate's key is too small"},
    };
    // Files refused before a byte is read: a FIFO would block the read, an
    // endless device or an oversized file would take all the memory.
    const struct {
        Src src;
        std::string text;
    } unreadable[] = {
        {Src::Directory, "not a regular file"},
        {Src::Fifo, "not a regular file"},
        {Src::DevZero, "not a regular file"},
        {Src::Oversized, "file too large (max 4194304 bytes)"},
    };
    for (const auto& u : unreadable) {
        cases.push_back(
            {"unreadable certificate", u.src, "", Src::Text, p256_key, "failed to read certificate: " + u.text});
        cases.push_back({"unreadable key", Src::Text, m.chain_pem(1), u.src, "", "failed to read key: " + u.text});
    }
    const std::size_t fds_before = testing_fds::open_descriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.expected);
        TempDir dir;
        auto place = [&](Src src, const std::string& name, const std::string& text) {
            if (src == Src::Text) return dir.write(name, text);
            if (src == Src::Directory) fs::create_directory(dir.path(name));
            if (src == Src::Fifo && ::mkfifo(dir.path(name).c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
            if (src == Src::Oversized) fs::resize_file(dir.write(name, ""), kMaxPemFileBytes + 1);
            if (src == Src::DevZero) return std::string("/dev/zero");
            return dir.path(name);
        };
        const std::string cert = place(c.cert_src, "cert.pem", c.cert);
        const std::string key = place(c.key_src, "key.pem", c.key);
        auto r = build_tls_server_config(cert, key);
        ASSERT_FALSE(r.ok());
        std::string expected = c.expected;
        if (auto at = expected.find("$CERT"); at != std::string::npos) expected.replace(at, 5, cert);
        if (auto at = expected.find("$KEY"); at != std::string::npos) expected.replace(at, 4, key);
        const std::string text = r.error().display();
        if (!expected.empty() && expected.back() == '*') {
            expected.pop_back();
            EXPECT_EQ(text.substr(0, expected.size()), expected);
            EXPECT_GT(text.size(), expected.size());
        } else {
            EXPECT_EQ(text, expected);
        }
        EXPECT_EQ(ERR_peek_error(), 0UL) << "error queue left behind";
    }
    EXPECT_EQ(testing_fds::open_descriptors(), fds_before);
}

TEST(TlsHandshake, NegotiatesOnlyWhatTheServerOffers) {
    const Material& m = material();
    TempDir dir;
    SharedTlsServerConfig cfg = build_from(dir, m.chain_pem(1), traditional_pem(m.p256.get()));
    ASSERT_TRUE(cfg);
    const std::string http11 = "\x08http/1.1", h2 = "\x02h2";
    const std::string long_name(253, 'a'), too_long_name(254, 'a');
    using Opt = std::optional<std::string>;
    const struct {
        const char* name;
        ClientOptions client;
        bool ok;
        Opt alpn;
        Opt server_name;
        const char* cipher;
        int client_reason;
    } cases[] = {
        {"defaults", {}, true, {}, {}, "TLS_AES_256_GCM_SHA384", 0},
        {"alpn http/1.1", {.alpn = http11}, true, "http/1.1", {}, "TLS_AES_256_GCM_SHA384", 0},
        {"alpn h2 then http/1.1", {.alpn = h2 + http11}, true, "http/1.1", {}, "TLS_AES_256_GCM_SHA384", 0},
        {"alpn h2 only", {.alpn = h2}, false, {}, {}, "", SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL},
        {"tls 1.2 only", {.max_version = TLS1_2_VERSION}, false, {}, {}, "", SSL_R_TLSV1_ALERT_PROTOCOL_VERSION},
        {"x448 only", {.groups = "X448"}, false, {}, {}, "", SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE},
        {"secp384r1 only", {.groups = "secp384r1"}, true, {}, {}, "TLS_AES_256_GCM_SHA384", 0},
        {"server order of suites",
         {.suites = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"},
         true, {}, {}, "TLS_AES_128_GCM_SHA256", 0},
        {"suite not offered", {.suites = "TLS_AES_128_CCM_SHA256"}, false, {}, {}, "",
         SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE},
        {"name of 253 bytes", {.server_name = long_name}, true, {}, long_name, "TLS_AES_256_GCM_SHA384", 0},
        {"name of 254 bytes", {.server_name = too_long_name}, true, {}, {}, "TLS_AES_256_GCM_SHA384", 0},
        {"utf-8 name", {.server_name = "b\xC3\xBC" "cher.test"}, true, {}, "b\xC3\xBC" "cher.test",
         "TLS_AES_256_GCM_SHA384", 0},
        {"invalid utf-8 name", {.server_name = "bad\xFFname.test"}, true, {}, {}, "TLS_AES_256_GCM_SHA384", 0},
        {"name with a control", {.server_name = "a\x01" "b.test"}, true, {}, {}, "TLS_AES_256_GCM_SHA384", 0},
        {"name with a C1 control", {.server_name = "a\xC2\x85" "b.test"}, true, {}, {}, "TLS_AES_256_GCM_SHA384", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = handshake(cfg->context(), c.client);
        EXPECT_EQ(o.server_ok, c.ok);
        EXPECT_EQ(o.client_ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(o.client_reason, c.client_reason);
            continue;
        }
        const TlsSessionSummary expected{"TLSv1_3", c.server_name, c.alpn, std::nullopt, false, false};
        EXPECT_EQ(o.summary, expected);
        EXPECT_EQ(o.cipher, c.cipher);
        EXPECT_FALSE(o.reused);
    }
}

TEST(TlsHandshake, ResumesASessionFromTheServerCache) {
    const Material& m = material();
    TempDir dir;
    SharedTlsServerConfig cfg = build_from(dir, m.chain_pem(1), pkcs8_pem(m.p256.get()));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(SSL_CTX_sess_get_cache_size(cfg->native_handle()), 256);

    Outcome first = handshake(cfg->context(), {.alpn = "\x08http/1.1"});
    ASSERT_TRUE(first.server_ok && first.client_ok);
    ASSERT_TRUE(first.session);
    EXPECT_FALSE(first.reused);
    // Stateless tickets would leave the cache empty.
    EXPECT_GE(SSL_CTX_sess_number(cfg->native_handle()), 1);

    Outcome second = handshake(cfg->context(), {.alpn = "\x08http/1.1", .resume = first.session.get()});
    ASSERT_TRUE(second.server_ok && second.client_ok);
    EXPECT_TRUE(second.reused);
    EXPECT_EQ(second.summary.tls_protocol_version, "TLSv1_3");
    EXPECT_EQ(second.summary.tls_alpn, "http/1.1");

    // A session of another configuration is not resumed.
    SharedTlsServerConfig other = build_from(dir, m.chain_pem(1), pkcs8_pem(m.p256.get()));
    ASSERT_TRUE(other);
    Outcome third = handshake(other->context(), {.resume = first.session.get()});
    ASSERT_TRUE(third.server_ok && third.client_ok);
    EXPECT_FALSE(third.reused);
}

// The summary of a session whose client presented certificates (the server
// configuration never asks for them; a test context does).
TEST(TlsSessionSummary, ReportsAndCapturesPeerCertificates) {
    const Material& m = material();
    asio::ssl::context server_ctx(asio::ssl::context::tls_server);
    SSL_CTX* sc = server_ctx.native_handle();
    ASSERT_EQ(SSL_CTX_use_certificate(sc, m.p256_cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(sc, m.p256.get()), 1);
    SSL_CTX_set_verify(sc, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // As in the server configuration: a stateless ticket could not hold a
    // session with a 64 KiB peer certificate.
    SSL_CTX_set_options(sc, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_id_context(sc, reinterpret_cast<const unsigned char*>("t"), 1);

    auto der = [](X509* c) {
        unsigned char* buf = nullptr;
        const int len = i2d_X509(c, &buf);
        std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
        OPENSSL_free(buf);
        return out;
    };
    auto client_with_chain = [&](X509* leaf_cert, int extra_certs) {
        return [&m, leaf_cert, extra_certs](SSL_CTX* cc) {
            EXPECT_EQ(SSL_CTX_use_certificate(cc, leaf_cert), 1);
            EXPECT_EQ(SSL_CTX_use_PrivateKey(cc, m.p384.get()), 1);
            for (int i = 0; i < extra_certs; ++i) EXPECT_EQ(SSL_CTX_add1_chain_cert(cc, m.p256_other_cert.get()), 1);
        };
    };
    using Chain = std::optional<std::vector<std::string>>;
    const std::string leaf = der(m.p384_cert.get()), extra = der(m.p256_other_cert.get());
    const struct {
        const char* name;
        int extra_certs;  // -1: the client presents none
        bool big_leaf;
        bool capture;
        bool present;
        Chain chain;
    } cases[] = {
        {"no client certificate", -1, false, true, false, std::nullopt},
        {"two, captured", 1, false, true, true, std::vector<std::string>{leaf, extra}},
        {"two, not asked for", 1, false, false, true, std::nullopt},
        {"eight, captured", 7, false, true, true,
         std::vector<std::string>{leaf, extra, extra, extra, extra, extra, extra, extra}},
        {"nine are too many", 8, false, true, true, std::nullopt},
        {"a certificate over 64 KiB", 0, true, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientOptions opt;
        if (c.extra_certs >= 0)
            opt.extra = client_with_chain(c.big_leaf ? m.p384_big_cert.get() : m.p384_cert.get(), c.extra_certs);
        Outcome o = handshake(server_ctx, opt, c.capture);
        ASSERT_TRUE(o.server_ok && o.client_ok);
        EXPECT_EQ(o.summary.client_authenticated, c.present);
        EXPECT_EQ(o.summary.peer_certificates_present, c.present);
        EXPECT_EQ(o.summary.peer_certificates, c.chain);
        EXPECT_EQ(o.summary.tls_protocol_version, "TLSv1_3");
    }
}

}  // namespace
}  // namespace tarnwick::core
