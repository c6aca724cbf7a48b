// The HTTP/1 protocol engine of a connection: reads request heads with a
// Beast tokeniser, hands each request to the connection's service, streams
// request bodies to whoever pulls them (from any thread), writes interim
// responses as the service sends them, the final head and the body frames,
// keeps the connection alive
// between requests and hands the byte stream over after a switching response.
//
// The engine runs on one strand (or a single-threaded context): `run` and
// `graceful_shutdown` are called there, and every sub-task it starts lives on
// the same executor. Only the request body handle and the upgrade handle are
// used from other threads.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "base/duration.hpp"
#include "base/result.hpp"
#include "base/shared_bytes.hpp"
#include "connection/body_adapters.hpp"
#include "connection/socket_read.hpp"
#include "http/chunk_producer.hpp"
#include "http/header_block.hpp"
#include "http/http_version.hpp"
#include "http/interim.hpp"
#include "http/request_body.hpp"
#include "concurrency/deadline.hpp"
#include "concurrency/start_guard.hpp"

namespace tarnwick::connection {

namespace asio = boost::asio;
using boost::system::error_code;

// ---------------------------------------------------------------------------
// Settings

inline constexpr std::size_t kMinReadBufferSize = 8192;
// The room of a connection's read while it waits for bytes: it lands apart
// from the read buffer, so that an idle connection holds none. Enough for a
// small request's head in one read; the size itself was not measured.
inline constexpr std::size_t kReadLandingSize = 128;

struct Http1Settings {
    // From connection start for the first request, from the first byte of each
    // later head. Absent: no limit (the driver's idle time-out still applies).
    std::optional<Duration> header_read_timeout;
    // Read buffer ceiling; the engine never uses less than 8192 bytes.
    std::size_t max_buf_size = 400 * 1024;
    // Most fields in one request head.
    std::size_t max_headers = 100;
    bool keep_alive = true;
    // Keep serving after the peer shut its sending side down. Off: an end of
    // input while a request is served ends the connection at once.
    bool half_close = false;
    // Add a date field to heads that have none (off: the write-out sets it).
    bool date_header = false;
    // Hand the stream over after a 101 to an upgrade or a 2xx to CONNECT.
    bool upgrades = true;

    std::size_t read_buffer_ceiling() const noexcept {
        return max_buf_size < kMinReadBufferSize ? kMinReadBufferSize : max_buf_size;
    }
};

// ---------------------------------------------------------------------------
// Errors: how a connection ended when it did not end cleanly.

struct Http1Error {
    enum class Kind : std::uint8_t {
        Parse,          // a malformed or refused request head; text says why
        HeaderTimeout,  // the head did not arrive within the header-read time-out
        Io,             // a read or write failed; code holds the system error
        Incomplete,     // the peer went away in the middle of an exchange
        Body,           // the request body could not be framed (chunk syntax)
        ResponseBody,   // a response body failed while it was written; text says why
    };

    Kind kind = Kind::Io;
    std::string text;  // fixed text for Parse and Body, the failure for ResponseBody
    error_code code;   // Io

    static Http1Error parse(std::string t) { return {Kind::Parse, std::move(t), {}}; }
    static Http1Error header_timeout() { return {Kind::HeaderTimeout, {}, {}}; }
    static Http1Error io(error_code ec) { return {Kind::Io, {}, ec}; }
    static Http1Error incomplete() { return {Kind::Incomplete, {}, {}}; }
    static Http1Error body(std::string t) { return {Kind::Body, std::move(t), {}}; }
    static Http1Error response_body(std::string t) { return {Kind::ResponseBody, std::move(t), {}}; }

