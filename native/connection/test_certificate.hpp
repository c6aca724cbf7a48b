// For tests: a server TLS context's throw-away certificate.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>

namespace tarnwick::testing_tls {

// A throw-away self-signed P-256 certificate for 127.0.0.1, with its key.
inline void use_test_certificate(boost::asio::ssl::context& ctx) {
    // The same key is embedded in the certificate and signs it, which together with the copied
    // issuer name makes it self-signed.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // The certificate is valid from now for 3600 seconds, so a test must finish within the hour.
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    ASSERT_EQ(SSL_CTX_use_certificate(ctx.native_handle(), cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.native_handle(), key), 1);
    // The context holds its own references to the certificate and key, so these calls drop just
    // the local ones.
    X509_free(cert);
    EVP_PKEY_free(key);
}

}  // namespace tarnwick::testing_tls
