// The connection driver end to end over a local socket pair: the static
// responder on a temporary root, and scripted services for admission,
// time-outs, panics, shutdown, the connection's own time-outs and tunnels.
#include "connection/driver.hpp"
#include "base/test_socket.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unwind.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/unique_fd.hpp"
#include "connection/pipeline.hpp"
#include "connection/test_settings.hpp"
#include "events/testing_sinks.hpp"
#include "staticfiles/static_responder.hpp"

// Every exception raised in this process, counted where the unwinder starts.
std::atomic<std::uint64_t> exceptions_raised{0};

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* e) {
    using Fn = _Unwind_Reason_Code (*)(_Unwind_Exception*);
    static const Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
    exceptions_raised.fetch_add(1);
    return next(e);
}

namespace tarnwick::connection {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

http::ServiceResult text_response(std::uint16_t status, std::string body) {
    return std::move(http::ResponseBuilder(status)).build(http::ResponseBody::bytes(std::move(body))).value();
}

// A service whose calls run a scripted coroutine.
class ScriptService final : public http::Service {
public:
    using Script = asio::awaitable<http::ServiceResult> (*)(http::ServiceRequest);
    explicit ScriptService(Script script, BodyPolicy policy = {}) : script_(script), policy_(policy) {}
    BodyPolicy body_policy() const { return policy_; }
    asio::awaitable<http::ServiceResult> call(http::ServiceRequest request) override {
        calls.fetch_add(1);
        return script_(std::move(request));
    }
    std::atomic<int> calls{0};

private:
    Script script_;
    BodyPolicy policy_;
};

asio::awaitable<http::ServiceResult> answer_ok(http::ServiceRequest request) {
    co_return text_response(200, std::string(request.head.target.path()));
}

asio::awaitable<http::ServiceResult> sleep_long(http::ServiceRequest) {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
    co_return text_response(200, "late");
}

// One 8 MiB frame: a single batch that a slow reader takes for a while.
asio::awaitable<http::ServiceResult> answer_large(http::ServiceRequest) {
    co_return text_response(200, std::string(8 << 20, 'z'));
}

// Bodies of this size outgrow the smallest socket send buffer several times
// over, yet each is one frame and one write batch: the write that waits is
// the response's last.
constexpr std::size_t kOneBatch = 48 * 1024;

// One chunk, then the end.
class OneChunk final : public http::ChunkProducer {
public:
    explicit OneChunk(std::size_t size) : size_(size) {}
    http::ChunkPoll poll_next(const http::Waker&) override {
        if (std::exchange(sent_, true)) return http::ChunkPoll::end();
        return http::ChunkPoll::data(SharedBytes(std::string(size_, 's')));
    }

private:
    const std::size_t size_;
    bool sent_ = false;
};

// kOneBatch bytes in memory at /bytes; streamed at /stream (chunked) and
// /sized (with its length declared).
asio::awaitable<http::ServiceResult> answer_one_batch(http::ServiceRequest request) {
    const std::string_view path = request.head.target.path();
    if (path == "/bytes") co_return text_response(200, std::string(kOneBatch, 'b'));
    http::StreamBody stream;
    if (path == "/sized") stream.declared_length = kOneBatch;
    stream.producer = std::make_unique<OneChunk>(kOneBatch);
    co_return std::move(http::ResponseBuilder(200)).build(http::ResponseBody::stream(std::move(stream))).value();
}

// A 1xx as the final answer.
asio::awaitable<http::ServiceResult> answer_interim(http::ServiceRequest) {
    co_return http::CanonicalResponse(103, http::HeaderBlock{}, http::ResponseBody::empty());
}

asio::awaitable<http::ServiceResult> panic(http::ServiceRequest) {
    throw std::runtime_error("boom");
    co_return text_response(200, "never");
}

// Waits for the request's cancellation, then answers with its reason.
asio::awaitable<http::ServiceResult> until_cancelled(http::ServiceRequest request) {
    auto lifecycle = request.envelope.lifecycle;
    co_await lifecycle->cancelled(asio::use_awaitable);
    co_return text_response(200, std::string(http::display(*lifecycle->cancellation_reason())));
}

// An early hint of this many padding bytes fills the smallest socket send buffer.
constexpr std::size_t kHintPad = 8000;

// Sends a large early hint, then holds its answer until the request is cancelled.
asio::awaitable<http::ServiceResult> hint_then_wait(http::ServiceRequest request) {
    http::HeaderBlock hints;
    hints.push("x-pad", SharedBytes::copy(std::string(kHintPad, 'h')));
    if (!request.envelope.interim.send(103, std::move(hints))) co_return text_response(500, "refused");
    co_return co_await until_cancelled(std::move(request));
}

// Reads the whole body and answers with it.
asio::awaitable<http::ServiceResult> echo_body(http::ServiceRequest request) {
    auto body = co_await http::read_request_body(std::move(request.body));
    if (!body) co_return text_response(500, body.error().display());
    co_return text_response(200, body->bytes.to_string());
}

asio::awaitable<void> drain_reader(http::RequestBodyReader reader) {
    for (;;) {
        auto chunk = co_await reader.next_chunk();
        if (!chunk || !*chunk) break;
    }
}

// Answers at once and reads the body afterwards.
asio::awaitable<http::ServiceResult> answer_then_read(http::ServiceRequest request) {
    asio::co_spawn(co_await asio::this_coro::executor, drain_reader(std::move(request.body)), asio::detached);
    co_return text_response(200, "early");
}

asio::awaitable<void> hold_until_cancelled(http::RequestBodyReader reader) {
    co_await reader.lifecycle()->cancelled(asio::as_tuple(asio::use_awaitable));
}

// Answers at once and keeps the body unread until the request is cancelled.
asio::awaitable<http::ServiceResult> answer_and_hold(http::ServiceRequest request) {
    asio::co_spawn(co_await asio::this_coro::executor, hold_until_cancelled(std::move(request.body)), asio::detached);
    co_return text_response(200, "held");
}

// Holds the request's lifecycle as a Python Request does and waits until its
// call is dropped; then it answers all the same: with the internal error of a
// cancelled join, or with a response.
class DroppedService final : public http::Service {
public:
    DroppedService(bool answers, BodyPolicy policy) : answers_(answers), policy_(policy) {}
    BodyPolicy body_policy() const { return policy_; }
    asio::awaitable<http::ServiceResult> call(http::ServiceRequest request) override {
        held = request.envelope.lifecycle;
        calls.fetch_add(1);
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        if (answers_) co_return text_response(200, "late");
        co_return http::ServiceResult(Err{http::ServiceError::internal("callback task failed: Operation canceled")});
    }
    std::atomic<int> calls{0};
    std::shared_ptr<http::RequestLifecycle> held;

private:
    bool answers_;
    BodyPolicy policy_;
};

// Echoes the tunnel's bytes in upper case until the client ends its side.
// Like a real handler it holds the request's lifecycle (without watching it).
class UpperEcho final : public http::TunnelHandler {
public:
    explicit UpperEcho(std::shared_ptr<http::RequestLifecycle> lifecycle) : lifecycle_(std::move(lifecycle)) {}
    asio::awaitable<void> call(std::unique_ptr<http::TunnelStream> stream) override {
        return relay(std::move(stream), lifecycle_);
    }
    // Relays that still hold their stream.
    inline static std::atomic<int> live{0};

private:
    static asio::awaitable<void> relay(std::unique_ptr<http::TunnelStream> stream,
                                       std::shared_ptr<http::RequestLifecycle>) {
        live.fetch_add(1);
        struct Leave {
            ~Leave() { live.fetch_sub(1); }
        } leave;
        char buf[256];
        for (;;) {
            auto [ec, n] = co_await stream->read_some(asio::buffer(buf));
            if (ec) break;
            std::transform(buf, buf + n, buf, [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
            if (co_await stream->write_all(asio::buffer(buf, n))) break;
        }
        stream->shutdown_send();
    }
    std::shared_ptr<http::RequestLifecycle> lifecycle_;
};

asio::awaitable<http::ServiceResult> accept_tunnel(http::ServiceRequest request) {
    if (!request.envelope.tunnel_slot) co_return text_response(400, "no tunnel");
    if (!request.envelope.tunnel_slot->store(std::make_unique<UpperEcho>(request.envelope.lifecycle)))
        co_return text_response(500, "store failed");
    if (request.envelope.tunnel->kind == http::TunnelKind::Connect)
        co_return http::CanonicalResponse(200, http::HeaderBlock{}, http::ResponseBody::empty());
    http::HeaderBlock headers;
    headers.push("upgrade", SharedBytes::copy("echo"));
    headers.push("connection", SharedBytes::copy("upgrade"));
    co_return http::CanonicalResponse(101, std::move(headers), http::ResponseBody::empty());
}

// The socket as the engine sees it, counting the write calls it makes and
// noting whether its first read side step was a read ('r') or a wait for bytes ('w').
class CountingIo final : public Http1Io {
public:
    CountingIo(Socket socket, std::shared_ptr<std::atomic<int>> writes, std::shared_ptr<std::atomic<char>> first_read_step)
        : inner_(std::move(socket)), writes_(std::move(writes)), first_read_step_(std::move(first_read_step)) {}
    asio::any_io_executor get_executor() override { return inner_.get_executor(); }
    asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
        note_step('r');
        return inner_.read_some(buf);
    }
    void start_read(asio::mutable_buffer buf, ReadCompletion done) override {
        // A read no larger than the landing area is the engine's wait for bytes.
        note_step(buf.size() <= kReadLandingSize ? 'w' : 'r');
        inner_.start_read(buf, std::move(done));
    }
    asio::awaitable<std::pair<error_code, std::size_t>> write_all(
        const std::vector<asio::const_buffer>& bufs) override {
        writes_->fetch_add(1);
        return inner_.write_all(bufs);
    }
    asio::awaitable<std::pair<error_code, std::size_t>> write_all_reporting(
        const std::vector<asio::const_buffer>& bufs, const std::function<void(std::size_t)>& progress) override {
        writes_->fetch_add(1);
        return inner_.write_all_reporting(bufs, progress);
    }
    bool can_wait_readable() const override { return inner_.can_wait_readable(); }
    bool can_send_file() const override { return inner_.can_send_file(); }
    asio::awaitable<std::pair<error_code, std::size_t>> send_file(int fd, std::uint64_t offset,
                                                                 std::size_t length) override {
        writes_->fetch_add(1);
        return inner_.send_file(fd, offset, length);
    }
    void shutdown_send() override { inner_.shutdown_send(); }
    void cancel() override { inner_.cancel(); }
    void close() override { inner_.close(); }

private:
    void note_step(char step) {
        char none = 0;
        first_read_step_->compare_exchange_strong(none, step);
    }
    StreamIo<Socket> inner_;
    std::shared_ptr<std::atomic<int>> writes_;
    std::shared_ptr<std::atomic<char>> first_read_step_;
};

// One driver over a local socket pair; the test thread is the client.
class Connection {
public:
    // A server send buffer of 0 keeps the system's default; 1 asks for the smallest.
    // `sink_enabled`: whether the sink says it writes events (it records
    // every event it is given either way).
    template <class Svc>
    Connection(std::shared_ptr<Svc> service, ConnectionSettings settings, ServiceLimits limits,
               int server_send_buffer = 0, bool sink_enabled = true)
        : sink_(std::make_shared<events::testing::RecordingSink>(sink_enabled)),
          limits_(std::make_shared<ServiceLimits>(std::move(limits))),
          client_(io_) {
        limits_->emitter = events::EventEmitter(sink_);
        Socket server(io_);
        asio::local::connect_pair(server, client_);
        if (server_send_buffer > 0)
            ::setsockopt(server.native_handle(), SOL_SOCKET, SO_SNDBUF, &server_send_buffer, sizeof server_send_buffer);
        timeval tv{10, 0};  // a hang guard for the blocking client reads
        ::setsockopt(client_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const BodyPolicy policy = driver::body_policy_of(*service);
        done_ = asio::co_spawn(
            asio::make_strand(io_),
            driver::serve_io(std::make_unique<CountingIo>(std::move(server), writes_, first_read_step_), http::ConnectionMeta{},
                             std::move(service), policy,
                             driver::ConnectionConfig(std::make_shared<const ConnectionSettings>(settings)), limits_,
                             notice_, 7),
            asio::use_future);
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });  // two workers, as from Python
    }
    ~Connection() {
        client_.close();
        finish();
    }