    bool is_timeout() const noexcept;
    bool is_parse() const noexcept { return kind == Kind::Parse; }
    // Parse: its text; HeaderTimeout: "read header from client timeout";
    // Io: "{strerror} (os error {N})" for system errors, else the error's
    // message; Incomplete: "connection closed before message completed";
    // Body: "invalid request body: {}"; ResponseBody: "error writing a body to
    // connection: {}".
    std::string display() const;
};

using Http1Outcome = Result<void, Http1Error>;

// ---------------------------------------------------------------------------
// The byte stream, erased to one interface so the engine is compiled once.

// Where the completions of callback reads go (the engine), and the executor
// they run on.
class ReadTarget {
public:
    virtual ~ReadTarget() = default;
    virtual void read_done(error_code ec, std::size_t n) = 0;
    virtual asio::any_io_executor read_executor() const = 0;
};

// The completion handler of a callback read; it keeps its target alive
// until it has run.
struct ReadCompletion {
    std::shared_ptr<ReadTarget> target;

    using executor_type = asio::any_io_executor;
    executor_type get_executor() const noexcept { return target->read_executor(); }
    void operator()(error_code ec, std::size_t n) const { target->read_done(ec, n); }
};

class Http1Io {
public:
    virtual ~Http1Io() = default;
    virtual asio::any_io_executor get_executor() = 0;
    virtual asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) = 0;
    // The same as a callback, so that a reader waiting for bytes keeps no
    // coroutine frame. A wrapper must forward it, and hears of the bytes it
    // delivered through note_read.
    virtual void start_read(asio::mutable_buffer buf, ReadCompletion done) = 0;
    // Bytes that start_read delivered, reported by its reader.
    virtual void note_read(std::size_t n) { (void)n; }
    // One read of what the transport holds now, without waiting (its bytes
    // are reported through note_read too): would_block when it holds
    // nothing, or when only its stream's own reads can tell.
    virtual std::pair<error_code, std::size_t> read_now(asio::mutable_buffer buf) {
        (void)buf;
        return {asio::error::would_block, 0};
    }
    // Writes every byte of every buffer.
    virtual asio::awaitable<std::pair<error_code, std::size_t>> write_all(
        const std::vector<asio::const_buffer>& bufs) = 0;
    // The same, calling `progress` with the bytes of every write on the way
    // that moved any, so that a slow but steady reader is seen to progress.
    virtual asio::awaitable<std::pair<error_code, std::size_t>> write_all_reporting(
        const std::vector<asio::const_buffer>& bufs, const std::function<void(std::size_t)>& progress) {
        auto result = co_await write_all(bufs);
        if (result.second > 0) progress(result.second);
        co_return result;
    }
    // Writes what the transport takes at once, without waiting: the bytes
    // written, maybe fewer than given. would_block when it takes nothing now,
    // or cannot write this way (anything but a plain socket).
    virtual std::pair<error_code, std::size_t> write_now(const std::vector<asio::const_buffer>& bufs) {
        return {asio::error::would_block, 0};
    }
    // Ends the sending side (FIN); errors are ignored.
    virtual void shutdown_send() = 0;
    // Whether the engine waits for bytes with a small read of its own, so
    // that a connection waiting for bytes holds no read buffer (plain
    // sockets); a wrapper must forward it, or its connection keeps a read
    // buffer while idle.
    virtual bool can_wait_readable() const { return false; }
    // Whether send_file works on this transport (plain sockets).
    virtual bool can_send_file() const { return false; }
    // Sends up to `length` bytes of the file from `offset` by the kernel,
    // waiting while the socket is full: the count sent, 0 at the file's end.
    virtual asio::awaitable<std::pair<error_code, std::size_t>> send_file(int fd, std::uint64_t offset,
                                                                         std::size_t length) {
        (void)fd, (void)offset, (void)length;
        co_return std::pair{error_code(asio::error::operation_not_supported), std::size_t{0}};
    }
    // Cancels a pending read or write.
    virtual void cancel() = 0;
    // Closes the transport; later operations fail.
    virtual void close() = 0;
    // Whether the transport ends with a closing message of its own (TLS
    // close_notify) instead of a bare FIN. A wrapper around another Http1Io
    // must forward this and close_gracefully, or TLS ends without it.
    virtual bool sends_close_message() const { return false; }
    // Sends that message and waits at most `budget` for the peer's answer.
    // Called once reading has stopped.
    virtual asio::awaitable<void> close_gracefully(std::chrono::milliseconds budget) { co_return; }
};

