// PrefixedStream over a real socket pair: put-back bytes first, never mixed
// with socket bytes, never completed inline, cancellable; TLS on top of it.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "core/prefixed_stream.hpp"
#include "core/proxy_preamble.hpp"

namespace tarnwick::core {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using local = asio::local::stream_protocol;

// The context is declared before the sockets, so it is built first and destroyed last, as sockets
// bound to it need. A test may move near into a stream and still drive it by running ctx.
struct Pair {
    asio::io_context ctx;
    local::socket near{ctx};
    local::socket far{ctx};
    Pair() { asio::local::connect_pair(near, far); }
};

TEST(PrefixedStream, PutBackBytesComeFirstAndAlone) {
    Pair p;
    // The socket bytes are there before the first read, so a read that mixed the two sources would
    // show it: the third one has room for 4 and would return "ijSO" instead of "ij".
    asio::write(p.far, asio::buffer(std::string("SOCKET")));
    PrefixedStream<local::socket> stream(std::move(p.near), SharedBytes(std::string("abcdefghij")));

    struct Step {
        std::size_t room;
        const char* expected;
    };
    // Ten put-back bytes go out as 4, 4 and 2. The read with no room then finds the prefix empty,
    // goes to the socket and completes with 0 bytes and no error, and the last one gets the 6
    // socket bytes although it has room for 16.
    const Step steps[] = {{4, "abcd"}, {4, "efgh"}, {4, "ij"}, {0, ""}, {16, "SOCKET"}};
    for (const auto& s : steps) {
        std::string buf(s.room, '\0');
        std::optional<std::pair<error_code, std::size_t>> got;
        stream.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t n) { got.emplace(ec, n); });
        EXPECT_FALSE(got.has_value()) << "completed inside the call";
        // A context that ran out of work stays stopped, and run() would return at once in the next
        // round without this.
        p.ctx.restart();
        p.ctx.run();
        ASSERT_TRUE(got.has_value());
        EXPECT_FALSE(got->first) << got->first.message();
        EXPECT_EQ(buf.substr(0, got->second), s.expected);
    }
    EXPECT_EQ(stream.prefix_size(), 0u);
}

TEST(PrefixedStream, CancelledReadKeepsTheBytes) {
    Pair p;
    PrefixedStream<local::socket> stream(std::move(p.near), SharedBytes(std::string("xyz")));
    asio::cancellation_signal cancel;
    std::string buf(8, '\0');

    std::optional<std::pair<error_code, std::size_t>> got;
    // Clears the previous outcome first, so that has_value() speaks of this read alone. Every read
    // binds the same slot, and one signal can therefore cancel whichever is under way.
    auto read = [&] {
        got.reset();
        stream.async_read_some(asio::buffer(buf), asio::bind_cancellation_slot(cancel.slot(), [&](error_code ec,
                                                                                                 std::size_t n) {
                                   got.emplace(ec, n);
                               }));
    };

    // Cancelled before the posted completion ran.
    read();
    // The completion is posted but has not run. ReadOp looks at the cancellation state before it
    // calls take_prefix, so the three bytes stay. A composed operation lets only terminal
    // cancellation through by default, hence this type.
    cancel.emit(asio::cancellation_type::terminal);
    p.ctx.restart();
    p.ctx.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, asio::error::operation_aborted);
    EXPECT_EQ(got->second, 0u);
    EXPECT_EQ(stream.prefix_size(), 3u);

    // The next read still gets them.
    read();
    // The new read has a cancellation state of its own, so the earlier signal does not fail it.
    p.ctx.restart();
    p.ctx.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->first);
    EXPECT_EQ(buf.substr(0, got->second), "xyz");

    // A socket read under way is cancelled too.
    read();
    p.ctx.restart();
    // The prefix is used up and the socket has no data, so run() would block here; poll() starts
    // the read and returns.
    p.ctx.poll();
    EXPECT_FALSE(got.has_value());
    cancel.emit(asio::cancellation_type::terminal);
    // No restart is needed: the pending read kept the context from stopping during poll().
    p.ctx.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, asio::error::operation_aborted);
}

TEST(PrefixedStream, SyncAndCoroutineCallsGoThrough) {
    Pair p;
    PrefixedStream<local::socket> stream(std::move(p.near), SharedBytes(std::string("pre")));
    asio::write(stream, asio::buffer(std::string("out")));
    std::string seen(3, '\0');
    asio::read(p.far, asio::buffer(seen));
    EXPECT_EQ(seen, "out");

    asio::write(p.far, asio::buffer(std::string("fix")));
    std::string in(6, '\0');
    // asio::read calls read_some until 6 bytes are in: "pre" comes from the prefix in one call,
    // "fix" from the socket after it.
    asio::read(stream, asio::buffer(in));
    EXPECT_EQ(in, "prefix");

    // Awaited, as the connection code does it.
    PrefixedStream<local::socket> again(std::move(stream.next_layer()), SharedBytes(std::string("ab")));
    asio::write(p.far, asio::buffer(std::string("cd")));
    std::string all;
    asio::co_spawn(
        p.ctx,
        [&]() -> asio::awaitable<void> {
            // There is room for all four bytes, yet the first read yields only "ab", so the loop
            // needs a second one for "cd".
            char buf[8];
            while (all.size() < 4) {
                std::size_t n = co_await again.async_read_some(asio::buffer(buf), asio::use_awaitable);
                all.append(buf, n);
            }
            co_await asio::async_write(again, asio::buffer(all), asio::use_awaitable);
        },
        [](std::exception_ptr e) {
            // Passes a failure of the coroutine on to run(), where it fails the test instead of
            // being lost.
            if (e) std::rethrow_exception(e);
        });
    p.ctx.run();
    EXPECT_EQ(all, "abcd");
    std::string echoed(4, '\0');
    asio::read(p.far, asio::buffer(echoed));
    EXPECT_EQ(echoed, "abcd");
}

