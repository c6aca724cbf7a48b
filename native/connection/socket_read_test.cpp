#include "connection/socket_read.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "connection/http1_engine.hpp"

namespace tarnwick::connection {
namespace {

using namespace std::chrono_literals;

// Records each read's outcome, and whether it ran on its own executor.
struct Recorder final : ReadTarget {
    explicit Recorder(asio::any_io_executor e) : ex(std::move(e)) {}
    void read_done(error_code ec, std::size_t n) override {
        outcomes.emplace_back(ec, n);
        on_its_executor = on_its_executor && running_in(ex);
    }
    static bool running_in(const asio::any_io_executor& e) {
        if (const auto* s = e.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
        const auto* io = e.target<asio::io_context::executor_type>();
        return io && io->running_in_this_thread();
    }
    asio::any_io_executor read_executor() const override { return ex; }

    asio::any_io_executor ex;
    std::vector<std::pair<error_code, std::size_t>> outcomes;
    bool on_its_executor = true;
};

// A connected loopback pair: `server` is read with SocketRead, the test
// writes to `client` with plain blocking calls.
struct TcpPair {
    asio::io_context io;
    asio::ip::tcp::socket server{io};
    asio::ip::tcp::socket client{io};
    TcpPair() {
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
    void send(std::string_view bytes) {
        asio::write(client, asio::buffer(bytes));
        // Loopback bytes are in the peer's queue once the send returns; the
        // pause lets the poller see them as it would between two turns.
        std::this_thread::sleep_for(2ms);
    }
};

// Runs the context until the recorder has `count` outcomes; a read that
// never completes fails the test instead of hanging it.
void run_until(asio::io_context& io, const Recorder& r, std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (r.outcomes.size() < count && std::chrono::steady_clock::now() < give_up) {
        io.restart();
        io.run_one_for(50ms);
    }
}

// One step of a case: the peer sends, a read of `room` bytes runs (the
// peer's `then` bytes sent while it waits), a plain recv takes bytes past
// the poller, or the peer ends its sending side.
struct Step {
    enum Kind { Send, Read, Recv, PeerEnds } kind;
    std::string bytes = {};  // Send: sent; Read, Recv: expected ("<eof>": the end)
    std::size_t room = 0;
    std::string then = {};  // Read: sent once the read is out
};

struct ReadCase {
    const char* name;
    std::vector<Step> steps;
};

TEST(SocketRead, EachReadBringsWhatTheSocketHoldsWhateverTheReadBeforeLeft) {
    const std::vector<ReadCase> cases = {
        // A short read said the socket was empty: the next read waits for
        // the bytes that come later.
        {"short, then bytes that arrive while the next waits",
         {{Step::Send, "abc"}, {Step::Read, "abc", 8}, {Step::Read, "defg", 8, "defg"}, {Step::Read, "hi", 8, "hi"}}},
        // A read that filled its room said nothing: the next takes the rest
        // at once, with no new bytes to wake it.
        {"full reads, then the rest without new bytes",
         {{Step::Send, "abcdefghij"}, {Step::Read, "abcd", 4}, {Step::Read, "efgh", 4}, {Step::Read, "ij", 4}}},
        {"short, then the peer's end", {{Step::Send, "ab"}, {Step::Read, "ab", 8}, {Step::PeerEnds}, {Step::Read, "<eof>", 8}}},
        {"the end while a read waits", {{Step::Read, "x", 8, "x"}, {Step::PeerEnds}, {Step::Read, "<eof>", 8}}},
        // Bytes that came after a short read, partly taken by a plain recv
        // (as the engine's read of a body at once does): the rest is still
        // read, though no further bytes arrive.
        {"short, then a plain recv takes part of what came",
         {{Step::Send, "ab"}, {Step::Read, "ab", 8}, {Step::Send, "cdefgh"}, {Step::Recv, "cdef", 4},
          {Step::Read, "gh", 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair pair;
        auto recorder = std::make_shared<Recorder>(pair.io.get_executor());
        SocketRead read;
        for (const Step& s : c.steps) {
            switch (s.kind) {
                case Step::Send: pair.send(s.bytes); break;
                case Step::PeerEnds: pair.client.shutdown(asio::socket_base::shutdown_send); break;
                case Step::Recv: {
                    std::string got(s.room, '\0');
                    const ssize_t n = ::recv(pair.server.native_handle(), got.data(), got.size(), MSG_DONTWAIT);
                    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
                    EXPECT_EQ(got, s.bytes);
                    break;
                }
                case Step::Read: {
                    std::string got(s.room, '\0');
                    const std::size_t before = recorder->outcomes.size();
                    read.start(pair.server, asio::buffer(got), recorder);
                    pair.io.restart();
                    pair.io.poll();
                    if (!s.then.empty()) pair.send(s.then);
                    run_until(pair.io, *recorder, before + 1);
                    ASSERT_EQ(recorder->outcomes.size(), before + 1) << "the read never completed";
                    const auto [ec, n] = recorder->outcomes.back();
                    if (s.bytes == "<eof>") {
                        EXPECT_EQ(ec, asio::error::eof);
                    } else {
                        EXPECT_FALSE(ec) << ec.message();
                        EXPECT_EQ(got.substr(0, n), s.bytes);
                    }
                    break;
                }
            }
        }
        EXPECT_TRUE(recorder->on_its_executor);
    }
}

TEST(SocketRead, EndsAsTheSocketsOwnReadDoes) {
    // Cancelled or closed while it waits, by the socket or by the
    // connection's transport (what stops a connection's reading goes
    // through it): operation_aborted, the target let go.
    using Transport = StreamIo<asio::ip::tcp::socket>;
    const std::vector<std::pair<const char*, void (*)(Transport&)>> ends = {
        {"socket cancel", [](Transport& t) { t.stream().cancel(); }},
        {"socket close", [](Transport& t) { t.stream().close(); }},
        {"transport cancel", [](Transport& t) { static_cast<Http1Io&>(t).cancel(); }},
        {"transport close", [](Transport& t) { static_cast<Http1Io&>(t).close(); }},
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        TcpPair pair;
        auto recorder = std::make_shared<Recorder>(pair.io.get_executor());
        Transport transport(std::move(pair.server));
        char room[8];
        static_cast<Http1Io&>(transport).start_read(asio::buffer(room), ReadCompletion{recorder});
        pair.io.poll();
        ASSERT_TRUE(recorder->outcomes.empty());
        end(transport);
        run_until(pair.io, *recorder, 1);
        ASSERT_EQ(recorder->outcomes.size(), 1u);
        EXPECT_EQ(recorder->outcomes[0].first, asio::error::operation_aborted);
        EXPECT_EQ(recorder.use_count(), 1);
    }
    {
        // A context destroyed while the read waits lets go of its target
        // without calling it.
        std::weak_ptr<Recorder> weak;
        SocketRead read;
        char room[8];
        {
            TcpPair pair;
            auto recorder = std::make_shared<Recorder>(pair.io.get_executor());
            weak = recorder;
            read.start(pair.server, asio::buffer(room), std::move(recorder));
            pair.io.poll();
        }
        EXPECT_TRUE(weak.expired());
    }
    {
        // A target on a strand hears of the read on the strand.
        TcpPair pair;
        auto recorder = std::make_shared<Recorder>(asio::make_strand(pair.io));
        SocketRead read;
        char room[8];
        pair.send("abc");
        read.start(pair.server, asio::buffer(room), recorder);
        run_until(pair.io, *recorder, 1);
        ASSERT_EQ(recorder->outcomes.size(), 1u);
        EXPECT_EQ(recorder->outcomes[0].second, 3u);
        EXPECT_TRUE(recorder->on_its_executor);
    }
}

}  // namespace
}  // namespace tarnwick::connection