namespace detail {
template <class S>
auto& lowest_socket(S& s) {
    return s.lowest_layer();
}
// One sendfile call on a non-blocking socket that raises no SIGPIPE when the
// peer has gone (sendfile has no MSG_NOSIGNAL); -1 with errno on failure.
ssize_t send_file_quietly(int socket, int fd, std::uint64_t offset, std::size_t length);
// One non-blocking sendmsg of the buffers (as many as one call takes),
// raising no SIGPIPE: the bytes written, would_block when none could be.
std::pair<error_code, std::size_t> send_now(int socket, const std::vector<asio::const_buffer>& bufs);
// One non-blocking recv into the buffer: the bytes read, eof when the peer
// has ended, would_block when there are none.
std::pair<error_code, std::size_t> recv_now(int socket, asio::mutable_buffer buf);
}  // namespace detail

// Owns any Asio stream (tcp socket, local socket, ssl::stream, PrefixedStream).
template <class Stream>
class StreamIo final : public Http1Io {
public:
    explicit StreamIo(Stream stream) : stream_(std::move(stream)) {}
    Stream& stream() noexcept { return stream_; }

    asio::any_io_executor get_executor() override { return stream_.get_executor(); }
    asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
        auto [ec, n] = co_await stream_.async_read_some(buf, concurrency::awaitable_tuple_guarded);
        co_return std::pair{ec, n};
    }
    asio::awaitable<std::pair<error_code, std::size_t>> write_all(
        const std::vector<asio::const_buffer>& bufs) override {
        auto [ec, n] = co_await asio::async_write(stream_, bufs, concurrency::awaitable_tuple_guarded);
        co_return std::pair{ec, n};
    }
    asio::awaitable<std::pair<error_code, std::size_t>> write_all_reporting(
        const std::vector<asio::const_buffer>& bufs, const std::function<void(std::size_t)>& progress) override {
        std::size_t reported = 0;
        // Asked before every write with the bytes written so far.
        auto each_write = [&](const error_code& ec, std::size_t written) -> std::size_t {
            if (written > reported) {
                progress(written - reported);
                reported = written;
            }
            return asio::transfer_all()(ec, written);
        };
        auto [ec, n] = co_await asio::async_write(stream_, bufs, each_write, concurrency::awaitable_tuple_guarded);
        if (n > reported) progress(n - reported);
        co_return std::pair{ec, n};
    }
    std::pair<error_code, std::size_t> write_now(const std::vector<asio::const_buffer>& bufs) override {
        if constexpr (kCanWait) {
            return detail::send_now(detail::lowest_socket(stream_).native_handle(), bufs);
        } else {
            return Http1Io::write_now(bufs);
        }
    }
    void start_read(asio::mutable_buffer buf, ReadCompletion done) override {
        if constexpr (kTcp) {
            reads_.start(stream_, buf, std::move(done.target));
        } else {
            stream_.async_read_some(buf, std::move(done));
        }
    }
    std::pair<error_code, std::size_t> read_now(asio::mutable_buffer buf) override {
        if constexpr (kCanWait) {
            return detail::recv_now(stream_.native_handle(), buf);
        } else {
            return Http1Io::read_now(buf);
        }
    }
    bool can_wait_readable() const override { return kCanWait; }
    bool can_send_file() const override { return kCanWait; }
    asio::awaitable<std::pair<error_code, std::size_t>> send_file(int fd, std::uint64_t offset,
                                                                 std::size_t length) override {
        if constexpr (kCanWait) {
            for (;;) {
                const ssize_t n = detail::send_file_quietly(stream_.native_handle(), fd, offset, length);
                if (n >= 0) co_return std::pair{error_code(), static_cast<std::size_t>(n)};
                const int err = errno;
                if (err == EINTR) continue;
                if (err != EAGAIN && err != EWOULDBLOCK)
                    co_return std::pair{error_code(err, boost::system::system_category()), std::size_t{0}};
                auto [ec] =
                    co_await stream_.async_wait(asio::socket_base::wait_write, concurrency::awaitable_tuple_guarded);
                if (ec) co_return std::pair{ec, std::size_t{0}};
            }
        } else {
            co_return co_await Http1Io::send_file(fd, offset, length);
        }
    }
    void shutdown_send() override {
        error_code ignored;
        detail::lowest_socket(stream_).shutdown(asio::socket_base::shutdown_send, ignored);
    }
    void cancel() override {
        error_code ignored;
        detail::lowest_socket(stream_).cancel(ignored);
    }
    void close() override {
        error_code ignored;
        detail::lowest_socket(stream_).close(ignored);
    }
    bool sends_close_message() const override { return kHasCloseMessage; }
    asio::awaitable<void> close_gracefully(std::chrono::milliseconds budget) override {
        if constexpr (kHasCloseMessage) {
            // One start-guarded wait that the budget cancels: a close made as
            // memory runs out ends its connection, never the process.
            const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            concurrency::DeadlineScope scope(stream_.get_executor(), std::chrono::steady_clock::now() + budget,
                                             state.slot());
            (void)co_await stream_.async_shutdown(scope.tuple_guarded());
            scope.finish();
        }
    }