// A throwaway self-signed P-256 certificate for the TLS test.
struct TestIdentity {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), X509_free};

    TestIdentity() {
        // The field counts from zero: 2 means X.509 version 3.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        // Valid from a minute ago until an hour from now, so a certificate made this instant is
        // not taken as not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
        X509_set_pubkey(cert.get(), key.get());
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        // The issuer equals the subject and the key below is the certificate's own, which makes it
        // self-signed.
        X509_set_issuer_name(cert.get(), name);
        // Signing comes last because the signature covers the fields set above.
        X509_sign(cert.get(), key.get(), EVP_sha256());
    }
};

// A client that writes a PROXY line and its TLS client hello back to back;
// the server reads the preamble from the raw socket and runs TLS over what
// follows, starting with the bytes the preamble reader took too many.
TEST(PrefixedStream, TlsOverLeftoverClientHello) {
    TestIdentity id;
    ASSERT_TRUE(id.key && id.cert);
    ssl::context server_tls(ssl::context::tls_server);
    ASSERT_EQ(SSL_CTX_use_certificate(server_tls.native_handle(), id.cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(server_tls.native_handle(), id.key.get()), 1);
    ssl::context client_tls(ssl::context::tls_client);
    // No authority vouches for the self-signed certificate, so verification would fail the
    // handshake.
    client_tls.set_verify_mode(ssl::verify_none);

    Pair p;
    ssl::stream<local::socket> client(std::move(p.far), client_tls);
    // The line is 42 bytes long and a preamble read asks for up to 256, so the read that takes it
    // can also take up to 214 bytes of the client hello.
    const std::string line = "PROXY TCP4 192.0.2.7 192.0.2.8 40000 443\r\n";
    asio::write(client.next_layer(), asio::buffer(line));

    error_code client_hs;
    bool client_done = false;
    client.async_handshake(ssl::stream_base::client, [&](error_code ec) {
        client_hs = ec;
        client_done = true;
    });
    // Let the client hello reach the socket before the server's first read.
    for (int i = 0; i < 1000 && p.near.available() <= line.size(); ++i) p.ctx.poll_one();
    // More than the line must be waiting, or the preamble reader might take no hello bytes and
    // leave nothing to put back.
    ASSERT_GT(p.near.available(), line.size());

    std::optional<Result<Preamble, PreambleError>> pre;
    asio::co_spawn(p.ctx, [&]() -> asio::awaitable<void> { pre.emplace(co_await proxy::read_preamble(p.near)); },
                   [](std::exception_ptr e) {
                       if (e) std::rethrow_exception(e);
                   });
    while (!pre) p.ctx.run_one();
    ASSERT_TRUE(pre->ok()) << pre->error().as_str();
    ASSERT_FALSE((*pre)->leftover.empty());
    EXPECT_EQ(static_cast<unsigned char>((*pre)->leftover.view()[0]), 0x16);  // a TLS handshake record
    EXPECT_EQ((*pre)->header.source->port(), 40000);

    // The socket is moved only now, because read_preamble worked on p.near by reference until it
    // finished.
    ssl::stream<PrefixedStream<local::socket>> server(
        PrefixedStream<local::socket>(std::move(p.near), (*pre)->leftover), server_tls);
    error_code server_hs;
    bool server_done = false;
    server.async_handshake(ssl::stream_base::server, [&](error_code ec) {
        server_hs = ec;
        server_done = true;
        if (ec) client.lowest_layer().close();  // so a failure cannot leave the client waiting
    });
    p.ctx.restart();
    // run_one() returns 0 when no work is left, so a handshake that can no longer finish fails the
    // test instead of spinning here.
    while (!(client_done && server_done))
        ASSERT_GT(p.ctx.run_one(), 0u);
    ASSERT_FALSE(client_hs) << client_hs.message();
    ASSERT_FALSE(server_hs) << server_hs.message();
    // The handshake took every put-back byte, so the ping below comes from the socket alone.
    EXPECT_EQ(server.next_layer().prefix_size(), 0u);

    asio::write(client, asio::buffer(std::string("ping")));
    std::string got(4, '\0');
    bool read_done = false;
    asio::async_read(server, asio::buffer(got), [&](error_code ec, std::size_t) {
        EXPECT_FALSE(ec) << ec.message();
        read_done = true;
    });
    // With both handshakes done the context may have run out of work and stopped.
    p.ctx.restart();
    while (!read_done) ASSERT_GT(p.ctx.run_one(), 0u);
    EXPECT_EQ(got, "ping");
}

}  // namespace
}  // namespace tarnwick::core
