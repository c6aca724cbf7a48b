#include "connection/http1_engine.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <cstring>
#include <deque>
#include <list>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/ascii.hpp"
#include "base/io_error.hpp"
#include "concurrency/latch.hpp"
#include "connection/http1_parser.hpp"
#include "connection/response_writer.hpp"
#include "http/http_date.hpp"

namespace tarnwick::connection {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Errors

bool Http1Error::is_timeout() const noexcept {
    if (kind == Kind::HeaderTimeout) return true;
    return kind == Kind::Io && (code == asio::error::timed_out || code == boost::system::errc::timed_out);
}

std::string Http1Error::display() const {
    switch (kind) {
        case Kind::Parse: return text;
        case Kind::HeaderTimeout: return "read header from client timeout";
        case Kind::Io:
            if (code.category() == boost::system::system_category() ||
                code.category() == boost::system::generic_category())
                return os_error_text(code.value());
            return code.message();
        case Kind::Incomplete: return "connection closed before message completed";
        case Kind::Body: return "invalid request body: " + text;
        case Kind::ResponseBody: return "error writing a body to connection: " + text;
    }
    return text;
}

// ---------------------------------------------------------------------------
// Kernel file sends

namespace detail {

ssize_t send_file_quietly(int socket, int fd, std::uint64_t offset, std::size_t length) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EINVAL;
        return -1;
    }
    off_t off = static_cast<off_t>(offset);
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
        return ::sendfile(socket, fd, &off, length);
    // SIGPIPE is held back on this thread for the call, and one that the call
    // raised is taken back before the mask returns.
    sigset_t pipe_only;
    sigset_t before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = ::sendfile(socket, fd, &off, length);
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        const timespec none{0, 0};
        ::sigtimedwait(&pipe_only, nullptr, &none);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = err;
    return n;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Tunnel hand-over

asio::awaitable<std::pair<error_code, std::size_t>> TunnelIo::read_some(asio::mutable_buffer buf) {
    if (!prefix_.empty()) {
        const std::size_t n = std::min(buf.size(), prefix_.size());
        std::memcpy(buf.data(), prefix_.data(), n);
        prefix_ = prefix_.slice(n);
        co_return std::pair{error_code(), n};
    }
    co_return co_await io_->read_some(buf);
}

std::string_view display(UpgradeError e) noexcept {
    switch (e) {
        case UpgradeError::NotSwitched: return "response did not switch protocols";
        case UpgradeError::ConnectionLost: return "connection closed before upgrade";
    }
    return "upgrade failed";
}

struct UpgradeHandle::State {
    std::mutex mutex;
    bool decided = false;
    std::optional<Outcome> outcome;
    concurrency::Latch latch;
};

UpgradeHandle::UpgradeHandle() : state_(std::make_shared<State>()) {}

asio::awaitable<UpgradeHandle::Outcome> UpgradeHandle::wait() const {
    auto state = state_;
    auto [ec] = co_await state->latch.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    std::lock_guard lock(state->mutex);
    if (!state->outcome) co_return Outcome(Err{UpgradeError::ConnectionLost});
    Outcome out = std::move(*state->outcome);
    state->outcome.reset();
    co_return out;
}

bool UpgradeHandle::is_decided() const {
    std::lock_guard lock(state_->mutex);
    return state_->decided;
}

void UpgradeHandle::fulfil(std::unique_ptr<TunnelIo> io) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->decided) return;
        state_->decided = true;
        state_->outcome.emplace(std::move(io));
    }
    state_->latch.set();
}

void UpgradeHandle::fail(UpgradeError e) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->decided) return;
        state_->decided = true;
        state_->outcome.emplace(Err{e});
    }
    state_->latch.set();
}

// ---------------------------------------------------------------------------
// Request body channel

namespace {

constexpr std::size_t kBodyQueueFrames = 16;
constexpr std::size_t kBodyQueueBytes = 256 * 1024;
constexpr std::size_t kFeedStep = 64 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
// File bodies from this size on go out by sendfile where the transport can.
constexpr std::uint64_t kSendFileFrom = 64 * 1024;
// The read buffer starts here and grows, up to the ceiling, only when it is
// full or a read filled it: a head that does not fit, or a body streaming in.
// Most connections never need more, idle ones included.
constexpr std::size_t kFirstReadBuffer = 1024;
// Growth per step: a 64 KiB body reaches a 64 KiB read in two steps.
constexpr std::size_t kReadBufferGrowth = 8;

struct BodyChannel {
    std::mutex mutex;
    std::deque<RequestBodyFrame> frames;
    std::size_t queued_bytes = 0;
    bool ended = false;
    std::optional<std::string> failure;
    http::BodyReadError::Kind failure_kind = http::BodyReadError::Kind::TransportError;
    bool expect_continue = false;
    bool continue_requested = false;
    bool released = false;
    bool end_taken = false;  // the reader has taken the body's end
    std::uint64_t pulled = 0;
    http::Waker consumer;
    std::function<void()> wake_engine;