private:
    static constexpr bool kHasCloseMessage =
        requires(Stream& s) { s.async_shutdown(concurrency::awaitable_tuple_guarded); };
    // Plain sockets only: TLS and put-back bytes need their stream's own
    // reads and writes.
    static constexpr bool kCanWait =
        requires(Stream& s) { s.async_wait(asio::socket_base::wait_read, concurrency::awaitable_tuple_guarded); };
    // A TCP socket's reads tell its poller when they drained it (see SocketRead).
    static constexpr bool kTcp = std::is_same_v<Stream, asio::ip::tcp::socket>;
    struct NoReads {};
    Stream stream_;
    [[no_unique_address]] std::conditional_t<kTcp, SocketRead, NoReads> reads_;
};

// ---------------------------------------------------------------------------
// Upgrade hand-over

// The connection after a switching response: reads return the bytes the
// engine had already received past the request head first, then the
// transport's further bytes.
class TunnelIo {
public:
    TunnelIo(std::unique_ptr<Http1Io> io, SharedBytes prefix) : io_(std::move(io)), prefix_(std::move(prefix)) {}

    asio::any_io_executor get_executor() { return io_->get_executor(); }
    asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf);
    asio::awaitable<std::pair<error_code, std::size_t>> write_all(const std::vector<asio::const_buffer>& bufs) {
        return io_->write_all(bufs);
    }
    void shutdown_send() { io_->shutdown_send(); }
    void close() { io_->close(); }
    std::size_t prefix_size() const noexcept { return prefix_.size(); }

private:
    std::unique_ptr<Http1Io> io_;
    SharedBytes prefix_;
};

enum class UpgradeError : std::uint8_t {
    NotSwitched,     // the response did not switch protocols
    ConnectionLost,  // the connection ended before the switching head was written
};
// "response did not switch protocols", "connection closed before upgrade".
std::string_view display(UpgradeError e) noexcept;

// One-shot: the engine fulfils it once the switching head is flushed, or
// fails it. Copies share the same slot; waiting works from any executor.
class UpgradeHandle {
public:
    UpgradeHandle();
    using Outcome = Result<std::unique_ptr<TunnelIo>, UpgradeError>;

    // Completes once the engine decided (at once when it already has).
    // Cancellable; the outcome can be taken once.
    asio::awaitable<Outcome> wait() const;
    bool is_decided() const;