    void send(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }
    // As send; false instead of an exception when the server has closed.
    bool try_send(std::string_view bytes) {
        boost::system::error_code ec;
        asio::write(client_, asio::buffer(bytes), ec);
        return !ec;
    }
    void shut_send() { client_.shutdown(Socket::shutdown_send); }
    // The server's writes fail from now on; its reads go on.
    void shut_receive() { client_.shutdown(Socket::shutdown_receive); }
    std::string read_all() { return read_n(std::string::npos); }
    std::string read_n(std::size_t n) { return testing_io::recv_up_to(client_.native_handle(), n); }
    // Reads up to and including the blank line that ends a head.
    std::string read_head() {
        std::string out;
        char c;
        while (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0) {
            if (::recv(client_.native_handle(), &c, 1, 0) != 1) break;
            out.push_back(c);
        }
        return out;
    }
    // One whole response with a content-length.
    std::string read_response() {
        std::string head = read_head();
        const std::size_t at = head.find("content-length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        return head + read_n(length);
    }
    int writes() const { return writes_->load(); }
    char first_read_step() const { return first_read_step_->load(); }
    void close_client() { client_.close(); }
    // Waits for the connection's end and for what it left running (a
    // deferred body's watcher among them), so that every event is in.
    void finish() {
        done_.wait();
        guard_.reset();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    // Whether the connection ends by itself within `cap`, a guard against a
    // hang: when it does not, the client leaves so that it ends all the same.
    bool ends_by_itself_within(std::chrono::seconds cap) {
        const bool ended = done_.wait_for(cap) == std::future_status::ready;
        if (!ended) client_.close();
        finish();
        return ended;
    }
    void trigger_shutdown() { notice_->trigger(); }
    // Whether the driver reported the connection cut short by the shutdown.
    bool cut_short() const { return notice_->cut_short(); }
    const ServiceLimits& limits() const { return *limits_; }

    std::vector<std::string> lines() const { return sink_->lines(); }
    // Outlives the connection: it then also holds what its own tasks emitted.
    std::shared_ptr<events::testing::RecordingSink> sink() const { return sink_; }
    bool has_event(std::string_view text) const {
        for (const auto& l : sink_->lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string events_text() const {
        std::string all;
        for (const auto& l : sink_->lines()) all += l + "\n";
        return all;
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    std::shared_ptr<events::testing::RecordingSink> sink_;
    std::shared_ptr<ServiceLimits> limits_;
    std::shared_ptr<ShutdownNotice> notice_ = std::make_shared<ShutdownNotice>();
    std::shared_ptr<std::atomic<int>> writes_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<char>> first_read_step_ = std::make_shared<std::atomic<char>>(0);
    Socket client_;
    std::future<void> done_;
    std::thread threads_[2];
};

ServiceLimits open_limits() {
    return ServiceLimits{concurrency::PermitPool(8), events::EventEmitter(nullptr), concurrency::PermitPool(8),
                         concurrency::PermitPool(8)};
}

std::vector<std::string> status_lines(const std::string& wire) {
    std::vector<std::string> out;
    for (std::size_t at = wire.find("HTTP/1."); at != std::string::npos; at = wire.find("HTTP/1.", at + 1))
        out.push_back(wire.substr(at, wire.find("\r\n", at) - at));
    return out;
}

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// ---------------------------------------------------------------------------

class StaticDriver : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarnwick-driver-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        {
            UniqueFd fd(::open((base_ + "/file.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            ASSERT_EQ(::write(fd.get(), "hello\n", 6), 6);
        }
        fds_before_ = open_descriptors();
    }
    void TearDown() override {
        std::filesystem::remove_all(base_);
        EXPECT_EQ(open_descriptors(), fds_before_);
    }
    std::shared_ptr<staticfiles::StaticResponder> responder() {
        auto root = staticfiles::SecureRoot::open(base_, {});
        EXPECT_TRUE(root.ok());
        return std::make_shared<staticfiles::StaticResponder>(std::move(root).value(), "text/plain",
                                                              std::vector<staticfiles::HeaderPair>{}, 100, 65536,
                                                              staticfiles::ErrorPolicy::Minimal);
    }
    std::string base_;
    int fds_before_ = 0;
};

TEST_F(StaticDriver, PipelinedRequestsOnOneKeptAliveConnection) {
    std::string wire;
    {
        Connection c(responder(), test_settings(), open_limits());
        c.send(
            "GET /file.txt HTTP/1.1\r\nHost: a\r\n\r\n"
            "HEAD /file.txt HTTP/1.1\r\nHost: a\r\n\r\n"
            "GET /missing HTTP/1.1\r\nHost: a\r\n\r\n"
            "POST /file.txt HTTP/1.1\r\nHost: a\r\ncontent-length: 0\r\n\r\n"
            "GET /file.txt HTTP/1.1\r\nHost: a\r\nconnection: close\r\n\r\n");
        wire = c.read_all();
        c.finish();
        EXPECT_TRUE(c.has_event("[DEBUG] protocol_negotiated: application protocol selected conn=7 \"protocol\": "
                                "\"http/1.1\""))
            << c.events_text();
        EXPECT_TRUE(c.has_event("[DEBUG] keep_alive_closed: connection closed conn=7")) << c.events_text();
        EXPECT_EQ(c.limits().file_streams.available(), 8u);
        EXPECT_EQ(c.limits().in_flight->available(), 8u);
    }
    EXPECT_EQ(status_lines(wire), (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found",
                                                            "HTTP/1.1 405 Method Not Allowed", "HTTP/1.1 200 OK"}));
    // Two GET bodies, none for HEAD.
    std::size_t bodies = 0;
    for (std::size_t at = wire.find("\r\n\r\nhello\n"); at != std::string::npos; at = wire.find("\r\n\r\nhello\n", at + 1))
        ++bodies;
    EXPECT_EQ(bodies, 2u);
    EXPECT_NE(wire.find("connection: close"), std::string::npos);
}

// A kept-alive connection answers a small file, a miss and a HEAD each with
// one write of head and body together, and raises no exception on the way.
TEST_F(StaticDriver, KeptAliveRequestsCostOneWriteAndNoException) {
    Connection c(responder(), test_settings(), open_limits());
    c.send("GET /file.txt HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(c.read_response().find("\r\n\r\nhello\n"), std::string::npos);
    const std::vector<std::string> requests = {"GET /file.txt HTTP/1.1\r\nHost: a\r\n\r\n",
                                               "GET /missing HTTP/1.1\r\nHost: a\r\n\r\n",
                                               "HEAD /file.txt HTTP/1.1\r\nHost: a\r\n\r\n"};
    const std::vector<std::string> statuses = {"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"};
    const int writes_before = c.writes();
    const std::uint64_t raised_before = exceptions_raised.load();
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < requests.size(); ++i) {
            c.send(requests[i]);
            const std::string response = i == 2 ? c.read_head() : c.read_response();
            ASSERT_EQ(status_lines(response), std::vector<std::string>{statuses[i]}) << response;
            if (i == 0) {
                EXPECT_NE(response.find("\r\n\r\nhello\n"), std::string::npos);
            }
        }
    }
    EXPECT_EQ(exceptions_raised.load() - raised_before, 0u);
    EXPECT_EQ(c.writes() - writes_before, kRounds * static_cast<int>(requests.size()));
}

// A new connection's request has usually arrived by the time it is taken:
// its first step is a read, not a readiness wait, which under load would
// queue it behind every busy connection's readiness before it is read.
TEST_F(StaticDriver, ANewConnectionIsReadAtOnceWithoutWaitingForReadiness) {
    Connection c(responder(), test_settings(), open_limits());
    c.send("GET /file.txt HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(c.read_response().find("\r\n\r\nhello\n"), std::string::npos);
    EXPECT_EQ(c.first_read_step(), 'r');
}

// Large files go out by the kernel: whole, as ranges, and to a peer that
// leaves in the middle (which must not raise SIGPIPE in the process).
TEST_F(StaticDriver, LargeFilesWholeRangedAndAbandoned) {
    std::string content(3 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    {
        UniqueFd fd(::open((base_ + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_EQ(::write(fd.get(), content.data(), content.size()), ssize_t(content.size()));
    }
    const ServiceLimits limits = open_limits();
    {
        Connection c(responder(), test_settings(), limits);
        c.send("GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n");
        std::string response = c.read_response();
        ASSERT_EQ(status_lines(response.substr(0, 20)), std::vector<std::string>{"HTTP/1.1 200 OK"});
        EXPECT_TRUE(response.substr(response.find("\r\n\r\n") + 4) == content);
        c.send("GET /big.bin HTTP/1.1\r\nHost: a\r\nrange: bytes=1000-199999\r\n\r\n");
        response = c.read_response();
        ASSERT_EQ(status_lines(response.substr(0, 30)), std::vector<std::string>{"HTTP/1.1 206 Partial Content"});
        EXPECT_TRUE(response.substr(response.find("\r\n\r\n") + 4) == content.substr(1000, 199000));
    }
    {
        Connection c(responder(), test_settings(), limits);
        c.send("GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_EQ(status_lines(c.read_head()), std::vector<std::string>{"HTTP/1.1 200 OK"});
        c.close_client();
        c.finish();
        EXPECT_TRUE(c.has_event("connection error")) << c.events_text();
    }
    EXPECT_EQ(limits.file_streams.available(), 8u);
}

// The server's file-stream limit: a file body holds its stream until the
// body ends; a file answer that finds none free is a 503 whose file is
// closed at once; once the body has ended, the next file answer is served.
TEST_F(StaticDriver, AFileBodyHoldsTheOnlyFileStreamUntilItEnds) {
    const std::string content(1 << 20, 'f');  // far more than the smallest send buffer holds
    {
        UniqueFd fd(::open((base_ + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_EQ(::write(fd.get(), content.data(), content.size()), ssize_t(content.size()));
    }
    ServiceLimits limits = open_limits();
    limits.file_streams = concurrency::PermitPool(1);  // its copies share the one stream
    Connection slow(responder(), test_settings(), limits, 1);
    Connection other(responder(), test_settings(), limits);
    const std::string small = "GET /file.txt HTTP/1.1\r\nHost: a\r\n\r\n";

    slow.send("GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string head = slow.read_head();  // the body is under way; its client reads no further yet
    ASSERT_EQ(status_lines(head), std::vector<std::string>{"HTTP/1.1 200 OK"}) << head;
    const int descriptors = open_descriptors();
    other.send(small);
    EXPECT_EQ(status_lines(other.read_response()), std::vector<std::string>{"HTTP/1.1 503 Service Unavailable"});
    EXPECT_EQ(open_descriptors(), descriptors);  // the refused answer's file is closed

    EXPECT_TRUE(slow.read_n(content.size()) == content);
    // The connection's next answer is made once the body has ended.
    slow.send(small);
    const std::string again = slow.read_response();
    EXPECT_EQ(status_lines(again), std::vector<std::string>{"HTTP/1.1 200 OK"}) << again;
    EXPECT_TRUE(again.ends_with("\r\n\r\nhello\n")) << again;
    other.send(small);
    EXPECT_EQ(status_lines(other.read_response()), std::vector<std::string>{"HTTP/1.1 200 OK"});
    EXPECT_EQ(limits.file_streams.available(), 1u);
}

TEST_F(StaticDriver, RefusalsKeepOrCloseTheConnection) {
    struct Case {
        std::string request;
        std::string status;
        bool closes;
        std::string event;
    };
    const std::vector<Case> cases = {
        {"POST /file.txt HTTP/1.1\r\nHost: a\r\ncontent-length: 5\r\n\r\nhello", "HTTP/1.1 413 Payload Too Large", true,
         "service_invocation_suppressed: service invocation suppressed: body rejected by policy"},
        {"GET /file.txt HTTP/1.1\r\nHost: a\r\nexpect: 100-continue\r\n\r\n", "HTTP/1.1 413 Payload Too Large", true,
         "body_policy_rejection: 100-continue rejected by body policy"},
        {"GET /file.txt HTTP/1.1\r\nHost: a\r\nexpect: something-else\r\n\r\n", "HTTP/1.1 417 Expectation Failed",
         false, "expectation_failed: unknown Expect header"},
        {"GET /file.txt HTTP/1.1\r\nHost: a\r\ncontent-length: 0\r\ncontent-length: 0\r\n\r\n",
         "HTTP/1.1 400 Bad Request", false,
         "parser_rejection: parser rejection: rejected (400): duplicate Content-Length headers"},
        {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false, ""},
        // Framing the head cannot carry is refused by the engine with the same texts.
        {"POST /file.txt HTTP/1.1\r\nHost: a\r\ncontent-length: 5\r\ncontent-length: 6\r\n\r\nhello",
         "HTTP/1.1 400 Bad Request", true, "parser_rejection: parser rejection: conflicting Content-Length headers"},
        {"POST /file.txt HTTP/1.1\r\nHost: a\r\ntransfer-encoding: chunked\r\ncontent-length: 5\r\n\r\nhello",
         "HTTP/1.1 400 Bad Request", true,
         "parser_rejection: parser rejection: conflicting Transfer-Encoding and Content-Length"},
        {"POST /file.txt HTTP/1.1\r\nHost: a\r\ncontent-length: 5\r\ntransfer-encoding: chunked\r\n\r\nhello",
         "HTTP/1.1 400 Bad Request", true,
         "parser_rejection: parser rejection: conflicting Transfer-Encoding and Content-Length"},
    };
    for (const auto& tc : cases) {
        Connection c(responder(), test_settings(), open_limits());
        c.send(tc.request);
        // The refusal is read first: a connection that closes after it may
        // be gone before a second request could be sent.
        EXPECT_EQ(status_lines(c.read_response()), std::vector<std::string>{tc.status}) << tc.request;
        if (tc.closes) {
            EXPECT_EQ(c.read_all(), "") << tc.request;
        } else {
            c.send("GET /file.txt HTTP/1.1\r\nHost: a\r\nconnection: close\r\n\r\n");
            EXPECT_EQ(status_lines(c.read_all()), std::vector<std::string>{"HTTP/1.1 200 OK"}) << tc.request;
        }
        c.finish();
        if (!tc.event.empty()) {
            EXPECT_TRUE(c.has_event(tc.event)) << tc.request << "\n" << c.events_text();
        }
    }
}

TEST_F(StaticDriver, RequestLimitAndWriteStall) {
    {
        ConnectionSettings settings = test_settings();
        settings.max_requests_per_connection = 2;
        Connection c(responder(), settings, open_limits());
        c.send("GET /file.txt HTTP/1.1\r\nHost: a\r\n\r\nGET /file.txt HTTP/1.1\r\nHost: a\r\n\r\n"
               "GET /file.txt HTTP/1.1\r\nHost: a\r\n\r\n");
        const std::string wire = c.read_all();
        c.finish();
        EXPECT_EQ(status_lines(wire).size(), 2u);
        const std::size_t second = wire.rfind("HTTP/1.1 200");
        EXPECT_EQ(wire.substr(0, second).find("connection: close"), std::string::npos);
        EXPECT_NE(wire.substr(second).find("connection: close"), std::string::npos);
        EXPECT_TRUE(c.has_event("[DEBUG] max_requests_close: max requests per connection reached; closing after "
                                "response conn=7"));
    }
    {
        // A peer that never reads a large response.
        {
            UniqueFd fd(::open((base_ + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            const std::string block(1 << 20, 'b');
            for (int i = 0; i < 8; ++i) ASSERT_EQ(::write(fd.get(), block.data(), block.size()), ssize_t(block.size()));
        }
        ConnectionSettings settings = test_settings();
        settings.response_write_timeout = Duration::from_millis(40);
        settings.graceful_shutdown_timeout = Duration::from_millis(20);
        const ServiceLimits limits = open_limits();
        {
            Connection c(responder(), settings, limits);
            c.send("GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n");
            c.finish();
            EXPECT_TRUE(c.has_event("[WARN] write_stall_timeout: response write stall timeout conn=7"))
                << c.events_text();
            EXPECT_TRUE(c.has_event("post-shutdown drain budget expired; closing connection")) << c.events_text();
            EXPECT_FALSE(c.cut_short());  // its own time-out ended it, not the server's shutdown
        }
        EXPECT_EQ(limits.file_streams.available(), 8u);
    }
}

// A download the shutdown's drain budget cuts is reported as cut short; one
// that ends within it, or a connection closed between requests, is not.
TEST_F(StaticDriver, ShutdownCutsAStalledDownloadShort) {
    {
        UniqueFd fd(::open((base_ + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_EQ(::ftruncate(fd.get(), 64 << 20), 0);
    }
    ConnectionSettings settings = test_settings();
    settings.graceful_shutdown_timeout = Duration::from_millis(20);
    const ServiceLimits limits = open_limits();
    {
        Connection c(responder(), settings, limits);
        c.send("GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_EQ(status_lines(c.read_head()), std::vector<std::string>{"HTTP/1.1 200 OK"});
        c.trigger_shutdown();  // and read nothing more
        c.finish();
        EXPECT_TRUE(c.has_event("post-shutdown drain budget expired; closing connection")) << c.events_text();
        EXPECT_TRUE(c.cut_short());
    }
    {
        Connection c(responder(), settings, limits);
        c.send("GET /file.txt HTTP/1.1\r\nHost: a\r\n\r\n");
        c.read_response();
        c.trigger_shutdown();
        EXPECT_EQ(c.read_all(), "");
        c.finish();
        EXPECT_FALSE(c.cut_short());
    }
    EXPECT_EQ(limits.file_streams.available(), 8u);
}

TEST(Driver, SteadySlowReaderIsNoWriteStall) {
    // The reader takes the frame in small steps, each well within the stall
    // limit, while the frame as a whole takes many times longer.
    ConnectionSettings settings = test_settings();
    settings.response_write_timeout = Duration::from_millis(500);
    auto service = std::make_shared<ScriptService>(answer_large);
    std::string wire;
    {
        Connection c(service, settings, open_limits());
        c.send("GET / HTTP/1.1\r\nHost: a\r\nconnection: close\r\n\r\n");
        for (std::string part; !(part = c.read_n(32768)).empty();) {
            wire += part;
            std::this_thread::sleep_for(10ms);
        }
        c.finish();
        EXPECT_FALSE(c.has_event("write_stall_timeout")) << c.events_text();
    }
    const std::size_t head_end = wire.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(wire.size() - head_end - 4, std::size_t(8 << 20));
}

// Every answer is watched until its last byte has left, whatever its body:
// a peer that never reads stalls the write, and the write time-out ends the
// connection (then the drain). Each body fits one write batch, so the write
// that waits is the one after the body has given its last frame; the heads
// alone are made larger than the socket takes where there is no body.
TEST_F(StaticDriver, EveryAnswerIsWatchedUntilItsLastByte) {
    {
        UniqueFd fd(::open((base_ + "/one_frame.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_EQ(::ftruncate(fd.get(), kOneBatch), 0);
        UniqueFd small(::open((base_ + "/whole.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_EQ(::ftruncate(small.get(), 12 * 1024), 0);  // taken whole, at most FileBody::kWholeBytes
    }
    std::string missing_pages;
    for (int i = 0; i < 64; ++i) missing_pages += "GET /missing HTTP/1.1\r\nHost: a\r\n\r\n";
    const struct Case {
        std::string name;
        ScriptService::Script script;  // none: the static responder answers at once
        std::string request;
        bool large_heads;
    } cases[] = {
        {"bytes from a service task", answer_one_batch, "GET /bytes HTTP/1.1\r\nHost: a\r\n\r\n", false},
        {"a chunked stream", answer_one_batch, "GET /stream HTTP/1.1\r\nHost: a\r\n\r\n", false},
        {"a stream of declared length", answer_one_batch, "GET /sized HTTP/1.1\r\nHost: a\r\n\r\n", false},
        {"a file in one frame, answered at once", nullptr, "GET /one_frame.bin HTTP/1.1\r\nHost: a\r\n\r\n",
         false},
        {"a file read whole, written at the end of its turn", nullptr,
         "GET /whole.bin HTTP/1.1\r\nHost: a\r\n\r\n", false},
        {"error pages queued behind one another", nullptr, missing_pages, false},
        {"a head without a body", nullptr, "HEAD /file.txt HTTP/1.1\r\nHost: a\r\n\r\n", true},
        {"the refusal of a malformed head", nullptr,
         "GET /file.txt HTTP/1.1\r\nHost: a\r\ncontent-length: 5\r\ncontent-length: 6\r\n\r\n", true},
    };
    for (const Case& tc : cases) {
        ConnectionSettings settings = test_settings();
        settings.connection_total_timeout = Duration::from_secs(0);  // nothing else ends it
        settings.response_write_timeout = Duration::from_millis(40);
        settings.graceful_shutdown_timeout = Duration::from_millis(20);
        if (tc.large_heads) settings.response_policy.server_identification = std::string(kHintPad, 's');
        const ServiceLimits limits = open_limits();
        std::unique_ptr<Connection> c;
        if (tc.script) {
            c = std::make_unique<Connection>(std::make_shared<ScriptService>(tc.script), settings, limits, 1);
        } else {
            c = std::make_unique<Connection>(responder(), settings, limits, 1);
        }
        c->send(tc.request);  // and never read
        EXPECT_TRUE(c->ends_by_itself_within(std::chrono::seconds(20))) << tc.name;
        EXPECT_TRUE(c->has_event("[WARN] write_stall_timeout: response write stall timeout conn=7"))
            << tc.name << "\n" << c->events_text();
        EXPECT_TRUE(c->has_event("post-shutdown drain budget expired; closing connection"))
            << tc.name << "\n" << c->events_text();
        EXPECT_FALSE(c->cut_short()) << tc.name;
        c.reset();
        EXPECT_EQ(limits.file_streams.available(), 8u) << tc.name;
    }
}

// ---------------------------------------------------------------------------

TEST(ServiceStage, AdmissionTimeoutAndPanic) {
    struct Case {
        ScriptService::Script script;
        bool in_flight_exhausted;
        std::string status;
        std::string event;
        int calls;
    };
    const std::vector<Case> cases = {
        {answer_ok, true, "HTTP/1.1 503 Service Unavailable",
         "[WARN] service_admission_rejected: service saturated: in-flight request limit conn=7", 0},
        {sleep_long, false, "HTTP/1.1 504 Gateway Timeout", "[WARN] service_timeout: handler timed out conn=7", 1},
        {panic, false, "HTTP/1.1 500 Internal Server Error", "[ERROR] service_error: handler panicked: boom conn=7",
         1},
        {answer_interim, false, "HTTP/1.1 500 Internal Server Error",
         "[ERROR] service_error: internal error: interim status 103 as the final response conn=7", 1},
    };
    for (const auto& tc : cases) {
        auto service = std::make_shared<ScriptService>(tc.script);
        ConnectionSettings settings = test_settings();
        settings.handler_timeout = Duration::from_millis(30);
        ServiceLimits limits = open_limits();
        if (tc.in_flight_exhausted) limits.in_flight = concurrency::PermitPool(0);
        Connection c(service, settings, std::move(limits));
        c.send("GET /x HTTP/1.1\r\nHost: a\r\nconnection: close\r\n\r\n");
        const auto statuses = status_lines(c.read_all());
        c.finish();
        EXPECT_EQ(statuses, std::vector<std::string>{tc.status});
        EXPECT_TRUE(c.has_event(tc.event)) << c.events_text();
        EXPECT_EQ(service->calls.load(), tc.calls);
    }
}

TEST(ServiceStage, RequestBodyModes) {
    struct Case {
        std::string name;
        ScriptService::Script script;
        BodyPolicy policy;
        std::string request;  // without connection: close
        std::string status;
        bool closes;
        std::vector<std::string> events;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"buffered", echo_body, {RequestBodyMode::Buffer, 10},
         "POST / HTTP/1.1\r\nHost: a\r\ncontent-length: 5\r\n\r\nhello", "HTTP/1.1 200 OK", false, {}, "hello"},
        {"declared too large", echo_body, {RequestBodyMode::Buffer, 10},
         "POST / HTTP/1.1\r\nHost: a\r\ncontent-length: 11\r\n\r\n", "HTTP/1.1 413 Payload Too Large", true,
         {"[DEBUG] body_policy_rejection: body too large conn=7 \"declared_bytes\": 11 \"limit_bytes\": 10"}, ""},
        {"buffered stall", echo_body, {RequestBodyMode::Buffer, 10},
         "POST / HTTP/1.1\r\nHost: a\r\ncontent-length: 5\r\n\r\nhe", "HTTP/1.1 408 Request Timeout", true,
         {"[WARN] body_read_timeout: body read timeout conn=7"}, ""},
        {"streamed and read after the response", answer_then_read, {RequestBodyMode::Stream, 10},
         "POST / HTTP/1.1\r\nHost: a\r\ncontent-length: 5\r\n\r\n", "HTTP/1.1 200 OK", false,
         {"[DEBUG] deferred_body_delegated: request body delegated past service return conn=7",
          "[DEBUG] deferred_body_completed: deferred body completed after response-start conn=7"},
         "early"},
        {"streamed and dropped unread", answer_ok, {RequestBodyMode::Stream, 10},
         "POST / HTTP/1.1\r\nHost: a\r\ncontent-length: 5\r\n\r\n", "HTTP/1.1 200 OK", true,
         {"[DEBUG] incomplete_body_close: service returned with abandoned/failed body; connection will close conn=7"},
         "/"},
        {"streamed and held past the body-read time", answer_and_hold, {RequestBodyMode::Stream, 10},
         "POST / HTTP/1.1\r\nHost: a\r\ncontent-length: 5\r\n\r\n", "HTTP/1.1 200 OK", true,
         {"[WARN] body_read_timeout: deferred body read timeout conn=7",
          "[WARN] deferred_body_timeout: deferred body read timeout; closing connection conn=7",
          "[DEBUG] deferred_body_abandoned: deferred body abandoned/failed after response-start; connection will "
          "close conn=7"},
         "held"},
    };
    for (const auto& tc : cases) {
        auto service = std::make_shared<ScriptService>(tc.script, tc.policy);
        ConnectionSettings settings = test_settings();
        settings.max_request_body_bytes = 1024;
        // Cases that expect the body-read deadline wait for it; the others get
        // one long enough for the client thread to send on a loaded machine.
        const bool hits_deadline = std::any_of(tc.events.begin(), tc.events.end(), [](const std::string& e) {
            return e.find("timeout") != std::string::npos;
        });
        settings.body_read_timeout = Duration::from_millis(hits_deadline ? 250 : 30000);
        settings.graceful_shutdown_timeout = Duration::from_millis(20);
        std::string wire;
        std::string events;
        {
            Connection c(service, settings, open_limits());
            c.send(tc.request);
            const std::string first = c.read_head();
            if (tc.script == answer_then_read) c.send("hello");  // the body arrives after the response head
            if (!tc.closes) c.send("GET /next HTTP/1.1\r\nHost: a\r\nconnection: close\r\n\r\n");
            wire = first + c.read_all();
            c.finish();
            events = c.events_text();
        }
        const auto statuses = status_lines(wire);
        ASSERT_FALSE(statuses.empty()) << tc.name;
        EXPECT_EQ(statuses[0], tc.status) << tc.name;
        EXPECT_EQ(statuses.size(), tc.closes ? 1u : 2u) << tc.name << "\n" << wire;
        if (!tc.body.empty()) {
            EXPECT_NE(wire.find("\r\n\r\n" + tc.body), std::string::npos) << tc.name;
        }
        for (const auto& e : tc.events) EXPECT_NE(events.find(e), std::string::npos) << tc.name << "\n" << events;
    }
}

// A client that leaves while its handler runs: the request ends without a
// failure or time-out event, and nothing of its pipeline runs afterwards.
// A connection's registry keeps a request's record only while the request
// may need cancelling: a keep-alive connection waiting for its next head keeps
// none (a record holds its request's lifecycle block), whether the service
// answered at once (the static responder) or from a task of its own.
TEST_F(StaticDriver, IdleConnectionKeepsNoRequestRecord) {
    struct Case {
        std::string name;
        std::shared_ptr<http::Service> service;
        std::string target;
    } cases[] = {
        {"answered at once", responder(), "/file.txt"},
        {"answered by a task", std::make_shared<ScriptService>(answer_ok), "/task"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        Socket server(io), client(io);
        asio::local::connect_pair(server, client);
        timeval tv{10, 0};  // a hang guard for the blocking client reads
        ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const ConnectionSettings settings = test_settings();
        // Made in place: the record holds the registry, which does not move.
        auto shared = std::make_shared<const ConnectionShared>(
            std::make_shared<const ConnectionSettings>(settings), http::ConnectionMeta{}, c.service, BodyPolicy{},
            std::make_shared<const ServiceLimits>(
                ServiceLimits{concurrency::PermitPool(8), events::EventEmitter(nullptr), std::nullopt, std::nullopt}),
            ConnectionActivity::create(), std::uint64_t{1}, std::make_shared<const ResponsePolicy>(),
            ConversionOptions{});
        const RequestRegistry& registry = shared->registry;
        auto conn = make_http1_connection(std::move(server), http1_builder_from_settings(settings),
                                          std::make_shared<ConnectionService>(shared));
        auto guard = asio::make_work_guard(io);
        auto done = asio::co_spawn(asio::make_strand(io), conn->run(), asio::use_future);
        std::thread worker([&] { io.run(); });
        const std::string request = "GET " + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n";
        asio::write(client, asio::buffer(request));
        const std::string head = testing_io::recv_up_to(client.native_handle(), 12);
        EXPECT_EQ(head, "HTTP/1.1 200") << c.name;
        std::size_t records = registry.size();
        for (int i = 0; i < 2000 && records != 0; ++i) {
            std::this_thread::sleep_for(1ms);
            records = registry.size();
        }
        EXPECT_EQ(records, 0u) << c.name;
        client.close();
        done.wait();
        asio::post(io, [c = std::move(conn)]() mutable { c.reset(); });
        guard.reset();
        worker.join();
    }
}

TEST(ServiceStage, DroppedRequestEndsQuietly) {
    struct Case {
        std::string name;
        bool answers;
        BodyPolicy policy;
        std::string request;
    };
    const std::vector<Case> cases = {
        {"error after the drop", false, {}, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"streamed body unread, answer after the drop", true, {RequestBodyMode::Stream, 10},
         "POST /x HTTP/1.1\r\nHost: a\r\ncontent-length: 5\r\n\r\n"},
    };
    for (const auto& tc : cases) {
        auto service = std::make_shared<DroppedService>(tc.answers, tc.policy);
        ConnectionSettings settings = test_settings();
        settings.max_request_body_bytes = 1024;
        settings.handler_timeout = Duration::from_secs(1000);
        settings.body_read_timeout = Duration::from_millis(30);  // a deferred task would fire before the end
        std::shared_ptr<events::testing::RecordingSink> sink;
        {
            Connection c(service, settings, open_limits());
            sink = c.sink();
            c.send(tc.request);
            while (service->calls.load() == 0) std::this_thread::sleep_for(1ms);
            c.shut_send();
            EXPECT_EQ(c.read_all(), "") << tc.name;
            c.finish();
        }  // every task of the connection has ended here
        EXPECT_EQ(sink->lines(),
                  (std::vector<std::string>{
                      "[DEBUG] protocol_negotiated: application protocol selected conn=7 \"protocol\": \"http/1.1\"",
                      "[DEBUG] client_disconnect: connection error: connection closed before message completed conn=7",
                      "[DEBUG] request_lifecycle_peer_disconnect: request lifecycle peer disconnect conn=7"}))
            << tc.name;
        EXPECT_EQ(service->held->cancellation_reason(), http::CancellationReason::PeerDisconnected) << tc.name;
    }
}

TEST(ServiceStage, InterimResponsesAreWrittenWhileTheServiceRuns) {
    enum class Peer { Reads, NeverReads, StopsReading };
    struct Case {
        std::string name;
        Peer peer;
        std::string event;
    };
    const std::vector<Case> cases = {
        {"read before the answer", Peer::Reads, "[DEBUG] interim_sent: interim response sent conn=7 \"status\": 103"},
        {"stalled by a peer that never reads", Peer::NeverReads,
         "[WARN] write_stall_timeout: response write stall timeout conn=7"},
        {"refused by a peer that stopped reading", Peer::StopsReading,
         "[DEBUG] client_disconnect: connection error: Broken pipe (os error 32)"},
    };
    const std::string hint = "HTTP/1.1 103 Early Hints\r\nx-pad: " + std::string(kHintPad, 'h') + "\r\n\r\n";
    for (const auto& tc : cases) {
        auto service = std::make_shared<ScriptService>(hint_then_wait);
        ConnectionSettings settings = test_settings();
        settings.handler_timeout = Duration::from_secs(0);  // the service waits until the connection ends
        settings.response_write_timeout = Duration::from_millis(40);
        settings.graceful_shutdown_timeout = Duration::from_millis(20);
        Connection c(service, settings, open_limits(), tc.peer == Peer::NeverReads ? 1 : 0);
        if (tc.peer == Peer::StopsReading) c.shut_receive();
        c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
        if (tc.peer == Peer::Reads) {
            // The service holds its answer until the shutdown below.
            EXPECT_EQ(c.read_head(), hint) << tc.name;
            c.trigger_shutdown();
            EXPECT_EQ(status_lines(c.read_all()), std::vector<std::string>{"HTTP/1.1 200 OK"}) << tc.name;
        }
        c.finish();
        EXPECT_TRUE(c.has_event(tc.event)) << tc.name << "\n" << c.events_text();
        EXPECT_FALSE(c.has_event("connection_total_timeout")) << tc.name << "\n" << c.events_text();
    }
}

// ---------------------------------------------------------------------------

// One cancellation per request, whatever its body mode.
TEST(Driver, ShutdownCancelsTheRequestAndDrains) {
    const std::vector<std::pair<BodyPolicy, std::string>> cases = {
        {{}, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n"},
        {{RequestBodyMode::Buffer, 10}, "POST /x HTTP/1.1\r\nHost: a\r\ncontent-length: 2\r\n\r\nhi"},
    };
    for (const auto& [policy, request] : cases) {
        auto service = std::make_shared<ScriptService>(until_cancelled, policy);
        ConnectionSettings settings = test_settings();
        settings.max_request_body_bytes = 1024;
        Connection c(service, settings, open_limits());
        c.send(request);
        while (service->calls.load() == 0) std::this_thread::sleep_for(1ms);
        c.trigger_shutdown();
        const std::string wire = c.read_all();  // the answer, then the close
        c.finish();
        EXPECT_EQ(status_lines(wire), std::vector<std::string>{"HTTP/1.1 200 OK"});
        EXPECT_NE(wire.find("server shutdown"), std::string::npos);
        const auto lines = c.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "[DEBUG] request_lifecycle_runtime_cancel: request lifecycle cancelled: server shutdown "
                             "conn=7"),
                  1)
            << request << "\n" << c.events_text();
        EXPECT_FALSE(c.has_event("drain budget expired"));
    }
}

TEST(Driver, ShutdownBetweenRequestsClosesAtOnce) {
    auto service = std::make_shared<ScriptService>(answer_ok);
    Connection c(service, test_settings(), open_limits());
    c.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(status_lines(c.read_head()), std::vector<std::string>{"HTTP/1.1 200 OK"});
    c.read_n(2);  // "/x"
    c.trigger_shutdown();
    EXPECT_EQ(c.read_all(), "");
    c.finish();
    EXPECT_FALSE(c.has_event("drain budget expired"));
    EXPECT_FALSE(c.has_event("keep_alive_closed"));
}

// ---------------------------------------------------------------------------
// Where a connection dies

// Whether the connection's stream, the last of its state to go, was
// destroyed on the connection's strand.
struct TeardownProbe {
    std::mutex mutex;
    std::condition_variable changed;
    bool gone = false;
    bool on_strand = false;

    void record(bool strand) {
        std::lock_guard lock(mutex);
        gone = true;
        on_strand = strand;
        changed.notify_all();
    }
    void wait_gone(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return gone; });
    }
};

// Set on a thread that must stop right after it has queued work on the
// connection from outside: see HoldingExecutor.
thread_local bool hold_after_queueing = false;

// The connection's strand, except that a thread with hold_after_queueing
// set is held up right after it queued its work, until the connection's
// state is gone (or a short while has passed). That is the window in which
// the connection can end while the queueing thread still holds a reference
// to it: the waking thread must not be the one that lets go of it last.
template <class Inner>
class HoldingExecutor {
public:
    HoldingExecutor(Inner inner, std::shared_ptr<TeardownProbe> probe)
        : inner_(std::move(inner)), probe_(std::move(probe)) {}

    template <class F>
    void execute(F&& f) const {
        inner_.execute(std::forward<F>(f));
        if (hold_after_queueing) probe_->wait_gone(200ms);
    }
    template <class P>
        requires asio::can_query<const Inner&, const P&>::value
    decltype(auto) query(const P& p) const {
        return asio::query(inner_, p);
    }
    template <class P>
        requires asio::can_require<const Inner&, const P&>::value
    auto require(const P& p) const {
        using Required = std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>;
        return HoldingExecutor<Required>(asio::require(inner_, p), probe_);
    }
    bool operator==(const HoldingExecutor& other) const noexcept { return inner_ == other.inner_; }

private:
    Inner inner_;
    std::shared_ptr<TeardownProbe> probe_;
};

// The socket as the engine sees it, reporting where it is destroyed.
class ProbedIo final : public Http1Io {
public:
    ProbedIo(Socket socket, asio::strand<asio::io_context::executor_type> strand, std::shared_ptr<TeardownProbe> probe)
        : inner_(std::move(socket)), strand_(std::move(strand)), probe_(std::move(probe)) {}
    ~ProbedIo() override { probe_->record(strand_.running_in_this_thread()); }

    asio::any_io_executor get_executor() override { return inner_.get_executor(); }
    asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
        return inner_.read_some(buf);
    }
    void start_read(asio::mutable_buffer buf, ReadCompletion done) override { inner_.start_read(buf, std::move(done)); }
    asio::awaitable<std::pair<error_code, std::size_t>> write_all(const std::vector<asio::const_buffer>& bufs) override {
        return inner_.write_all(bufs);
    }
    void shutdown_send() override { inner_.shutdown_send(); }
    void cancel() override { inner_.cancel(); }
    void close() override { inner_.close(); }

private:
    StreamIo<Socket> inner_;
    asio::strand<asio::io_context::executor_type> strand_;
    std::shared_ptr<TeardownProbe> probe_;
};

// A shutdown from another thread wakes the connection; when the connection
// ends before that thread is done waking it, its state is still torn down
// on its own strand, whether it was idle or serving a request.
TEST(Driver, AConnectionDiesOnItsStrandWhateverThreadStopsIt) {
    struct Case {
        std::string name;
        asio::awaitable<http::ServiceResult> (*script)(http::ServiceRequest);
        bool request_in_flight;
    };
    const std::vector<Case> cases = {
        {"idle between requests", answer_ok, false},
        {"serving a request", until_cancelled, true},
    };
    constexpr int kRounds = 5;
    for (const auto& tc : cases) {
        for (int round = 0; round < kRounds; ++round) {
            asio::io_context io;
            auto probe = std::make_shared<TeardownProbe>();
            auto strand = asio::make_strand(io);
            auto service = std::make_shared<ScriptService>(tc.script);
            auto notice = std::make_shared<ShutdownNotice>();
            Socket server(io), client(io);
            asio::local::connect_pair(server, client);
            timeval tv{10, 0};  // a hang guard for the blocking client reads
            ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            auto done = asio::co_spawn(
                HoldingExecutor(strand, probe),
                driver::serve_io(std::make_unique<ProbedIo>(std::move(server), strand, probe), http::ConnectionMeta{},
                                 service, BodyPolicy{},
                                 driver::ConnectionConfig(std::make_shared<const ConnectionSettings>(test_settings())),
                                 std::make_shared<const ServiceLimits>(open_limits()), notice, 7),
                asio::use_future);
            std::thread worker([&] { io.run(); });

            asio::write(client, asio::buffer(std::string_view("GET /x HTTP/1.1\r\nHost: a\r\n\r\n")));
            if (tc.request_in_flight) {
                while (service->calls.load() == 0) std::this_thread::sleep_for(1ms);
            } else {
                std::string answer;
                while (answer.find("\r\n\r\n/x") == std::string::npos) {
                    const std::string more = testing_io::recv_up_to(client.native_handle(), 1);
                    if (more.empty()) break;
                    answer += more;
                }
                ASSERT_EQ(status_lines(answer), std::vector<std::string>{"HTTP/1.1 200 OK"}) << answer;
            }
            std::thread stopper([&] {
                hold_after_queueing = true;
                notice->trigger();
            });
            stopper.join();
            const std::string rest = testing_io::recv_up_to(client.native_handle());
            done.wait();
            worker.join();
            if (tc.request_in_flight) {
                EXPECT_NE(rest.find("server shutdown"), std::string::npos) << tc.name;
            }
            probe->wait_gone(0ms);
            EXPECT_TRUE(probe->gone) << tc.name;
            EXPECT_TRUE(probe->on_strand) << tc.name << ", round " << round;
        }
    }
}

TEST(Driver, ConnectionTimeouts) {
    struct Case {
        std::string name;
        Duration idle;
        Duration total;
        bool busy;  // a request is being served
        std::vector<std::string> events;
    };
    // The idle time-out runs from the connection's start until its first
    // request too, so "total while busy" gives the request half a second to
    // reach the service (a loaded machine may take tens of milliseconds);
    // the total time-out lies two idle periods beyond, so a busy connection
    // closed as idle would show even where the watch looks again only a
    // full idle period after it first found the connection busy.
    const std::vector<Case> cases = {
        {"idle", Duration::from_millis(20), Duration::from_secs(60), false,
         {"[DEBUG] keep_alive_idle_timeout: keep-alive idle timeout conn=7"}},
        {"total while busy", Duration::from_millis(500), Duration::from_millis(1500), true,
         {"[WARN] connection_total_timeout: connection total timeout conn=7",
          "[DEBUG] request_lifecycle_runtime_cancel: request lifecycle cancelled: connection timeout conn=7",
          "[DEBUG] client_disconnect: post-shutdown drain budget expired; closing connection conn=7"}},
    };
    for (const auto& tc : cases) {
        ConnectionSettings settings = test_settings();
        settings.keep_alive_idle_timeout = tc.idle;
        settings.connection_total_timeout = tc.total;
        settings.graceful_shutdown_timeout = Duration::from_millis(20);
        auto service = std::make_shared<ScriptService>(sleep_long);
        const ServiceLimits limits = open_limits();  // copies share the pools
        {
            Connection c(service, settings, limits);
            if (tc.busy) c.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
            EXPECT_EQ(c.read_all(), "") << tc.name;
            c.finish();
            for (const auto& e : tc.events) EXPECT_TRUE(c.has_event(e)) << tc.name << "\n" << c.events_text();
            if (tc.busy) {
                EXPECT_FALSE(c.has_event("keep_alive_idle_timeout")) << tc.name;
            }
        }
        // The dropped request gave its in-flight permit back.
        EXPECT_EQ(limits.in_flight->available(), 8u) << tc.name;
    }
}

asio::awaitable<http::ServiceResult> answer_after_500ms(http::ServiceRequest request) {
    asio::steady_timer t(co_await asio::this_coro::executor, 500ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return text_response(200, std::string(request.head.target.path()));
}

// Each time-out governs its own phase of a kept-alive connection: the header
// time-out only the reading of a head (the first from the connection's
// start, a later one from its first bytes), the write time-out only a
// pending response write. A connection that waits between requests, or
// whose service takes its time and writes nothing, is the idle time-out's,
// however much shorter the other two are.
TEST(Driver, AKeptAliveConnectionIsEndedOnlyByTheIdleTimeout) {
    using Script = ScriptService::Script;
    struct Case {
        std::string name;
        Duration header;
        Duration write;
        Duration idle;
        Script script;
        std::vector<std::chrono::milliseconds> pauses;  // before each request
    };
    const auto ms = [](std::uint64_t n) { return Duration::from_millis(n); };
    const std::vector<Case> cases = {
        {"header: idle after a slow answer", ms(300), ms(30000), ms(1000), answer_after_500ms, {0ms}},
        {"header: a request after it passed", ms(300), ms(30000), ms(1500), answer_ok, {0ms, 700ms}},
        {"write: idle from the start", ms(10000), ms(30), ms(500), answer_ok, {}},
        {"write: idle after an answer", ms(10000), ms(30), ms(500), answer_ok, {0ms}},
        {"write: a service that writes nothing for a while", ms(10000), ms(30), ms(500), answer_after_500ms, {0ms}},
    };
    for (const auto& tc : cases) {
        ConnectionSettings settings = test_settings();
        settings.header_read_timeout = tc.header;
        settings.response_write_timeout = tc.write;
        settings.keep_alive_idle_timeout = tc.idle;
        Connection c(std::make_shared<ScriptService>(tc.script), settings, open_limits());
        for (const auto pause : tc.pauses) {
            std::this_thread::sleep_for(pause);
            EXPECT_TRUE(c.try_send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n")) << tc.name << ": closed before the request";
            const std::string answer = c.read_response();
            EXPECT_EQ(status_lines(answer), std::vector<std::string>{"HTTP/1.1 200 OK"}) << tc.name;
            EXPECT_TRUE(answer.ends_with("\r\n\r\n/x")) << tc.name << "\n" << answer;
        }
        EXPECT_EQ(c.read_all(), "") << tc.name;
        c.finish();
        EXPECT_TRUE(c.has_event("[DEBUG] keep_alive_idle_timeout: keep-alive idle timeout conn=7"))
            << tc.name << "\n" << c.events_text();
        EXPECT_FALSE(c.has_event("header_timeout")) << tc.name << "\n" << c.events_text();
        EXPECT_FALSE(c.has_event("write_stall_timeout")) << tc.name << "\n" << c.events_text();
    }
}

TEST(Driver, CloseEventsClassifyTheEnd) {
    struct Case {
        std::string bytes;
        bool header_timeout;
        std::string event;
    };
    const std::vector<Case> cases = {
        {"", true, "[WARN] header_timeout: header read timeout conn=7"},
        {"GET /x HTTP/1.1\r\nHost: a\r\nconnection: close\r\n\r\n", false,
         "[DEBUG] keep_alive_closed: connection closed conn=7"},
        {"BAD\x01 / HTTP/1.1\r\n\r\n", false, "[DEBUG] parser_rejection: parser rejection: "},
        {"GET /x HTTP/1.1\r\nHost: a\r\ncontent-length: 9\r\n\r\nabc", false,
         "[DEBUG] client_disconnect: connection error: "},
    };
    for (const auto& tc : cases) {
        ConnectionSettings settings = test_settings();
        if (tc.header_timeout) settings.header_read_timeout = Duration::from_millis(20);
        settings.max_request_body_bytes = 100;
        auto service = std::make_shared<ScriptService>(echo_body, BodyPolicy{RequestBodyMode::Buffer, 100});
        Connection c(service, settings, open_limits());
        if (!tc.bytes.empty()) c.send(tc.bytes);
        if (tc.bytes.find("abc") != std::string::npos) c.shut_send();  // gone in the middle of a body
        c.read_all();
        c.finish();
        EXPECT_TRUE(c.has_event(tc.event)) << tc.event << "\n" << c.events_text();
    }
}

// A sink that writes no debug events is not handed a connection's own: they
// are not made for it (each is stamped with a formatted time).
TEST(Driver, AQuietSinkIsNotHandedTheConnectionsDebugEvents) {
    for (const bool enabled : {true, false}) {
        auto service = std::make_shared<ScriptService>(echo_body, BodyPolicy{RequestBodyMode::Buffer, 100});
        Connection c(service, test_settings(), open_limits(), 0, enabled);
        c.send("GET /x HTTP/1.1\r\nHost: a\r\nconnection: close\r\n\r\n");
        c.read_all();
        c.finish();
        EXPECT_EQ(c.has_event("[DEBUG] protocol_negotiated: application protocol selected conn=7"), enabled)
            << c.events_text();
        EXPECT_EQ(c.has_event("[DEBUG] keep_alive_closed: connection closed conn=7"), enabled) << c.events_text();
    }
}

TEST(Driver, EngineSettingsAndDrainBudget) {
    ConnectionSettings s = test_settings();
    for (auto [configured, engine] : {std::pair<std::uint64_t, std::size_t>{8192, 8192}, {100000, 100000}, {100, 8192}}) {
        s.max_buf_size = configured;
        EXPECT_EQ(http1_builder_from_settings(s).max_buf_size, engine);
    }
    const Http1Settings h = http1_builder_from_settings(s);
    EXPECT_EQ(h.header_read_timeout, Duration::from_secs(10));
    EXPECT_EQ(h.max_headers, 100u);
    EXPECT_TRUE(h.keep_alive && h.upgrades);
    EXPECT_FALSE(h.half_close || h.date_header);
    for (auto [grace, budget] : {std::pair{Duration::from_secs(2), Duration::from_secs(2)},
                                 {Duration{5, 500'000'000}, Duration::from_secs(5)},
                                 {Duration::from_secs(30), Duration::from_secs(5)}}) {
        s.graceful_shutdown_timeout = grace;
        EXPECT_EQ(drain_budget(s), budget);
    }
}

TEST(Driver, InvalidConfigurationRefusesTheConnection) {
    auto sink = std::make_shared<events::testing::RecordingSink>();
    ServiceLimits limits = open_limits();
    limits.emitter = events::EventEmitter(sink);
    asio::io_context io;
    Socket server(io), client(io);
    asio::local::connect_pair(server, client);
    auto service = std::make_shared<ScriptService>(answer_ok);
    asio::co_spawn(io,
                   driver::serve_connection(std::move(server), http::ConnectionMeta{}, service,
                                            driver::ConnectionConfig(Err{std::string("configuration error: bad")}),
                                            std::make_shared<const ServiceLimits>(limits), nullptr, 3),
                   asio::detached);
    io.run();
    char byte;
    EXPECT_EQ(::recv(client.native_handle(), &byte, 1, 0), 0);  // closed, nothing written
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"[ERROR] connection_rejected: caller-owned connection rejected "
                                                      "invalid RuntimeConfig: configuration error: bad conn=3"});
    EXPECT_EQ(service->calls.load(), 0);
}

// ---------------------------------------------------------------------------

TEST(Tunnel, UpgradeRoundTrip) {
    auto service = std::make_shared<ScriptService>(accept_tunnel);
    ServiceLimits limits = open_limits();
    limits.tunnels = concurrency::PermitPool(1);
    Connection c(service, test_settings(), std::move(limits));
    c.send("GET /chat HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: echo\r\n\r\nhello ");
    const std::string head = c.read_head();
    EXPECT_EQ(status_lines(head), std::vector<std::string>{"HTTP/1.1 101 Switching Protocols"});
    EXPECT_EQ(c.read_n(6), "HELLO ");
    c.send("tunnel");
    EXPECT_EQ(c.read_n(6), "TUNNEL");
    c.shut_send();
    EXPECT_EQ(c.read_all(), "");
    c.finish();
    EXPECT_TRUE(c.has_event("[INFO] tunnel_accepted: tunnel accepted: http1-upgrade conn=7")) << c.events_text();
    EXPECT_TRUE(c.has_event("[DEBUG] tunnel_closed: tunnel closed: http1-upgrade conn=7")) << c.events_text();
    EXPECT_TRUE(c.has_event("[DEBUG] keep_alive_closed: connection closed conn=7")) << c.events_text();
    EXPECT_EQ(c.limits().tunnels->available(), 1u);
}

TEST(Tunnel, ShutdownOrTotalDeadlineEndsAnOpenTunnel) {
    for (const bool shutdown : {true, false}) {
        auto service = std::make_shared<ScriptService>(accept_tunnel);
        ConnectionSettings settings = test_settings();
        settings.graceful_shutdown_timeout = Duration::from_millis(20);
        if (!shutdown) settings.connection_total_timeout = Duration::from_millis(60);
        const ServiceLimits limits = open_limits();
        {
            Connection c(service, settings, limits);
            c.send("CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n");
            EXPECT_EQ(status_lines(c.read_head()), std::vector<std::string>{"HTTP/1.1 200 OK"});
            c.send("x");
            EXPECT_EQ(c.read_n(1), "X");
            if (shutdown) {
                c.trigger_shutdown();
                EXPECT_EQ(c.read_all(), "");  // the aborted handler released the stream
            }
            c.finish();
            // The handler ended with its tunnel task: nothing holds the stream.
            EXPECT_EQ(UpperEcho::live.load(), 0) << (shutdown ? "shutdown" : "total deadline");
            EXPECT_TRUE(c.has_event("[INFO] tunnel_accepted: tunnel accepted: connect conn=7")) << c.events_text();
            if (shutdown) {
                EXPECT_TRUE(c.has_event("request lifecycle cancelled: server shutdown")) << c.events_text();
                EXPECT_TRUE(c.has_event("[DEBUG] tunnel_closed: tunnel closed: connect conn=7")) << c.events_text();
            } else {
                // Aborted without tunnel_closed; its handler, the request's
                // last holder, ended with it, so no cancellation is left to report.
                EXPECT_FALSE(c.has_event("tunnel_closed")) << c.events_text();
            }
        }
        EXPECT_EQ(limits.tunnels->available(), 8u);
    }
}

TEST(Tunnel, NoFreeTunnelPermitRefusesTheUpgrade) {
    auto service = std::make_shared<ScriptService>(accept_tunnel);
    ServiceLimits limits = open_limits();
    limits.tunnels = concurrency::PermitPool(0);
    Connection c(service, test_settings(), std::move(limits));
    c.send("GET /chat HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: echo\r\n\r\n");
    EXPECT_EQ(status_lines(c.read_head()), std::vector<std::string>{"HTTP/1.1 503 Service Unavailable"});
    c.shut_send();
    c.read_all();
    c.finish();
    EXPECT_TRUE(c.has_event("[WARN] tunnel_rejected: tunnel saturated: active tunnel limit conn=7")) << c.events_text();
    EXPECT_FALSE(c.has_event("tunnel_accepted"));
}

}  // namespace
}  // namespace tarnwick::connection