    void deliver(std::unique_lock<std::mutex>& lock) {
        http::Waker w = std::move(consumer);
        consumer = nullptr;
        lock.unlock();
        if (w) w();
    }
    void push_data(SharedBytes bytes) {
        std::unique_lock lock(mutex);
        queued_bytes += bytes.size();
        RequestBodyFrame f;
        f.kind = RequestBodyFrame::Kind::Data;
        f.data = std::move(bytes);
        frames.push_back(std::move(f));
        deliver(lock);
    }
    void push_trailers(std::vector<http::HeaderField> fields) {
        std::unique_lock lock(mutex);
        RequestBodyFrame f;
        f.kind = RequestBodyFrame::Kind::Trailers;
        f.trailers = std::move(fields);
        frames.push_back(std::move(f));
        deliver(lock);
    }
    void finish() {
        std::unique_lock lock(mutex);
        ended = true;
        deliver(lock);
    }
    void fail(std::string text, http::BodyReadError::Kind kind) {
        std::unique_lock lock(mutex);
        if (ended || failure) return;
        failure = std::move(text);
        failure_kind = kind;
        deliver(lock);
    }
    bool has_room() {
        std::lock_guard lock(mutex);
        return frames.size() < kBodyQueueFrames && queued_bytes < kBodyQueueBytes;
    }
    bool is_released() {
        std::lock_guard lock(mutex);
        return released;
    }
    bool wants_continue() {
        std::lock_guard lock(mutex);
        return continue_requested;
    }
    // The reader is done with the body: it took the end, or let go of it.
    bool reader_settled() {
        std::lock_guard lock(mutex);
        return end_taken || released;
    }
    bool is_end_taken() {
        std::lock_guard lock(mutex);
        return end_taken;
    }
    void detach_engine() {
        std::lock_guard lock(mutex);
        wake_engine = nullptr;
    }
};

}  // namespace

struct RequestBody::State {
    explicit State(std::shared_ptr<BodyChannel> c) : channel(std::move(c)) {}
    ~State() {
        std::function<void()> wake;
        {
            std::lock_guard lock(channel->mutex);
            channel->released = true;
            channel->consumer = nullptr;
            wake = channel->wake_engine;
        }
        if (wake) wake();
    }
    std::shared_ptr<BodyChannel> channel;
};

RequestBodyFrame RequestBody::poll_frame(const http::Waker& waker) const {
    RequestBodyFrame out;
    if (!state_) {
        out.kind = RequestBodyFrame::Kind::End;
        return out;
    }
    BodyChannel& c = *state_->channel;
    std::function<void()> wake;
    {
        std::lock_guard lock(c.mutex);
        if (c.expect_continue && !c.continue_requested) {
            c.continue_requested = true;
            wake = c.wake_engine;
        }
        if (!c.frames.empty()) {
            out = std::move(c.frames.front());
            c.frames.pop_front();
            if (out.kind == RequestBodyFrame::Kind::Data) {
                c.queued_bytes -= out.data.size();
                c.pulled += out.data.size();
            }
            wake = c.wake_engine;  // room for more
        } else if (c.failure) {
            out.kind = RequestBodyFrame::Kind::Failed;
            out.error = *c.failure;
            out.error_kind = c.failure_kind;
        } else if (c.ended) {
            out.kind = RequestBodyFrame::Kind::End;
            c.end_taken = true;
            wake = c.wake_engine;  // the next request may go on
        } else {
            c.consumer = waker;
        }
    }
    if (wake) wake();
    return out;
}

asio::awaitable<RequestBodyFrame> RequestBody::next_frame() const {
    for (;;) {
        auto latch = std::make_shared<concurrency::Latch>();
        RequestBodyFrame f = poll_frame([latch] { latch->set(); });
        if (f.kind != RequestBodyFrame::Kind::Pending) co_return f;
        auto [ec] = co_await latch->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) throw boost::system::system_error(ec);
    }
}