    // Engine side.
    void fulfil(std::unique_ptr<TunnelIo> io) const;
    void fail(UpgradeError e) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// Request hand-over

enum class BodyFraming : std::uint8_t { None, ContentLength, Chunked };

struct RequestBodyFrame {
    enum class Kind : std::uint8_t {
        Pending,   // nothing yet: the waker is called when something arrives
        Data,      // data holds the next bytes as received (never empty)
        Trailers,  // trailers holds the fields after a chunked body (at most once)
        End,       // the body is complete
        Failed,    // error holds the failure text, error_kind its body error kind
    };
    Kind kind = Kind::Pending;
    SharedBytes data;
    std::vector<http::HeaderField> trailers;
    std::string error;
    http::BodyReadError::Kind error_kind = http::BodyReadError::Kind::TransportError;
};

// The request body as the engine receives it. Thread-safe; handles share one
// state. The first pull of a body whose request expects "100-continue" asks
// the engine to send "100 Continue" (unless the final head is already out or
// the service sent its own 100).
// When the last handle is released before the body was read to its end, the
// connection does not stay open for another request.
class RequestBody {
public:
    RequestBody() = default;  // no body: End at once

    // Data frames, then at most one trailer frame, then End; or Failed.
    RequestBodyFrame poll_frame(const http::Waker& waker) const;
    // The same as an awaitable on the caller's executor. Cancellable.
    asio::awaitable<RequestBodyFrame> next_frame() const;
    // Completes once poll_frame would answer something other than Pending;
    // takes nothing, so it can be cancelled at no loss. Counts as a pull.
    asio::awaitable<void> wait_ready() const;

    bool has_body() const noexcept { return state_ != nullptr; }
    // Bytes handed out so far.
    std::uint64_t bytes_pulled() const;

    struct State;
    explicit RequestBody(std::shared_ptr<State> s) : state_(std::move(s)) {}
    const std::shared_ptr<State>& state() const noexcept { return state_; }

private:
    std::shared_ptr<State> state_;
};

struct Http1Request {
    std::string method;   // as received
    std::string target;   // as received
    http::HttpVersion version = http::HttpVersion::Http11;  // 1.0 or 1.1
    // Every field of the head in order, names as received, values trimmed of
    // surrounding whitespace; not yet checked against the header-block rules.
    std::vector<http::HeaderField> fields;
    // Set by the engine, whose tokeniser refused every head with a name that
    // is not a token, a value with a control byte (HTAB aside), or a target
    // with a control byte or a space: of those rules, only a name's length
    // is left to check.
    bool head_tokenised = false;

    BodyFraming framing = BodyFraming::None;
    std::optional<std::uint64_t> content_length;  // ContentLength framing
    bool expect_continue = false;                 // HTTP/1.1 with Expect: 100-continue
    bool upgrade_requested = false;               // Connection: upgrade with Upgrade, or CONNECT
    bool keep_alive = true;                       // the head's own keep-alive wish

    RequestBody body;                      // no body when framing is None
    std::optional<UpgradeHandle> upgrade;  // present when upgrade_requested and upgrades are on
    // The request's interim sender, set by the engine for the service's call
    // (an at-once answer gets none): what it queues is written while the
    // service runs; it is closed when the final head goes out.
    std::optional<http::InterimSender> interim;

