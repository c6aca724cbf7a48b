#include "connection/http1_engine.hpp"
#include "base/test_socket.hpp"
#include "base/test_threads.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "concurrency/latch.hpp"
#include "connection/error_responses.hpp"
#include "connection/http1_engine_impl.hpp"
#include "connection/http1_body_stream.hpp"
#include "connection/test_certificate.hpp"
#include "http/request_body.hpp"
#include "http/test_files.hpp"

namespace tarnwick::connection {
namespace {

using Socket = asio::local::stream_protocol::socket;
using Handler = std::function<asio::awaitable<Http1Response>(Http1Request)>;

class ScriptedEngineService final : public Http1Service {
public:
    explicit ScriptedEngineService(Handler h) : handler_(std::move(h)) {}
    asio::awaitable<Http1Response> call(Http1Request request) override {
        ++calls;
        return handler_(std::move(request));
    }
    std::atomic<int> calls{0};

private:
    Handler handler_;
};

Http1Response text_response(std::string text) {
    Http1Response r;
    r.status = 200;
    r.body = std::make_unique<FullBody>(std::move(text));
    return r;
}

// Answers "METHOD target" plus the body and trailers it read.
asio::awaitable<Http1Response> echo(Http1Request r) {
    std::string text = r.method + " " + r.target;
    if (r.body.has_body()) {
        text += " body=";
        for (bool done = false; !done;) {
            RequestBodyFrame f = co_await r.body.next_frame();
            switch (f.kind) {
                case RequestBodyFrame::Kind::Data: text += f.data.view(); break;
                case RequestBodyFrame::Kind::Trailers:
                    for (const auto& t : f.trailers) text += " " + t.name.to_string() + "=" + t.value.to_string();
                    break;
                case RequestBodyFrame::Kind::Failed: text += " failed: " + f.error; [[fallthrough]];
                default: done = true;
            }
        }
    }
    co_return text_response(std::move(text));
}

// One engine connection over a local socket pair; the test thread is the client.
class Harness {
public:
    // send_buffer: the server socket's send buffer (0: the system's).
    explicit Harness(Handler handler, Http1Settings settings = {}, int send_buffer = 0)
        : service_(std::make_shared<ScriptedEngineService>(std::move(handler))), client_(io_) {
        Socket server(io_);
        asio::local::connect_pair(server, client_);
        if (send_buffer > 0)
            ::setsockopt(server.native_handle(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        timeval tv{5, 0};  // a hang guard for the blocking client reads
        ::setsockopt(client_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        conn_ = make_http1_connection(std::move(server), settings, service_);
        outcome_ = asio::co_spawn(strand_, conn_->run(), asio::use_future);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Harness() {
        client_.close();
        if (outcome_.valid()) outcome_.wait();
        asio::post(strand_, [c = std::move(conn_)]() mutable { c.reset(); });
        guard_.reset();
        thread_.join();
    }

    void send(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }
    void shut_send() { client_.shutdown(Socket::shutdown_send); }
    int client_fd() { return client_.native_handle(); }
    // Everything until the server closes (plain recv, so the time-out holds).
    std::string read_all() { return read_n(std::string::npos); }
    // Exactly n bytes (fewer when the server closes first).
    std::string read_n(std::size_t n) { return testing_io::recv_up_to(client_.native_handle(), n); }
    Http1Outcome outcome() { return outcome_.get(); }
    void graceful_shutdown() {
        asio::post(strand_, [c = conn_] { c->graceful_shutdown(); });
    }
    ScriptedEngineService& service() { return *service_; }
    Http1Connection& connection() { return *conn_; }
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    asio::strand<asio::io_context::executor_type> strand_{io_.get_executor()};
    std::shared_ptr<ScriptedEngineService> service_;
    Socket client_;
    std::shared_ptr<Http1Connection> conn_;
    std::future<Http1Outcome> outcome_;
    std::thread thread_;
};

std::string ok(std::string_view body) {
    return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}
std::string ok_closing(std::string_view body) {
    return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" +
           std::string(body);
}

// A SIGPIPE raised while a file is being sent (as a send to a peer that
// leaves part-way raises it) is taken back even when the send then reports
// bytes sent: delivered once the send returned, it would end the process.
TEST(Http1Engine, SendFileTakesBackASigpipeRaisedWhileItSends) {
    // More than the socket pair can buffer, so the send waits for the reader.
    constexpr std::size_t kSize = 8 << 20;
    const UniqueFd file = http::testing::temp_file_with(std::string(kSize, 'x'));
    ASSERT_TRUE(file);
    const int fd = file.get();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGPIPE, &fallback, &before), 0);

    ssize_t sent = -1;
    std::thread sender([&] { sent = detail::send_file_quietly(pair[0], fd, 0, kSize); });
    // Bytes have arrived: the sender is inside its send, which cannot end
    // before they are read.
    int queued = 0;
    while (queued == 0) {
        std::this_thread::yield();
        ASSERT_EQ(::ioctl(pair[1], FIONREAD, &queued), 0);
    }
    ::pthread_kill(sender.native_handle(), SIGPIPE);
    std::string buf(64 << 10, '\0');
    std::size_t received = 0;
    while (received < kSize) {
        const ssize_t n = ::read(pair[1], buf.data(), buf.size());
        ASSERT_GT(n, 0);
        received += static_cast<std::size_t>(n);
    }
    sender.join();
    EXPECT_EQ(sent, static_cast<ssize_t>(kSize));
    ::sigaction(SIGPIPE, &before, nullptr);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(Http1Engine, KeepAlivePipeliningAndBodies) {
    struct Case {
        std::string name, input, expected;
        int calls;
    } cases[] = {
        {"pipelined",
         "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\n\r\nPOST /c HTTP/1.1\r\nContent-Length: 3\r\n"
         "Connection: close\r\n\r\nabc",
         ok("GET /a") + ok("GET /b") + ok_closing("POST /c body=abc"), 3},
        {"chunked with trailers",
         "POST /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-T: 1\r\n\r\n"
         "GET /z HTTP/1.0\r\n\r\n",
         ok("POST /t body=abcde X-T=1") + ok_closing("GET /z"), 2},
        {"HTTP/1.0 keep-alive", "GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /l HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\ncontent-length: 6\r\nconnection: keep-alive\r\n\r\nGET /k" + ok_closing("GET /l"), 2},
        {"malformed head", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n", 0},
        {"refused transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n", 0},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported\r\ncontent-length: 0\r\nconnection: close\r\n\r\n", 0},
        {"broken chunk after a good request", "GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         ok("GET /a") + ok_closing("POST /b body= failed: malformed chunk line"), 2},
        {"empty lines before request lines", "\r\n\nGET /a HTTP/1.1\r\n\r\n\r\nGET /b HTTP/1.1\r\nConnection: close\r\n\r\n",
         ok("GET /a") + ok_closing("GET /b"), 2},
    };
    for (const auto& c : cases) {
        Harness h(echo);
        h.send(c.input);
        EXPECT_EQ(h.read_all(), c.expected) << c.name;
        EXPECT_EQ(h.service().calls, c.calls) << c.name;
    }
}

TEST(Http1Engine, MutatedTrafficEndsEveryConnection) {
    const std::string base =
        "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\nT: 1\r\n\r\nPUT /c HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi";
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::string in = base;
        for (int e = 0; e < 3; ++e) in[rng() % in.size()] = static_cast<char>(rng() % 256);
        Harness h(echo);
        h.send(in);
        h.shut_send();
        const std::string out = h.read_all();
        // Whatever came back is whole responses, in order, and the connection ended.
        EXPECT_TRUE(out.empty() || out.rfind("HTTP/1.1 ", 0) == 0) << round;
        Http1Outcome result = h.outcome();
        if (!result.ok()) {
            EXPECT_FALSE(result.error().display().empty()) << round;
        }
    }
}

std::size_t entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

TEST(Http1Engine, NoDescriptorOrThreadOutlivesAConnection) {
    const std::size_t fds = entries("/proc/self/fd");
    const std::size_t threads = testing_threads::process_threads();
    for (const char* input : {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
                              "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nshort"}) {
        Harness h(echo);
        h.send(input);
        h.shut_send();
        h.read_all();
    }
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    EXPECT_EQ(testing_threads::process_threads_back_to(threads), threads);
}

TEST(Http1Engine, OutcomesClassifyTheEnd) {
    Http1Settings quick;
    quick.header_read_timeout = Duration::from_millis(30);
    struct Case {
        std::string name, input;
        Http1Settings settings;
        bool ok;
        std::string display;
        bool timeout, parse;
    } cases[] = {
        {"clean close before a request", "", {}, true, "", false, false},
        {"malformed head", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", {}, false, "invalid header name", false, true},
        {"partial head", "GET / HTTP/1.1\r\nHost", {}, false, "connection closed before message completed", false, false},
        {"head never arrives", "", quick, false, "read header from client timeout", true, false},
        {"second head stalls", "GET / HTTP/1.1\r\n\r\nGET /", quick, false, "read header from client timeout", true,
         false},
    };
    for (const auto& c : cases) {
        Harness h(echo, c.settings);
        h.send(c.input);
        if (!c.timeout) h.shut_send();
        h.read_all();
        Http1Outcome out = h.outcome();
        ASSERT_EQ(out.ok(), c.ok) << c.name;
        if (c.ok) continue;
        EXPECT_EQ(out.error().display(), c.display) << c.name;
        EXPECT_EQ(out.error().is_timeout(), c.timeout) << c.name;
        EXPECT_EQ(out.error().is_parse(), c.parse) << c.name;
    }
}

TEST(Http1Engine, ContinueIsSentOnTheFirstPull) {
    // The body is pulled: "100 Continue" first, then the final response.
    {
        Harness h(echo);
        h.send("PUT /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
        EXPECT_EQ(h.read_n(25), "HTTP/1.1 100 Continue\r\n\r\n");
        h.send("hi");
        const std::string expected = ok("PUT /p body=hi");
        EXPECT_EQ(h.read_n(expected.size()), expected);
    }
    // Answered without pulling: no "100 Continue", and the unread body ends
    // the connection.
    {
        Harness h([](Http1Request) -> asio::awaitable<Http1Response> { co_return error_response(413, false, true); });
        h.send("PUT /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
        EXPECT_EQ(h.read_all(), "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
        EXPECT_TRUE(h.outcome().ok());
    }
}

TEST(Http1Engine, TrailersInALaterReadThanAnEmptyBodysLastChunk) {
    // "100 Continue" shows that the head and the last chunk line were read;
    // the trailer section comes in a read of its own (found by fuzzing: the
    // tokeniser asserted on the last chunk line read again).
    Harness h(echo);
    h.send("POST /t HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n");
    EXPECT_EQ(h.read_n(25), "HTTP/1.1 100 Continue\r\n\r\n");
    h.send("X");
    h.send("-T: 1\r\n\r\nGET /z HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(h.read_all(), ok("POST /t body= X-T=1") + ok_closing("GET /z"));
}

TEST(Http1Engine, HeadAndInterimResponses) {
    Harness h([](Http1Request r) -> asio::awaitable<Http1Response> {
        Http1Response resp;
        resp.status = 200;
        if (r.is_head()) {
            EXPECT_TRUE(resp.headers.try_append("content-length", "5"));
            co_return resp;
        }
        http::HeaderBlock hints;
        EXPECT_TRUE(hints.try_append("link", "</s.css>"));
        EXPECT_TRUE(r.interim->send(103, std::move(hints)));
        resp.body = std::make_unique<FullBody>(std::string("hello"));
        co_return resp;
    });
    h.send("HEAD / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(h.read_all(), "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n"
                            "HTTP/1.1 103 Early Hints\r\nlink: </s.css>\r\n\r\n" +
                                ok_closing("hello"));
}

TEST(Http1Engine, NoInterimResponseToHttp10) {
    Harness h([](Http1Request r) -> asio::awaitable<Http1Response> {
        Http1Response resp;
        resp.status = 200;
        http::HeaderBlock hints;
        EXPECT_TRUE(hints.try_append("link", "</s.css>"));
        auto suppressed = r.interim->send(103, std::move(hints));
        EXPECT_TRUE(suppressed && *suppressed);
        resp.body = std::make_unique<FullBody>(std::string("hello"));
        co_return resp;
    });
    h.send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(h.read_all(), ok_closing("hello"));
}

// Frames from a script: data, then an end or a failure.
class ScriptedBody final : public ResponseBodyStream {
public:
    explicit ScriptedBody(std::vector<ResponseFrame> frames) : frames_(std::move(frames)) {}
    ResponseFrame poll_frame(const http::Waker&) override {
        if (next_ == frames_.size()) return ResponseFrame::end();
        return std::move(frames_[next_++]);
    }
    bool is_end_stream() const override { return false; }
    SizeHint size_hint() const override { return {}; }

private:
    std::vector<ResponseFrame> frames_;
    std::size_t next_ = 0;
};

TEST(Http1Engine, StreamedBodiesAndFailures) {
    struct Case {
        std::string name;
        std::optional<std::string> length;
        bool fail;
        std::string expected;
        std::string error;
    } cases[] = {
        {"chunked with trailers", std::nullopt, false,
         "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nx-sum: 5\r\n\r\n", ""},
        {"failure in chunks", std::nullopt, true, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n",
         "error writing a body to connection: producer broke"},
        {"failure under a length", "10", true, "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc",
         "error writing a body to connection: producer broke"},
        {"short body under a length", "10", false, "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabcde",
         "error writing a body to connection: response body ended before its content-length"},
    };
    for (const auto& c : cases) {
        Harness h([&c](Http1Request) -> asio::awaitable<Http1Response> {
            Http1Response resp;
            if (c.length) {
                EXPECT_TRUE(resp.headers.try_append("content-length", *c.length));
            }
            std::vector<ResponseFrame> frames;
            frames.push_back(ResponseFrame::bytes(SharedBytes::copy("abc")));
            if (c.fail) {
                frames.push_back(ResponseFrame::failed("producer broke"));
            } else {
                frames.push_back(ResponseFrame::bytes(SharedBytes::copy("de")));
                http::HeaderBlock t;
                EXPECT_TRUE(t.try_append("x-sum", "5"));
                frames.push_back(ResponseFrame::trailer_block(std::move(t)));
            }
            resp.body = std::make_unique<ScriptedBody>(std::move(frames));
            co_return resp;
        });
        h.send("GET / HTTP/1.1\r\n\r\n");
        if (c.error.empty()) {
            // Kept alive: the connection ends when the client closes.
            EXPECT_EQ(h.read_n(c.expected.size()), c.expected) << c.name;
            h.shut_send();
            EXPECT_EQ(h.read_all(), "") << c.name;
        } else {
            EXPECT_EQ(h.read_all(), c.expected) << c.name;
        }
        Http1Outcome out = h.outcome();
        if (c.error.empty()) {
            EXPECT_TRUE(out.ok()) << c.name;
        } else {
            ASSERT_FALSE(out.ok()) << c.name;
            EXPECT_EQ(out.error().display(), c.error) << c.name;
        }
    }
}

// An idle connection lets its read buffer go; a later head larger than the
// first buffer, alone or behind a small one, grows a new one and parses whole.
TEST(Http1Engine, LargeHeadAfterASmallOneOnAnIdleConnection) {
    const std::string pad(3000, 'p');
    Harness h(echo);
    h.send("GET /a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(h.read_n(ok("GET /a").size()), ok("GET /a"));
    h.send("GET /b HTTP/1.1\r\nX-Pad: " + pad + "\r\n\r\nGET /c HTTP/1.1\r\nX-Pad: " + pad +
           "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(h.read_all(), ok("GET /b") + ok_closing("GET /c"));
    EXPECT_EQ(h.service().calls, 3);
}

// A request head of exactly `size` bytes (request line to the empty line),
// made of many short fields so that the parser takes it field by field.
std::string head_of_size(std::size_t size) {
    const std::string start = "GET /big HTTP/1.1\r\n";
    const std::string end = "Connection: close\r\n\r\n";
    std::string head = start;
    for (int i = 0; head.size() + end.size() < size; ++i) {
        std::string field = "X-F" + std::to_string(i) + ": ";
        const std::size_t room = size - head.size() - end.size();
        // Each field at most 120 bytes; the last takes what is left, at
        // least a short one (so one that would leave too little is shorter).
        std::size_t len = std::min<std::size_t>(120, room);
        if (room - len > 0 && room - len < field.size() + 3) len = room - (field.size() + 3);
        field += std::string(len - field.size() - 2, 'v');
        head += field + "\r\n";
    }
    head += end;
    return head;
}

// The answer to a head depends on its size alone: not on where the reads
// end, nor on a request before it on the connection. A head of the read
// buffer's ceiling is served; a byte more is refused.
TEST(Http1Engine, HeadCeilingHoldsHoweverTheBytesArrive) {
    constexpr std::size_t kCeiling = 8192;
    Http1Settings settings;
    settings.max_buf_size = kCeiling;
    const std::string first = "GET /a HTTP/1.1\r\n\r\n";
    const std::string too_large =
        "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    struct Delivery {
        const char* name;
        bool after_first;  // behind GET /a on the same connection
        std::size_t cut;   // the head's bytes sent in a first write (0: one write)
    };
    const Delivery deliveries[] = {
        {"first on the connection", false, 0},
        {"pipelined in one write", true, 0},
        {"split early", false, 100},
        {"split near the ceiling", false, kCeiling - 40},
        {"pipelined, split early", true, 100},
        {"pipelined, split mid-head", true, 4000},
        {"pipelined, split near the ceiling", true, kCeiling - 40},
    };
    for (const std::size_t size : {kCeiling - 1, kCeiling, kCeiling + 1, std::size_t{9005}, std::size_t{12140},
                                   std::size_t{16384}}) {
        const std::string head = head_of_size(size);
        ASSERT_EQ(head.size(), size);
        const bool fits = size <= kCeiling;
        for (const Delivery& d : deliveries) {
            Harness h(echo, settings);
            const std::string before = d.after_first ? first : "";
            const std::size_t cut = std::min(d.cut, head.size());
            // The server may refuse and close before the client has written
            // everything: a refused write is no failure here.
            auto send = [&](std::string_view bytes) {
                ::send(h.client_fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            };
            std::string got;
            if (cut == 0) {
                send(before + head);
            } else {
                send(before + head.substr(0, cut));
                // The first part has reached the server before the rest.
                if (d.after_first) got = h.read_n(ok("GET /a").size());
                send(std::string_view(head).substr(cut));
            }
            got += h.read_all();
            const std::string expected =
                (d.after_first ? ok("GET /a") : "") + (fits ? ok_closing("GET /big") : too_large);
            EXPECT_EQ(got, expected) << size << " bytes, " << d.name;
            EXPECT_EQ(h.service().calls, (d.after_first ? 1 : 0) + (fits ? 1 : 0)) << size << " bytes, " << d.name;
        }
    }
}

// A response the socket does not take at once goes on from where its
// first write stopped, within one batch or over several, and the
// connection then serves the next request.
TEST(Http1Engine, ResponsesLargerThanTheSocketTakesAtOnceGoOutWhole) {
    struct Case {
        const char* name;
        std::size_t body;
    };
    const Case cases[] = {
        {"within one batch", 40 * 1024},
        {"over several batches", 300 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body(c.body, ' ');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
        Harness h(
            [body](Http1Request r) -> asio::awaitable<Http1Response> {
                co_return text_response(r.target == "/big" ? body : "small");
            },
            {}, 4096);
        h.send("GET /big HTTP/1.1\r\n\r\nGET /small HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(h.read_all(), ok(body) + ok_closing("small"));
        EXPECT_TRUE(h.outcome().ok());
    }
}

// The chunk lines of a response live with the connection from one response
// to the next: each response on it is framed by its own lines and trailers.
TEST(Http1Engine, ChunkedResponsesInARowKeepTheirOwnFraming) {
    Harness h([](Http1Request r) -> asio::awaitable<Http1Response> {
        Http1Response resp;
        std::vector<ResponseFrame> frames;
        if (r.target == "/a") {
            frames.push_back(ResponseFrame::bytes(SharedBytes::copy("abc")));
            frames.push_back(ResponseFrame::bytes(SharedBytes::copy("de")));
            http::HeaderBlock t;
            EXPECT_TRUE(t.try_append("x-sum", "5"));
            frames.push_back(ResponseFrame::trailer_block(std::move(t)));
        } else if (r.target == "/b") {
            frames.push_back(ResponseFrame::bytes(SharedBytes::copy("0123456789abcdefg")));
        } else {
            EXPECT_TRUE(resp.headers.try_append("content-length", "1"));
            frames.push_back(ResponseFrame::bytes(SharedBytes::copy("z")));
        }
        resp.body = std::make_unique<ScriptedBody>(std::move(frames));
        co_return resp;
    });
    h.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(h.read_all(),
              "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nx-sum: 5\r\n\r\n"
              "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n11\r\n0123456789abcdefg\r\n0\r\n\r\n"
              "HTTP/1.1 200 OK\r\ncontent-length: 1\r\nconnection: close\r\n\r\nz");
    EXPECT_TRUE(h.outcome().ok());
}

// The body through the request body reader: data, trailers into the slot.
asio::awaitable<Http1Response> read_with_reader(Http1Request r) {
    auto slot = std::make_shared<http::TrailerSlot>();
    http::RequestBodyReader reader(std::make_unique<Http1RequestBodyStream>(r.body, slot), r.content_length, 100,
                                   http::RequestLifecycle::create(), slot);
    http::BodyReadResult got = co_await http::read_request_body(std::move(reader));
    if (!got) co_return text_response("error: " + got.error().display());
    std::string text(got.value().bytes.view());
    if (got.value().trailers)
        for (const auto& t : got.value().trailers->block()) text += " " + t.name.to_string() + "=" + t.value.to_string();
    co_return text_response(std::move(text));
}

TEST(Http1Engine, BodyReaderOverTheEngine) {
    struct Case {
        std::string name, input, body;
        bool closes = false;  // a broken body ends the connection after the answer
    } cases[] = {
        {"chunked with trailers",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n5\r\npedia\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n",
         "wikipedia X-A=1 X-B=2"},
        {"declared length", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nwiki", "wiki"},
        // More frames queued at once than the channel keeps in place.
        {"many chunks at once",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n1\r\nd\r\n1\r\ne\r\n1\r\nf\r\n1\r\ng\r\n1\r\nh\r\n1\r\ni\r\n1\r\nj\r\n"
         "0\r\nX-A: 1\r\n\r\n",
         "abcdefghij X-A=1"},
        {"forbidden trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nw\r\n0\r\nHost: x\r\n\r\n",
         "error: transport error: forbidden trailer field: host"},
        {"over the limit", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'a'),
         "error: body exceeded limit: received 101 bytes, limit is 100"},
        {"framing field in trailers",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nw\r\n0\r\nContent-Length: 1\r\n\r\n",
         "error: transport error: forbidden trailer field: content-length", true},
        {"malformed chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6_0\r\n",
         "error: invalid chunk framing: malformed chunk line", true},
        {"chunk line longer than a read step",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(70000, 'e') + "\r\n",
         "error: invalid chunk framing: chunk line is too long", true},
    };
    for (const auto& c : cases) {
        Harness h(read_with_reader);
        h.send(c.input);
        const std::string expected = c.closes ? ok_closing(c.body) : ok(c.body);
        EXPECT_EQ(h.read_n(expected.size()), expected) << c.name;
    }
}

TEST(Http1Engine, BodyReadAfterTheResponse) {
    // The service answers at once and reads the body later on its own task;
    // the connection serves the next request once that body has ended.
    auto read = std::make_shared<std::promise<std::string>>();
    Harness h([read](Http1Request r) -> asio::awaitable<Http1Response> {
        if (r.body.has_body()) {
            asio::co_spawn(
                co_await asio::this_coro::executor,
                // Parameters, not captures: they live in the coroutine frame.
                [](RequestBody body, std::shared_ptr<std::promise<std::string>> read) -> asio::awaitable<void> {
                    std::string got;
                    for (;;) {
                        RequestBodyFrame f = co_await body.next_frame();
                        if (f.kind != RequestBodyFrame::Kind::Data) break;
                        got += f.data.view();
                    }
                    read->set_value(got);
                }(r.body, read),
                [](std::exception_ptr) {});
        }
        co_return text_response(r.target);
    });
    h.send("POST /first HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
    EXPECT_EQ(h.read_n(ok("/first").size()), ok("/first"));
    h.send("0123456789GET /second HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(h.read_all(), ok_closing("/second"));
    EXPECT_EQ(read->get_future().get(), "0123456789");
}

TEST(Http1Engine, BodyBytesHandedOnStayIntactWhileLaterRequestsAreRead) {
    // The service keeps every body frame it was given, without a copy, while
    // the connection reads and serves the requests after it: body bytes may
    // be slices of the read buffer, which must never be written over.
    struct Kept {
        std::string target;
        std::vector<SharedBytes> frames;
    };
    auto kept = std::make_shared<std::vector<Kept>>();
    Harness h([kept](Http1Request r) -> asio::awaitable<Http1Response> {
        Kept k{r.target, {}};
        for (;;) {
            RequestBodyFrame f = co_await r.body.next_frame();
            if (f.kind != RequestBodyFrame::Kind::Data) break;
            k.frames.push_back(std::move(f.data));
        }
        kept->push_back(std::move(k));
        co_return text_response(r.target);
    });
    struct Body {
        std::string target;
        std::string bytes;
    } bodies[] = {
        {"/large", std::string(100000, 'a')},  // more than one read buffer at its ceiling
        {"/small", std::string(300, 'b')},
        {"/middle", std::string(5000, 'c')},
        {"/split", std::string(2000, 'd') + std::string(2000, 'e')},
    };
    std::string expected;
    for (const auto& b : bodies) {
        const std::string head =
            "POST " + b.target + " HTTP/1.1\r\nContent-Length: " + std::to_string(b.bytes.size()) + "\r\n\r\n";
        h.send(head);
        // The body in two writes, the second with the next request's start.
        h.send(std::string_view(b.bytes).substr(0, b.bytes.size() / 2));
        h.send(std::string_view(b.bytes).substr(b.bytes.size() / 2));
        expected += ok(b.target);
    }
    h.send("GET /end HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(h.read_all(), expected + ok_closing("/end"));
    ASSERT_EQ(kept->size(), std::size(bodies) + 1);
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
        std::string got;
        for (const SharedBytes& f : (*kept)[i].frames) got += f.view();
        EXPECT_EQ((*kept)[i].target, bodies[i].target);
        EXPECT_TRUE(got == bodies[i].bytes) << bodies[i].target << ": " << got.size() << " bytes";
    }
}

TEST(Http1Engine, UnsizedBodyToHttp10EndsWithTheConnection) {
    Harness h([](Http1Request) -> asio::awaitable<Http1Response> {
        Http1Response resp;
        std::vector<ResponseFrame> frames;
        frames.push_back(ResponseFrame::bytes(SharedBytes::copy("abc")));
        frames.push_back(ResponseFrame::bytes(SharedBytes::copy("de")));
        resp.body = std::make_unique<ScriptedBody>(std::move(frames));
        co_return resp;
    });
    h.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(h.read_all(), "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\nabcde");
    EXPECT_TRUE(h.outcome().ok());
}

TEST(Http1Engine, PeerGoneWhileServingCancelsTheService) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
    Harness h([cancelled](Http1Request) -> asio::awaitable<Http1Response> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) *cancelled = true;
        co_return text_response("late");
    });
    h.send("GET / HTTP/1.1\r\n\r\n");
    h.shut_send();
    EXPECT_EQ(h.read_all(), "");
    Http1Outcome out = h.outcome();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, Http1Error::Kind::Incomplete);
    }
    EXPECT_TRUE(*cancelled);
}

TEST(Http1Engine, GracefulShutdown) {
    // Between requests: closes at once.
    {
        Harness h(echo);
        h.send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(h.read_n(ok("GET /").size()), ok("GET /"));
        h.graceful_shutdown();
        EXPECT_EQ(h.read_all(), "");
        EXPECT_TRUE(h.outcome().ok());
    }
    // During an exchange: the response goes out with connection: close.
    {
        Harness* hp = nullptr;
        Harness h([&hp](Http1Request) -> asio::awaitable<Http1Response> {
            hp->connection().graceful_shutdown();  // the service runs on the engine's executor
            co_return text_response("done");
        });
        hp = &h;
        h.send("GET / HTTP/1.1\r\n\r\nGET /never HTTP/1.1\r\n\r\n");
        EXPECT_EQ(h.read_all(), ok_closing("done"));
        EXPECT_EQ(h.service().calls, 1);
        EXPECT_TRUE(h.outcome().ok());
    }
}

TEST(Http1Engine, UpgradeHandsTheStreamOver) {
    auto handle = std::make_shared<std::optional<UpgradeHandle>>();
    Harness h([handle](Http1Request r) -> asio::awaitable<Http1Response> {
        EXPECT_TRUE(r.upgrade_requested);
        *handle = r.upgrade;
        Http1Response resp;
        resp.status = r.target == "/no" ? 400 : 101;
        EXPECT_TRUE(resp.headers.try_append("upgrade", "echo"));
        EXPECT_TRUE(resp.headers.try_append("connection", "upgrade"));
        co_return resp;
    });
    h.send("GET /no HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
    const std::string refused = "HTTP/1.1 400 Bad Request\r\nupgrade: echo\r\nconnection: upgrade\r\ncontent-length: 0\r\n\r\n";
    EXPECT_EQ(h.read_n(refused.size()), refused);
    h.send("GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly bytes");
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nupgrade: echo\r\nconnection: upgrade\r\n\r\n";
    EXPECT_EQ(h.read_n(head.size()), head);
    EXPECT_TRUE(h.outcome().ok());
    EXPECT_TRUE(h.connection().upgraded());

    // The tunnel reads what the engine had already received, then the rest.
    auto tunnel = asio::co_spawn(
        h.io(),
        [handle]() -> asio::awaitable<std::string> {
            auto io = co_await (*handle)->wait();
            if (!io) co_return std::string("no stream");
            std::string got;
            char buf[64];
            while (got.size() < std::string("early bytes and more").size()) {
                auto [ec, n] = co_await (*io)->read_some(asio::buffer(buf));
                if (ec) break;
                got.append(buf, n);
            }
            std::vector<asio::const_buffer> out{asio::buffer(got)};
            co_await (*io)->write_all(out);
            co_return got;
        },
        asio::use_future);
    h.send(" and more");
    EXPECT_EQ(tunnel.get(), "early bytes and more");
    EXPECT_EQ(h.read_n(20), "early bytes and more");
}

// Serves, on a strand of `io`, the one plain TCP connection `acceptor` takes.
std::future<Http1Outcome> serve_one_tcp(asio::io_context& io, asio::ip::tcp::acceptor& acceptor,
                                        std::shared_ptr<ScriptedEngineService> service) {
    return asio::co_spawn(
        asio::make_strand(io),
        [&acceptor, service]() -> asio::awaitable<Http1Outcome> {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            co_return co_await serve_http1(std::move(socket), Http1Settings{}, service);
        },
        asio::use_future);
}

// The peer's end that arrives in one segment with the bytes before it, on a
// kept-alive connection waiting for its next head: the read that takes those
// bytes comes short of its room, and no readiness follows it. A head cut
// short, or a body whose head came whole, still ends the connection as an
// incomplete message, and a whole request is answered and the connection
// closed, not left to a time-out (none is set: it would wait on).
TEST(Http1Engine, PeerEndArrivingWithTheLastBytesIsSeen) {
    const struct {
        std::string tail;
        std::string reply;
        std::string failure;  // empty: a clean end
    } cases[] = {
        {"POST /up HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "", "connection closed before message completed"},
        {"POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "",
         "connection closed before message completed"},
        {"GET /next HTTP/1.1\r\nHost: h", "", "connection closed before message completed"},
        {"GET /next HTTP/1.1\r\n\r\n", ok("GET /next"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        timeval tv{5, 0};  // a hang guard for the blocking client reads
        ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        auto served = serve_one_tcp(io, acceptor, std::make_shared<ScriptedEngineService>(echo));
        std::thread runner([&] { io.run(); });
        asio::write(client, asio::buffer(std::string_view("GET /first HTTP/1.1\r\n\r\n")));
        EXPECT_EQ(testing_io::recv_up_to(client.native_handle(), ok("GET /first").size()), ok("GET /first"));
        // Held back, then sent with the end in one segment.
        const int one = 1;
        ::setsockopt(client.native_handle(), IPPROTO_TCP, TCP_CORK, &one, sizeof one);
        asio::write(client, asio::buffer(c.tail));
        client.shutdown(asio::ip::tcp::socket::shutdown_send);
        EXPECT_EQ(testing_io::recv_up_to(client.native_handle(), std::string::npos), c.reply);
        if (served.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the connection did not see the peer's end";
            io.stop();
            runner.join();
            continue;
        }
        runner.join();
        const Http1Outcome out = served.get();
        if (c.failure.empty()) {
            EXPECT_TRUE(out.ok()) << out.error().display();
        } else {
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.error().display(), c.failure);
        }
    }
}

TEST(Http1Engine, ServesTcpAndTlsStreamTypes) {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_server);
    // TLS: the transport calls go to the socket beneath.
    StreamIo<asio::ssl::stream<asio::ip::tcp::socket>> secure(asio::ssl::stream<asio::ip::tcp::socket>(io, tls));
    secure.stream().lowest_layer().open(asio::ip::tcp::v4());
    EXPECT_TRUE(secure.stream().lowest_layer().is_open());
    secure.shutdown_send();
    secure.close();
    EXPECT_FALSE(secure.stream().lowest_layer().is_open());

    // Plain TCP, served end to end.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto served = serve_one_tcp(io, acceptor, std::make_shared<ScriptedEngineService>(echo));
    std::thread runner([&] { io.run(); });
    asio::write(client, asio::buffer(std::string_view("GET /tcp HTTP/1.1\r\nConnection: close\r\n\r\n")));
    std::string got;
    error_code ec;
    asio::read(client, asio::dynamic_buffer(got), ec);
    runner.join();
    EXPECT_EQ(got, ok_closing("GET /tcp"));
    EXPECT_TRUE(served.get().ok());
}

using testing_tls::use_test_certificate;

TEST(Http1Engine, TlsEndsWithCloseNotify) {
    using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;
    asio::io_context io;
    asio::ssl::context server_tls(asio::ssl::context::tls_server);
    use_test_certificate(server_tls);
    asio::ssl::context client_tls(asio::ssl::context::tls_client);
    client_tls.set_verify_mode(asio::ssl::verify_none);

    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto service = std::make_shared<ScriptedEngineService>(echo);
    auto served = asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<Http1Outcome> {
            TlsStream stream(co_await acceptor.async_accept(asio::use_awaitable), server_tls);
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            co_return co_await serve_http1(std::move(stream), Http1Settings{}, service);
        },
        asio::use_future);
    std::thread runner([&] { io.run(); });

    TlsStream client(io, client_tls);
    client.lowest_layer().connect(acceptor.local_endpoint());
    client.handshake(asio::ssl::stream_base::client);
    asio::write(client, asio::buffer(std::string_view("GET /tls HTTP/1.0\r\n\r\n")));
    std::string got;
    error_code ec;
    asio::read(client, asio::dynamic_buffer(got), ec);
    EXPECT_EQ(ec, asio::error::eof);  // a close_notify, not a bare end of the socket
    EXPECT_EQ(got, ok_closing("GET /tls"));
    error_code ignored;
    client.shutdown(ignored);
    client.lowest_layer().close();
    runner.join();
    EXPECT_TRUE(served.get().ok());
}

// Answers made at once leave at the end of the turn that read their
// requests, together, when they hold nothing meanwhile: their bytes are in
// memory, or their body lends back the stream it is counted against (and
// takes one again as it is sent, or is refused when none is free then). A
// body that can do neither leaves at once. Two connections whose requests are
// read in one turn: when the second is answered, has the first's answer
// reached its peer?
TEST(Http1Engine, AnswersThatHoldNothingLeaveTogetherAtTheEndOfTheTurn) {
    enum class Body { InMemory, Streamed, Lending, LendingRefused };
    // A streamed body that lends its stream.
    class LendingBody final : public ResponseBodyStream {
    public:
        explicit LendingBody(bool stream_free) : stream_free_(stream_free) {}
        ResponseFrame poll_frame(const http::Waker&) override {
            if (std::exchange(sent_, true)) return ResponseFrame::end();
            return ResponseFrame::bytes(SharedBytes::copy("x"));
        }
        bool is_end_stream() const override { return false; }
        SizeHint size_hint() const override { return {}; }
        bool lend_stream() override { return true; }
        bool take_stream_back() override { return stream_free_; }

    private:
        const bool stream_free_;
        bool sent_ = false;
    };
    class AtOnce final : public Http1Service {
    public:
        AtOnce(Body body, std::array<int, 2> peers) : body_(body), peers_(peers) {}
        asio::awaitable<Http1Response> call(Http1Request) override { co_return text_response("unused"); }
        bool answers_at_once() const override { return true; }
        std::optional<Http1Response> answer_now(Http1Request& request, const asio::any_io_executor&) override {
            // Answering the second: has the other answer reached its peer?
            if (answered_++ == 1) {
                char byte = 0;
                const ssize_t got = ::recv(peers_[request.target == "/0" ? 1 : 0], &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                first_answer_out_before_second = got == 1;
                both_answered.set_value();
            }
            Http1Response r;
            r.headers.push("content-length", SharedBytes::copy("1"));
            switch (body_) {
                case Body::InMemory:
                    r.body = std::make_unique<FullBody>(std::string("x"));
                    break;
                case Body::Streamed: {
                    std::vector<ResponseFrame> frames;
                    frames.push_back(ResponseFrame::bytes(SharedBytes::copy("x")));
                    r.body = std::make_unique<ScriptedBody>(std::move(frames));
                    break;
                }
                case Body::Lending:
                case Body::LendingRefused:
                    r.body = std::make_unique<LendingBody>(body_ == Body::Lending);
                    break;
            }
            return r;
        }
        std::optional<bool> first_answer_out_before_second;
        std::promise<void> both_answered;  // the peers are read only then

    private:
        const Body body_;
        const std::array<int, 2> peers_;
        int answered_ = 0;
    };

    const std::string refused = "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\n\r\n";
    const struct Case {
        Body body;
        bool out_before_second;
        std::string answer;
    } cases[] = {
        {Body::InMemory, false, ok("x")},
        {Body::Streamed, true, ok("x")},
        {Body::Lending, false, ok("x")},
        {Body::LendingRefused, false, refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.body));
        asio::io_context io;
        std::array<Socket, 2> servers{Socket(io), Socket(io)};
        std::array<Socket, 2> peers{Socket(io), Socket(io)};
        std::array<std::shared_ptr<Http1Connection>, 2> conns;
        std::array<std::future<Http1Outcome>, 2> ran;
        for (int i = 0; i < 2; ++i) {
            asio::local::connect_pair(servers[i], peers[i]);
            const std::string request = "GET /" + std::to_string(i) + " HTTP/1.1\r\nhost: x\r\n\r\n";
            asio::write(peers[i], asio::buffer(request));
            timeval tv{5, 0};  // a hang guard for the reads below
            ::setsockopt(peers[i].native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        auto service = std::make_shared<AtOnce>(
            c.body, std::array<int, 2>{peers[0].native_handle(), peers[1].native_handle()});
        for (int i = 0; i < 2; ++i) {
            conns[i] = make_http1_connection(std::move(servers[i]), {}, service);
            ran[i] = asio::co_spawn(io, conns[i]->run(), asio::use_future);
        }
        std::thread runner([&io] { io.run(); });
        EXPECT_EQ(service->both_answered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
        for (Socket& peer : peers)
            EXPECT_EQ(testing_io::recv_up_to(peer.native_handle(), c.answer.size()), c.answer);
        for (Socket& peer : peers) peer.close();
        for (auto& r : ran) r.wait();
        runner.join();
        asio::post(io, [&conns] { conns = {}; });
        io.restart();
        io.run();
        ASSERT_TRUE(service->first_answer_out_before_second.has_value());
        EXPECT_EQ(*service->first_answer_out_before_second, c.out_before_second);
    }
}

// A body that never has a frame: it hands its waker to whoever calls it.
class WakerSlotBody final : public ResponseBodyStream {
public:
    explicit WakerSlotBody(std::shared_ptr<std::promise<http::Waker>> slot) : slot_(std::move(slot)) {}
    ResponseFrame poll_frame(const http::Waker& waker) override {
        if (slot_) std::exchange(slot_, nullptr)->set_value(waker);
        return ResponseFrame::pending();
    }
    bool is_end_stream() const override { return false; }
    SizeHint size_hint() const override { return {}; }

private:
    std::shared_ptr<std::promise<http::Waker>> slot_;
};

// Serves with the connection owned by the frame, as a connection task does.
asio::awaitable<void> serve_owned(std::shared_ptr<Http1Connection> conn) { (void)co_await conn->run(); }

// A producer thread outside the runtime keeps waking a connection while the
// context it lives on is stopped and destroyed under it (a streamed body's
// producer, a file read left running, a Python body reader): a wake that
// comes late does nothing. Run under ASan and ThreadSanitizer.
TEST(Http1Wakers, AWakeFromOutsideWhileTheContextIsDestroyedDoesNothing) {
    for (int round = 0; round < 200; ++round) {
        auto io = std::make_unique<asio::io_context>();
        auto slot = std::make_shared<std::promise<http::Waker>>();
        std::future<http::Waker> captured = slot->get_future();
        auto service = std::make_shared<ScriptedEngineService>([slot](Http1Request) -> asio::awaitable<Http1Response> {
            Http1Response r;
            r.status = 200;
            r.body = std::make_unique<WakerSlotBody>(slot);
            co_return r;
        });
        Socket server(*io);
        std::optional<Socket> client(std::in_place, *io);
        asio::local::connect_pair(server, *client);
        asio::co_spawn(asio::make_strand(*io), serve_owned(make_http1_connection(std::move(server), {}, service)),
                       asio::detached);
        std::thread runner([&io] { io->run(); });
        asio::write(*client, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: t\r\n\r\n")));
        ASSERT_EQ(captured.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        http::Waker wake = captured.get();

        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> wakes{0};
        std::thread producer([&] {
            while (!stop.load(std::memory_order_acquire)) {
                wake();
                wakes.fetch_add(1, std::memory_order_relaxed);
            }
            wake();
        });
        while (wakes.load(std::memory_order_relaxed) < 100) std::this_thread::yield();
        io->stop();
        runner.join();
        client.reset();
        io.reset();  // destroys the connection's frame, and the context under the wakes
        const std::uint64_t seen = wakes.load(std::memory_order_relaxed);
        while (wakes.load(std::memory_order_relaxed) < seen + 100) std::this_thread::yield();
        stop.store(true, std::memory_order_release);
        producer.join();
    }
}

// Frames handed over by the test's thread, and what the connection did
// about them: a poll that finds none keeps the waker it was given and counts
// itself, so the test knows the connection waits for a wake.
struct FedFrames {
    std::mutex mutex;
    std::condition_variable polled;
    std::deque<ResponseFrame> frames;
    http::Waker waker;
    int idle_polls = 0;
    bool given_up = false;  // the test is over: nothing more is fed

    // Waits until the connection has found no frame `n` times, then hands
    // one over and wakes the connection, from the calling thread.
    void feed_after_idle_poll(int n, ResponseFrame frame) {
        http::Waker wake;
        {
            std::unique_lock lock(mutex);
            polled.wait(lock, [&] { return idle_polls >= n || given_up; });
            if (given_up) return;
            frames.push_back(std::move(frame));
            wake = waker;
        }
        wake();
    }
    void give_up() {
        {
            std::lock_guard lock(mutex);
            given_up = true;
        }
        polled.notify_all();
    }
};

class FedBody final : public ResponseBodyStream {
public:
    explicit FedBody(std::shared_ptr<FedFrames> fed) : fed_(std::move(fed)) {}
    ResponseFrame poll_frame(const http::Waker& waker) override {
        std::lock_guard lock(fed_->mutex);
        if (!fed_->frames.empty()) {
            ResponseFrame f = std::move(fed_->frames.front());
            fed_->frames.pop_front();
            return f;
        }
        fed_->waker = waker;
        ++fed_->idle_polls;
        fed_->polled.notify_all();
        return ResponseFrame::pending();
    }
    bool is_end_stream() const override { return false; }
    SizeHint size_hint() const override { return {}; }

private:
    std::shared_ptr<FedFrames> fed_;
};

// A connection has one wake in flight at a time; the wake lets go of that
// as it is delivered. So wakes from another thread that come one after the
// other, each once the one before was delivered and the connection waits
// again, each reach it: a streamed body's producer handing over its frames
// one by one.
TEST(Http1Wakers, WakesFromAnotherThreadOneAfterTheOtherEachReachTheConnection) {
    auto fed = std::make_shared<FedFrames>();
    Harness h([fed](Http1Request) -> asio::awaitable<Http1Response> {
        Http1Response r;
        r.status = 200;
        r.body = std::make_unique<FedBody>(fed);
        co_return r;
    });
    h.send("GET / HTTP/1.1\r\n\r\n");
    const std::string head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
    std::thread producer([&fed] {
        fed->feed_after_idle_poll(1, ResponseFrame::bytes(SharedBytes::copy("abc")));
        fed->feed_after_idle_poll(2, ResponseFrame::bytes(SharedBytes::copy("de")));
        fed->feed_after_idle_poll(3, ResponseFrame::end());
    });
    EXPECT_EQ(h.read_n(head.size() + 8), head + "3\r\nabc\r\n");
    EXPECT_EQ(h.read_n(7), "2\r\nde\r\n") << "the second wake was lost";
    EXPECT_EQ(h.read_n(5), "0\r\n\r\n");
    fed->give_up();
    producer.join();
}

// The same for a handler's interim responses, sent from the test's thread
// while the handler waits: the second, sent once the first is on the wire,
// goes out before the final answer.
TEST(Http1Wakers, InterimResponsesFromAnotherThreadOneAfterTheOtherEachGoOut) {
    auto sender = std::make_shared<std::promise<http::InterimSender>>();
    auto answer = std::make_shared<concurrency::Latch>();
    Harness h([sender, answer](Http1Request r) -> asio::awaitable<Http1Response> {
        sender->set_value(*r.interim);
        co_await answer->async_wait(asio::use_awaitable);
        co_return text_response("done");
    });
    h.send("GET / HTTP/1.1\r\n\r\n");
    const http::InterimSender interim = sender->get_future().get();
    auto send_hint = [&interim](std::string_view link) {
        http::HeaderBlock hints;
        EXPECT_TRUE(hints.try_append("link", link));
        EXPECT_TRUE(interim.send(103, std::move(hints)));
    };
    const std::string first = "HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n";
    const std::string second = "HTTP/1.1 103 Early Hints\r\nlink: </b>\r\n\r\n";
    send_hint("</a>");
    EXPECT_EQ(h.read_n(first.size()), first);
    send_hint("</b>");
    EXPECT_EQ(h.read_n(second.size()), second) << "the second wake was lost";
    answer->set();
    EXPECT_EQ(h.read_n(ok("done").size()), ok("done"));
}

// The room allowed beside the first read buffer for its count covers what
// allocate_shared asks for, so the buffer stays within Asio's recycling cache.
template <class T>
struct SizeRecorder {
    using value_type = T;
    std::size_t* asked;
    explicit SizeRecorder(std::size_t* a) : asked(a) {}
    template <class U>
    SizeRecorder(const SizeRecorder<U>& o) : asked(o.asked) {}
    T* allocate(std::size_t n) {
        *asked = n * sizeof(T);
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) { ::operator delete(p); }
    template <class U>
    bool operator==(const SizeRecorder<U>&) const { return true; }
};

TEST(Http1ReadBuffer, FirstBufferWithItsCountFitsTheRecyclingCache) {
    using engine_detail::kRecycledReadBuffer;
    using engine_detail::kSharedCountRoom;
    std::size_t asked = 0;
    auto buffer = std::allocate_shared_for_overwrite<char[]>(SizeRecorder<char>(&asked), kRecycledReadBuffer);
    EXPECT_GT(asked, kRecycledReadBuffer);
    EXPECT_LE(asked, kRecycledReadBuffer + kSharedCountRoom);
}

}  // namespace
}  // namespace tarnwick::connection