asio::awaitable<void> RequestBody::wait_ready() const {
    if (!state_) co_return;
    BodyChannel& c = *state_->channel;
    for (;;) {
        auto latch = std::make_shared<concurrency::Latch>();
        std::function<void()> wake;
        {
            std::lock_guard lock(c.mutex);
            if (c.expect_continue && !c.continue_requested) {
                c.continue_requested = true;
                wake = c.wake_engine;
            }
            if (!c.frames.empty() || c.failure || c.ended) co_return;
            c.consumer = [latch] { latch->set(); };
        }
        if (wake) wake();
        auto [ec] = co_await latch->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) throw boost::system::system_error(ec);
    }
}

std::uint64_t RequestBody::bytes_pulled() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->channel->mutex);
    return state_->channel->pulled;
}

std::vector<SharedBytes> Http1Request::values(std::string_view name) const {
    std::vector<SharedBytes> out;
    for (const auto& f : fields)
        if (ascii::equals_ignore_case(f.name, name)) out.push_back(f.value);
    return out;
}

// ---------------------------------------------------------------------------
// The connection

namespace {

// A wake-up on the engine's executor that is never lost: a notify before the
// wait makes the wait return at once. One waiter at a time.
class StrandEvent {
public:
    explicit StrandEvent(const asio::any_io_executor& ex) : timer_(ex) {}
    void notify() {
        pending_ = true;
        timer_.cancel();
    }
    asio::awaitable<void> wait(std::optional<Clock::time_point> deadline) {
        if (pending_) {
            pending_ = false;
            co_return;
        }
        timer_.expires_at(deadline.value_or(Clock::time_point::max()));
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        pending_ = false;
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }

private:
    asio::steady_timer timer_;
    bool pending_ = false;
};

// The bytes of the empty lines (CRLF or bare LF) at the start of `bytes`.
std::size_t empty_lines(std::string_view bytes) {
    std::size_t n = 0;
    for (;;) {
        if (n < bytes.size() && bytes[n] == '\n') {
            n += 1;
        } else if (n + 1 < bytes.size() && bytes[n] == '\r' && bytes[n + 1] == '\n') {
            n += 2;
        } else {
            return n;
        }
    }
}

bool is_eof(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

struct Http1Connection::Impl : std::enable_shared_from_this<Impl> {
    Impl(std::unique_ptr<Http1Io> i, Http1Settings s, std::shared_ptr<Http1Service> svc)
        : io(std::move(i)), settings(std::move(s)), service(std::move(svc)), ceiling(settings.read_buffer_ceiling()) {}
    ~Impl() { release_exchange(); }

    std::unique_ptr<Http1Io> io;
    Http1Settings settings;
    std::shared_ptr<Http1Service> service;
    std::size_t ceiling;

    std::optional<asio::any_io_executor> exec;
    std::optional<StrandEvent> event;         // wakes the serving loop
    std::optional<StrandEvent> reader_event;  // wakes the read loop when room is made
    // Made once per connection: every body and request shares them.
    http::Waker wake;          // wakes the serving loop
    http::Waker wake_interim;  // the same, with interim_queued raised first

    // Read side, owned by the read loop; the serving loop only advances rbeg.
    std::vector<char> buf;
    std::size_t rbeg = 0;
    std::size_t rend = 0;
    bool reader_done = false;
    bool reader_stop = false;
    bool reader_waiting = false;  // the read loop waits for bytes and holds no read
    bool eof = false;
    error_code read_error;

    bool shutdown = false;
    bool upgraded = false;
    bool ran = false;

    // The exchange in progress.
    std::optional<Http1Parser> parser;
    std::shared_ptr<BodyChannel> channel;
    bool body_settled = true;
    std::optional<UpgradeHandle> upgrade;
    // Shared with the service task's completion, so it outlives the task.
    std::shared_ptr<asio::cancellation_signal> service_cancel;
    bool service_done = true;
    std::optional<Http1Response> response;
    std::exception_ptr service_failure;
    std::optional<Http1Error> body_error;
    std::optional<http::InterimSender> interim;
    bool interim_queued = false;  // set on the strand by the sender's wake-up

    std::string_view buffered() const noexcept { return {buf.data() + rbeg, rend - rbeg}; }
    void consume(std::size_t n) {
        if (n == 0) return;
        rbeg += n;
        release_buffer_if_used();
        reader_event->notify();
    }

    // Wakes the serving loop from any thread, first raising `flag` when given.
    http::Waker make_waker(bool Impl::*flag = nullptr) {
        std::weak_ptr<Impl> weak = weak_from_this();
        asio::any_io_executor ex = *exec;
        return [weak, ex, flag] {
            asio::post(ex, [weak, flag] {
                auto self = weak.lock();
                if (!self) return;
                if (flag) (*self).*flag = true;
                self->event->notify();
            });
        };
    }

    std::optional<std::string> date_text() const {
        if (!settings.date_header) return std::nullopt;
        if (auto d = http::format_http_date(std::chrono::system_clock::now())) return d->to_string();
        return std::nullopt;
    }

    // Lets the read buffer go once every byte in it is used while no read
    // holds it: an idle keep-alive connection keeps no buffer.
    void release_buffer_if_used() {
        if (!reader_waiting || rbeg != rend || buf.empty()) return;
        std::vector<char>().swap(buf);
        rbeg = rend = 0;
    }

    asio::awaitable<void> read_loop() {
        auto self = shared_from_this();
        const bool can_wait = io->can_wait_readable();
        bool drained = true;  // the last read left room: the socket likely holds nothing more
        while (!reader_stop) {
            if (can_wait && drained) {
                reader_waiting = true;
                release_buffer_if_used();
                const error_code ec = co_await io->wait_readable();
                reader_waiting = false;
                if (reader_stop) break;
                if (ec) {
                    read_error = ec;
                    break;
                }
            }
            if (rbeg > 0 && (rbeg == rend || rend == buf.size())) {
                std::memmove(buf.data(), buf.data() + rbeg, rend - rbeg);
                rend -= rbeg;
                rbeg = 0;
            }
            // A full buffer, or a read that filled all the room it had (a body
            // streaming in, used as fast as it comes): read more per call.
            if (rend == buf.size() || (!drained && buf.size() < ceiling)) {
                if (buf.size() < ceiling) {
                    buf.resize(std::min(ceiling, std::max<std::size_t>(buf.size() * kReadBufferGrowth, kFirstReadBuffer)));
                } else {
                    co_await reader_event->wait(std::nullopt);
                    continue;
                }
            }
            const std::size_t room = buf.size() - rend;
            auto [ec, n] = co_await io->read_some(asio::buffer(buf.data() + rend, room));
            rend += n;
            drained = n < room;
            if (n > 0) event->notify();
            if (ec) {
                if (is_eof(ec)) {
                    eof = true;
                } else if (!reader_stop) {
                    read_error = ec;
                }
                break;
            }
        }
        reader_done = true;
        event->notify();
    }

    // Moves what the parser produced into the body channel and feeds it more
    // while the channel has room and its reader still holds it.
    void pump_body() {
        if (!channel || body_settled) return;
        auto flush = [&] {
            for (auto& d : parser->take_data()) channel->push_data(std::move(d));
        };
        flush();
        while (!parser->message_done() && !parser->failure() && rend > rbeg && channel->has_room() &&
               !channel->is_released()) {
            const std::string_view step = buffered().substr(0, kFeedStep);
            const std::size_t n = parser->feed(step);
            consume(n);
            flush();
            if (n == 0) {
                // Nothing of a full step (or of a full buffer) taken: the line
                // or trailer section can never complete, so waiting for more
                // would only hold the request until a time-out.
                if (step.size() >= std::min(kFeedStep, ceiling)) parser->refuse_overlong(step);
                break;
            }
        }
        using BodyKind = http::BodyReadError::Kind;
        if (const auto& f = parser->failure()) {
            channel->fail(f->text,
                          f->kind == ParseFailure::Kind::Trailers ? BodyKind::InvalidTrailers : BodyKind::InvalidChunkFraming);
            body_error = Http1Error::body(f->text);
            body_settled = true;
        } else if (parser->message_done()) {
            if (auto t = parser->take_trailers()) channel->push_trailers(std::move(*t));
            channel->finish();
            body_settled = true;
        } else if (reader_done && rend == rbeg) {
            if (read_error)
                channel->fail(os_error_text(read_error.value()), BodyKind::TransportError);
            else
                channel->fail("connection closed before message completed", BodyKind::Incomplete);
            body_settled = true;
        }
    }

    void cancel_service() {
        if (!service_done && service_cancel) service_cancel->emit(asio::cancellation_type::terminal);
    }

    void release_exchange() {
        if (channel) {
            channel->fail("connection closed before message completed", http::BodyReadError::Kind::TransportError);
            channel->detach_engine();
            channel.reset();
        }
        if (upgrade) {
            upgrade->fail(UpgradeError::ConnectionLost);
            upgrade.reset();
        }
    }

    asio::awaitable<error_code> write(std::vector<asio::const_buffer>& bufs) {
        if (bufs.empty()) co_return error_code();
        auto [ec, n] = co_await io->write_all(bufs);
        bufs.clear();
        co_return ec;
    }

    asio::awaitable<void> refuse(const ParseFailure& failure) {
        if (auto answer = service->refusal(failure.status())) {
            Exchange ex;
            ex.keep_alive = false;
            co_await write_response(*answer, ex, false);
            co_return;
        }
        const std::string head = serialize_refusal(failure.status(), date_text());
        std::vector<asio::const_buffer> bufs{asio::buffer(head)};
        co_await write(bufs);
    }

    // Waits for a wake-up while keeping the request body flowing. With
    // half-close off, an end of input (or a read error) ends the exchange.
    asio::awaitable<std::optional<Http1Error>> idle_turn() {
        pump_body();
        if (reader_done && !settings.half_close) {
            if (read_error) co_return Http1Error::io(read_error);
            co_return Http1Error::incomplete();
        }
        co_await event->wait(std::nullopt);
        co_return std::nullopt;
    }

    struct Exchange {
        http::HttpVersion version = http::HttpVersion::Http11;
        bool head_request = false;
        bool connect_request = false;
        bool keep_alive = true;
    };

    // Writes the interim responses queued so far, in order, then the engine's
    // own "100 Continue" when the body's first pull asked for it and the
    // service has not sent a 100 itself. The service counts the write as
    // response bytes being written and hears of each response written.
    asio::awaitable<std::optional<Http1Error>> write_interim(bool continue_wanted) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        std::vector<http::InterimResponse> queued = interim->take_queued();
        // An HTTP/1.0 client gets no 1xx: its interim responses stay suppressed.
        if (interim->version() == http::HttpVersion::Http10) queued.clear();
        std::string bytes;
        for (const auto& i : queued) bytes += serialize_interim(i);
        if (continue_wanted && interim->claim_continue()) bytes += kContinue;
        if (bytes.empty()) co_return std::nullopt;

        struct Writing {
            Http1Service& service;
            explicit Writing(Http1Service& s) : service(s) { service.interim_write_started(); }
            ~Writing() { service.interim_write_ended(); }
        };
        error_code ec;
        {
            const Writing writing(*service);
            std::vector<asio::const_buffer> bufs{asio::buffer(bytes)};
            ec = co_await write(bufs);
        }
        if (ec) co_return Http1Error::io(ec);
        for (const auto& i : queued) service->interim_written(i.status);
        co_return std::nullopt;
    }

    // Writes what is left of the interim responses, the head and the body frames.
    asio::awaitable<Result<SerializedHead, Http1Error>> write_response(Http1Response& resp, const Exchange& ex,
                                                                       bool switching) {
        if (interim) {  // none for a refused head
            // Closed for good as the final head goes out.
            interim->commit_final();
            auto err = co_await write_interim(false);
            interim.reset();
            if (err) co_return Err{std::move(*err)};
        }
        const auto date = date_text();
        HeadContext ctx;
        ctx.version = ex.version;
        ctx.head_request = ex.head_request;
        ctx.connect_request = ex.connect_request;
        // A body its reader gave up on before the end cannot be skipped safely.
        const bool body_abandoned = channel && !body_settled && channel->is_released();
        ctx.keep_alive =
            ex.keep_alive && !resp.close && !shutdown && !switching && !body_abandoned && !body_error.has_value();
        if (date) ctx.date = *date;
        if (switching) ctx.keep_alive = true;  // no connection: close on a switching head
        SerializedHead head = serialize_head(resp.status, resp.headers, resp.body.get(), ctx);
        if (switching) head.close = false;

        // Head and body frames go out together: room for the head, one frame
        // and a chunk line with its end before the vector grows.
        std::vector<asio::const_buffer> bufs;
        bufs.reserve(4);
        bufs.push_back(asio::buffer(head.bytes));
        if (head.mode == BodyMode::None || !resp.body) {
            resp.body.reset();
            if (auto ec = co_await write(bufs)) co_return Err{Http1Error::io(ec)};
            co_return head;
        }

        static constexpr std::string_view kCrlf = "\r\n";
        std::list<std::string> lines;   // chunk lines and the end, alive until flushed (none: no allocation)
        std::vector<SharedBytes> held;  // data frames, alive until flushed
        std::size_t batch = head.bytes.size();
        std::uint64_t written = 0;
        std::optional<http::HeaderBlock> trailers;
        const http::Waker& waker = wake;
        auto flush = [&]() -> asio::awaitable<error_code> {
            error_code ec = co_await write(bufs);
            lines.clear();
            held.clear();
            batch = 0;
            co_return ec;
        };

        bool send_files = head.mode == BodyMode::Fixed && io->can_send_file();
        for (;;) {
            pump_body();
            if (send_files) {
                const std::optional<FileRegion> region = resp.body->file_region();
                if (region && region->length >= kSendFileFrom && region->length <= head.length - written) {
                    // What is batched (the head) goes out first, uncorked:
                    // holding it back for the file's pages halves the rate.
                    if (auto ec = co_await flush()) co_return Err{Http1Error::io(ec)};
                    const std::size_t step = static_cast<std::size_t>(
                        std::min<std::uint64_t>(region->length, std::numeric_limits<std::size_t>::max() / 2));
                    auto [ec, sent] = co_await io->send_file(region->fd, region->offset, step);
                    if (ec) co_return Err{Http1Error::io(ec)};
                    // A file that ends early is left to the frames, which report it.
                    if (sent == 0) send_files = false;
                    written += sent;
                    resp.body->file_sent(sent);
                    continue;
                }
            }
            ResponseFrame f = resp.body->poll_frame(waker);
            switch (f.kind) {
                case ResponseFrame::Kind::Pending: {
                    if (auto ec = co_await flush()) co_return Err{Http1Error::io(ec)};
                    if (auto err = co_await idle_turn()) co_return Err{std::move(*err)};
                    continue;
                }
                case ResponseFrame::Kind::Data: {
                    const std::size_t n = f.data.size();
                    if (head.mode == BodyMode::Fixed && n > head.length - written) {
                        co_await flush();
                        co_return Err{Http1Error::response_body("response body is longer than its content-length")};
                    }
                    written += n;
                    held.push_back(std::move(f.data));
                    if (head.mode == BodyMode::Chunked) {
                        lines.push_back(chunk_size_line(n));
                        bufs.push_back(asio::buffer(lines.back()));
                        bufs.push_back(asio::buffer(held.back().data(), n));
                        bufs.push_back(asio::buffer(kCrlf.data(), kCrlf.size()));
                    } else {
                        bufs.push_back(asio::buffer(held.back().data(), n));
                    }
                    batch += n;
                    if (batch >= kWriteBatch) {
                        if (auto ec = co_await flush()) co_return Err{Http1Error::io(ec)};
                    }
                    continue;
                }
                case ResponseFrame::Kind::Trailers:
                    if (head.mode == BodyMode::Chunked) trailers = std::move(f.trailers);
                    continue;
                case ResponseFrame::Kind::End:
                    if (head.mode == BodyMode::Fixed && written != head.length) {
                        co_await flush();
                        co_return Err{Http1Error::response_body("response body ended before its content-length")};
                    }
                    if (head.mode == BodyMode::Chunked) {
                        lines.push_back(chunked_end(trailers ? &*trailers : nullptr));
                        bufs.push_back(asio::buffer(lines.back()));
                    }
                    if (auto ec = co_await flush()) co_return Err{Http1Error::io(ec)};
                    resp.body.reset();
                    co_return head;
                case ResponseFrame::Kind::Failed:
                    // What was produced goes out, then nothing more: no
                    // terminator, and the connection ends short of its length.
                    co_await flush();
                    co_return Err{Http1Error::response_body(f.error)};
            }
        }
    }

    asio::awaitable<Http1Outcome> serve() {
        const auto start = Clock::now();
        bool first = true;
        for (;;) {
            // ---- the head
            parser.emplace(ceiling, settings.max_headers);
            body_error.reset();
            std::optional<Clock::time_point> head_deadline;
            if (first && settings.header_read_timeout) head_deadline = deadline_after(start, *settings.header_read_timeout);
            bool got_bytes = false;
            for (;;) {
                if (rend > rbeg) {
                    if (!head_deadline && settings.header_read_timeout)
                        head_deadline = deadline_after(*settings.header_read_timeout);
                    // Empty lines before a request line are ignored: some
                    // clients end a body with an extra CRLF.
                    if (!got_bytes) consume(empty_lines(buffered()));
                    if (rend > rbeg && buffered() != "\r") got_bytes = true;
                }
                if (got_bytes && rend > rbeg) {
                    consume(parser->feed(buffered()));
                    if (parser->head_done()) break;
                    if (const auto& f = parser->failure()) {
                        co_await refuse(*f);
                        co_return Err{Http1Error::parse(f->text)};
                    }
                }
                if (shutdown) co_return Http1Outcome();
                if (reader_done) {
                    if (read_error) co_return Err{Http1Error::io(read_error)};
                    if (!got_bytes) co_return Http1Outcome();
                    co_return Err{Http1Error::incomplete()};
                }
                if (head_deadline && Clock::now() >= *head_deadline) co_return Err{Http1Error::header_timeout()};
                co_await event->wait(head_deadline);
            }

            // ---- the request
            Http1Request req;
            req.method = parser->method();
            req.target = parser->target();
            req.version = parser->version();
            req.fields = parser->take_fields();
            req.framing = parser->framing();
            req.content_length = parser->declared_length();
            req.expect_continue = parser->expects_continue() && req.framing != BodyFraming::None;
            req.keep_alive = req.version == http::HttpVersion::Http11
                                 ? !parser->wants_close()
                                 : (parser->wants_keep_alive() && !parser->wants_close());
            req.upgrade_requested =
                (parser->connection_upgrade() && parser->has_upgrade_field()) || req.is_connect();
            Exchange ex;
            ex.version = req.version;
            ex.head_request = req.is_head();
            ex.connect_request = req.is_connect();
            ex.keep_alive = settings.keep_alive && req.keep_alive;

            body_settled = true;
            if (req.framing != BodyFraming::None) {
                channel = std::make_shared<BodyChannel>();
                channel->expect_continue = req.expect_continue;
                channel->wake_engine = wake;
                req.body = RequestBody(std::make_shared<RequestBody::State>(channel));
                body_settled = false;
            }
            if (req.upgrade_requested && settings.upgrades) {
                upgrade.emplace();
                req.upgrade = *upgrade;
            }
            // Suppressed (HTTP/1.0) responses never wake the loop.
            interim_queued = false;
            interim.emplace(req.version, wake_interim);
            req.interim = *interim;
            pump_body();

            // ---- the service
            service_done = false;
            response.reset();
            service_failure = nullptr;
            service_cancel = std::make_shared<asio::cancellation_signal>();
            std::weak_ptr<Impl> weak = weak_from_this();
            asio::co_spawn(*exec, service->call(std::move(req)),
                           asio::bind_cancellation_slot(
                               service_cancel->slot(),
                               [weak, keep = service_cancel](std::exception_ptr e, Http1Response r) {
                                   auto self = weak.lock();
                                   if (!self) return;
                                   self->service_done = true;
                                   if (e) {
                                       self->service_failure = e;
                                   } else {
                                       self->response.emplace(std::move(r));
                                   }
                                   self->event->notify();
                               }));
            bool continue_asked = false;
            while (!service_done) {
                const bool continue_wanted = channel && !continue_asked && channel->wants_continue();
                if (continue_wanted || interim_queued) {
                    continue_asked = continue_asked || continue_wanted;
                    interim_queued = false;
                    if (auto err = co_await write_interim(continue_wanted)) co_return Err{std::move(*err)};
                    continue;
                }
                if (auto err = co_await idle_turn()) co_return Err{std::move(*err)};
            }
            Http1Response resp;
            if (response) {
                resp = std::move(*response);
                response.reset();
            } else {
                resp = Http1Response{};
                resp.status = 500;
                resp.headers.push("content-length", SharedBytes::copy("0"));
                resp.close = true;
            }

            // ---- the response
            const bool switch_status = ex.connect_request ? (resp.status >= 200 && resp.status < 300) : resp.status == 101;
            const bool switching = switch_status && upgrade.has_value();
            if (switch_status && !switching) resp.close = true;  // the peer would speak another protocol
            // A reader that has neither taken the body's end nor let go of
            // the body by now goes on reading it after the response.
            const bool body_deferred = channel && !channel->reader_settled();
            auto written = co_await write_response(resp, ex, switching);
            if (!written) co_return Err{std::move(written).error()};

            if (switching) {
                reader_stop = true;
                io->cancel();
                reader_event->notify();
                while (!reader_done) co_await event->wait(std::nullopt);
                SharedBytes rest = SharedBytes::copy(buffered());
                consume(rend - rbeg);
                upgraded = true;
                upgrade->fulfil(std::make_unique<TunnelIo>(std::move(io), std::move(rest)));
                upgrade.reset();
                channel.reset();
                co_return Http1Outcome();
            }
            if (upgrade) {
                upgrade->fail(UpgradeError::NotSwitched);
                upgrade.reset();
            }

            // The body's reader may still be reading after the response: the
            // next request waits until it has taken the body's end. A deferred
            // body that its reader let go of first (dropped or failed) ends the
            // connection; a response that closes it does not wait for the body.
            while (!written->close && channel && !channel->reader_settled() && !shutdown) {
                if (auto err = co_await idle_turn()) co_return Err{std::move(*err)};
            }
            const bool body_complete =
                parser->message_done() && !(body_deferred && channel && !channel->is_end_taken());
            if (channel) {
                // Nothing when the body ended; a reader still waiting learns the
                // connection is done with it, as when the exchange is dropped.
                channel->fail("connection closed before message completed", http::BodyReadError::Kind::TransportError);
                channel->detach_engine();
                channel.reset();
            }
            if (body_error) co_return Err{std::move(*body_error)};
            if (written->close || !body_complete || shutdown || !ex.keep_alive) co_return Http1Outcome();
            first = false;
        }
    }

    // Drops the exchange; a cancelled connection also closes at once.
    void teardown(bool cancelled) {
        cancel_service();
        release_exchange();
        if (cancelled) {
            reader_stop = true;
            if (io && !upgraded) io->close();
        }
        if (reader_event) reader_event->notify();
    }

    // The close after a normal end. TLS sends its close_notify once reading
    // has stopped. A plain transport sends FIN and, when unread bytes are
    // left, reads on briefly so the peer can take the response before the
    // descriptor closes (closing over unread bytes would reset it).
    asio::awaitable<void> close_transport() {
        if (!io || upgraded) co_return;
        const auto budget = std::chrono::milliseconds(500);
        if (io->sends_close_message()) {
            reader_stop = true;
            io->cancel();
            reader_event->notify();
            while (!reader_done) co_await event->wait(std::nullopt);
            co_await io->close_gracefully(budget);
        } else {
            io->shutdown_send();
            const auto deadline = Clock::now() + budget;
            const bool unread = rend != rbeg;
            while (unread && !reader_done && Clock::now() < deadline) {
                consume(rend - rbeg);  // whatever arrives now is discarded
                co_await event->wait(deadline);
            }
        }
        reader_stop = true;
        io->close();
        reader_event->notify();
    }
};

Http1Connection::Http1Connection(std::unique_ptr<Http1Io> io, Http1Settings settings,
                                 std::shared_ptr<Http1Service> service)
    : impl_(std::make_shared<Impl>(std::move(io), std::move(settings), std::move(service))) {}

Http1Connection::~Http1Connection() {
    if (impl_ && impl_->ran) impl_->teardown(true);
}

bool Http1Connection::upgraded() const noexcept { return impl_->upgraded; }

void Http1Connection::graceful_shutdown() {
    impl_->shutdown = true;
    if (impl_->event) impl_->event->notify();
}

asio::awaitable<Http1Outcome> Http1Connection::run() {
    std::shared_ptr<Impl> self = impl_;
    self->ran = true;
    self->exec = co_await asio::this_coro::executor;
    self->event.emplace(*self->exec);
    self->reader_event.emplace(*self->exec);
    self->wake = self->make_waker();
    self->wake_interim = self->make_waker(&Impl::interim_queued);
    self->buf.resize(kFirstReadBuffer);
    asio::co_spawn(*self->exec, self->read_loop(), [self](std::exception_ptr) {
        self->reader_done = true;
        self->event->notify();
    });

    std::optional<Http1Outcome> outcome;
    bool cancelled = false;
    try {
        outcome.emplace(co_await self->serve());
    } catch (const boost::system::system_error&) {
        cancelled = true;
    }
    self->teardown(cancelled);
    if (cancelled) co_return Err{Http1Error::io(asio::error::operation_aborted)};
    try {
        co_await self->close_transport();
    } catch (const boost::system::system_error&) {
        if (self->io) self->io->close();
    }
    co_return std::move(*outcome);
}

}  // namespace tarnwick::connection