    // Every value of that name (ASCII case-insensitive), in order.
    std::vector<SharedBytes> values(std::string_view name) const;
    // As views: a method of another length is told apart by its size alone.
    bool is_head() const noexcept { return std::string_view(method) == "HEAD"; }
    bool is_connect() const noexcept { return std::string_view(method) == "CONNECT"; }
};

// ---------------------------------------------------------------------------
// Response hand-over

struct Http1Response {
    std::uint16_t status = 200;
    http::HeaderBlock headers;  // written as given, in order
    // Null: no body. The engine frames it: content-length when the headers
    // carry one (or the body's exact size is known), chunked for HTTP/1.1
    // otherwise (trailers only there), end by close for HTTP/1.0. The engine
    // lets go of it once the response's last byte is written (or with the
    // exchange, when that ends first), so its release marks the write's end.
    std::unique_ptr<ResponseBodyStream> body;
    // Close the connection after this response.
    bool close = false;
};

// The per-request service. `call` runs on the engine's executor; the engine
// cancels it (terminal) when the connection ends first.
class Http1Service {
public:
    virtual ~Http1Service() = default;
    virtual asio::awaitable<Http1Response> call(Http1Request request) = 0;
    // The response, when the service answers without waiting: it then takes
    // the request, and the engine starts no task for it. Nothing: the
    // request is untouched and goes to call. `ex` is the engine's executor.
    // The request has no interim sender here: the answer is the final one.
    virtual std::optional<Http1Response> answer_now(Http1Request& request, const asio::any_io_executor& ex) {
        return std::nullopt;
    }
    // Whether answer_now answers every request that has no body (the
    // engine then serves such a request without a frame of its own).
    virtual bool answers_at_once() const { return false; }
    // The answer sent in place of one made at once whose body found no
    // stream free when it was to go out (ResponseBodyStream::take_stream_back);
    // it keeps the answer's close. Here a bare 503.
    virtual Http1Response stream_refused(const Http1Response& answer);
    // The answer to a head the engine refused (400, 431, 501, 505), sent
    // before it closes; nothing: a bare head with content-length 0.
    virtual std::optional<Http1Response> refusal(std::uint16_t status) const { return std::nullopt; }
    // Bracket each write of interim responses, on the engine's executor, so
    // that the service side can count it as response bytes being written.
    virtual void interim_write_started() {}
    virtual void interim_write_ended() {}
    // One interim response is on the wire.
    virtual void interim_written(std::uint16_t /*status*/) {}
    // An exchange ended and the connection goes on: nothing of it is held
    // any more, so what the service kept to reach its request can go.
    virtual void exchange_ended() {}
};

// ---------------------------------------------------------------------------
// The connection

class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
public:
    Http1Connection(std::unique_ptr<Http1Io> io, Http1Settings settings, std::shared_ptr<Http1Service> service);
    ~Http1Connection();
    Http1Connection(const Http1Connection&) = delete;
    Http1Connection& operator=(const Http1Connection&) = delete;

    // Serves requests until the connection ends. Success: the peer closed
    // between requests, keep-alive ended after a response, a graceful
    // shutdown finished, or the stream was handed to a tunnel. Cancelling it
    // (terminal) drops the connection where it stands. Call once.
    asio::awaitable<Http1Outcome> run();
    // The same, with the end written into `outcome` (empty until then; it
    // must outlive the run) instead of returned: the run's frame, which an
    // idle connection keeps, then has no room for a result.
    asio::awaitable<void> run(std::optional<Http1Outcome>& outcome);

    // Reads no further request: closes at once when no exchange is in
    // progress, otherwise after the exchange in progress. Same executor.
    void graceful_shutdown();
    // Drops the connection where it stands: its run ends as a cancelled one
    // does, without waiting for anything. Same executor.
    void abort();
    // Whether the stream went to a tunnel.
    bool upgraded() const noexcept;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

template <class Stream>
std::shared_ptr<Http1Connection> make_http1_connection(Stream stream, Http1Settings settings,
                                                       std::shared_ptr<Http1Service> service) {
    return std::make_shared<Http1Connection>(std::make_unique<StreamIo<Stream>>(std::move(stream)),
                                             std::move(settings), std::move(service));
}

// One connection from start to end.
template <class Stream>
asio::awaitable<Http1Outcome> serve_http1(Stream stream, Http1Settings settings,
                                          std::shared_ptr<Http1Service> service) {
    auto conn = make_http1_connection(std::move(stream), std::move(settings), std::move(service));
    co_return co_await conn->run();
}

}  // namespace tarnwick::connection
