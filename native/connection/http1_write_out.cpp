// Write-out: interim responses, refusals, and each response's head and body
// frames, batched into few writes; large file bodies go by sendfile.
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>

#include <limits>
#include <list>

#include "base/thread_owned.hpp"
#include "connection/http1_engine_impl.hpp"
#include "http/http_date.hpp"

namespace tarnwick::connection {

using engine_detail::WriteOut;

namespace {

// Body bytes gathered before a write goes out: fewer system calls per body
// against more bytes held before the first is sent. Not measured.
constexpr std::size_t kWriteBatch = 64 * 1024;
// File bodies from this size on go out by sendfile where the transport can:
// smaller ones leave with their head in one vectored write. With it a 1 MiB
// file went out about twice as fast (wrk -c32, one core); the threshold
// itself was not measured.
constexpr std::uint64_t kSendFileFrom = 64 * 1024;

// Lends the thread's room for heads to one response's write, which sends
// the head from it when the socket takes it at once (a write that waits
// copies what is left of it first): writing a head then allocates nothing.
// A write made while another holds the room (none is expected) gets room
// of its own.
class LentHeadRoom {
public:
    LentHeadRoom() {
        Room* r = ThreadOwned<Room>::get();
        if (r && !r->lent) {
            r->lent = true;
            lent_ = r;
        } else {
            own_.emplace();
        }
    }
    ~LentHeadRoom() {
        if (lent_) lent_->lent = false;
    }
    LentHeadRoom(const LentHeadRoom&) = delete;
    LentHeadRoom& operator=(const LentHeadRoom&) = delete;
    HeadBuffer& buffer() noexcept { return lent_ ? lent_->buffer : *own_; }

private:
    struct Room {
        HeadBuffer buffer;
        bool lent = false;
    };
    Room* lent_ = nullptr;
    std::optional<HeadBuffer> own_;
};

}  // namespace

namespace detail {

namespace {

sigset_t sigpipe_only() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool sigpipe_pending() noexcept {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// Holds SIGPIPE back on this thread while it lives, and takes back a SIGPIPE
// raised meanwhile when it ends, whatever the call made under it returned: a
// sendfile that moved some bytes before the peer left reports their count,
// yet raised the signal. One pending before is left as it was; errno is kept.
class SigpipeHeld {
public:
    SigpipeHeld() noexcept {
        const sigset_t pipe_only = sigpipe_only();
        ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before_);
        was_pending_ = sigpipe_pending();
    }
    ~SigpipeHeld() {
        const int err = errno;
        if (!was_pending_ && sigpipe_pending()) {
            const sigset_t pipe_only = sigpipe_only();
            const timespec none{0, 0};
            ::sigtimedwait(&pipe_only, nullptr, &none);
        }
        ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
        errno = err;
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t before_{};
    bool was_pending_ = false;
};

}  // namespace

ssize_t send_file_quietly(int socket, int fd, std::uint64_t offset, std::size_t length) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EINVAL;
        return -1;
    }
    off_t off = static_cast<off_t>(offset);
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
        return ::sendfile(socket, fd, &off, length);
    SigpipeHeld held;
    return ::sendfile(socket, fd, &off, length);
}

// Buffers one sendmsg takes (a head and a body's frames); the rest wait for
// the next write. Not measured.
constexpr std::size_t kBuffersPerSend = 16;

std::pair<error_code, std::size_t> send_now(int socket, const std::vector<asio::const_buffer>& bufs) {
    std::array<iovec, kBuffersPerSend> iov{};
    std::size_t count = 0;
    for (const auto& b : bufs) {
        if (count == iov.size()) break;
        if (b.size() == 0) continue;
        iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return {error_code(), 0};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    for (;;) {
        const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return {error_code(), static_cast<std::size_t>(n)};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
        return {error_code(errno, boost::system::system_category()), 0};
    }
}

}  // namespace detail


std::optional<std::string> WriteOut::date_text() const {
    if (!settings.date_header) return std::nullopt;
    if (auto d = http::format_http_date(std::chrono::system_clock::now())) return d->to_string();
    return std::nullopt;
}

bool WriteOut::write_at_once(std::vector<asio::const_buffer>& bufs, error_code& ec) {
    if (bufs.empty()) return true;
    auto [failed, n] = io->write_now(bufs);
    if (failed == asio::error::would_block) return false;
    if (failed) {
        ec = failed;
        bufs.clear();
        return true;
    }
    std::size_t done = 0;
    while (done < bufs.size() && n >= bufs[done].size()) n -= bufs[done++].size();
    bufs.erase(bufs.begin(), bufs.begin() + static_cast<std::ptrdiff_t>(done));
    if (!bufs.empty()) bufs.front() += n;
    return bufs.empty();
}

asio::awaitable<error_code> WriteOut::write(std::vector<asio::const_buffer>& bufs) {
    if (bufs.empty()) co_return error_code();
    auto [ec, n] = co_await io->write_all(bufs);
    bufs.clear();
    co_return ec;
}

asio::awaitable<void> WriteOut::refuse(const ParseFailure& failure) {
    if (auto answer = service->refusal(failure.status())) {
        Exchange ex;
        ex.keep_alive = false;
        // The connection closes after a refusal whatever its write did.
        [[maybe_unused]] const Written written = co_await write_response(*answer, ex, false);
        co_return;
    }
    const std::string head = serialize_refusal(failure.status(), date_text());
    std::vector<asio::const_buffer> bufs{asio::buffer(head)};
    co_await write(bufs);
}

// Writes the interim responses queued so far, in order, then the engine's
// own "100 Continue" when the body's first pull asked for it and the
// service has not sent a 100 itself. The service counts the write as
// response bytes being written and hears of each response written.
asio::awaitable<std::optional<Http1Error>> WriteOut::write_interim(
    bool continue_wanted, std::vector<http::InterimResponse> queued) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    // An HTTP/1.0 client gets no 1xx: its interim responses stay suppressed.
    if (interim_->version() == http::HttpVersion::Http10) queued.clear();
    std::string bytes;
    for (const auto& i : queued) bytes += serialize_interim(i);
    if (continue_wanted && interim_->claim_continue()) bytes += kContinue;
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

HeadFraming WriteOut::response_head(const Http1Response& resp, const Exchange& ex, bool switching,
                                    HeadBuffer& out) const {
    HeadContext ctx;
    // The engine's own date only stands in for a head without one.
    ctx.current_date = settings.date_header;
    ctx.version = ex.version;
    ctx.head_request = ex.head_request;
    ctx.connect_request = ex.connect_request;
    // A body its reader gave up on before the end cannot be skipped safely.
    const bool body_abandoned = body_flowing() && channel()->is_released();
    ctx.keep_alive =
        ex.keep_alive && !resp.close && !conn().shutdown_asked() && !switching && !body_abandoned && !body_error();
    if (switching) ctx.keep_alive = true;  // no connection: close on a switching head
    HeadFraming head = write_head(out, resp.status, resp.headers, resp.body.get(), ctx);
    if (switching) head.close = false;
    return head;
}

asio::awaitable<error_code> WriteOut::flush_out() {
    // One call for the whole batch when the socket takes it: a stream
    // write goes out in 64 KiB steps.
    error_code ec;
    if (!write_at_once(out_batch.bufs, ec)) ec = co_await write(out_batch.bufs);
    out_batch.lines.clear();
    out_batch.held.clear();
    co_return ec;
}

WriteOut::BodyStep WriteOut::next_body_step(Http1Response& resp, const HeadFraming& head, BodyWrite& w) {
    static constexpr std::string_view kCrlf = "\r\n";
    for (;;) {
        pump_body();
        // A run long enough for sendfile needs that much of the length left.
        if (w.send_files && head.length - w.written >= kSendFileFrom) {
            const std::optional<FileRegion> region = resp.body->file_region();
            if (region && region->length >= kSendFileFrom && region->length <= head.length - w.written) {
                w.region = *region;
                return BodyStep::SendFile;
            }
        }
        ResponseFrame f = resp.body->poll_frame(wake);
        switch (f.kind) {
            case ResponseFrame::Kind::Pending:
                return BodyStep::Pending;
            case ResponseFrame::Kind::Data: {
                const std::size_t n = f.data.size();
                if (head.mode == BodyMode::Fixed && n > head.length - w.written) {
                    w.failure = "response body is longer than its content-length";
                    return BodyStep::Fail;
                }
                w.written += n;
                out_batch.held.push_back(std::move(f.data));
                if (head.mode == BodyMode::Chunked) {
                    out_batch.lines.push_back(chunk_size_line(n));
                    out_batch.bufs.push_back(asio::buffer(out_batch.lines.back()));
                    out_batch.bufs.push_back(asio::buffer(out_batch.held.back().data(), n));
                    out_batch.bufs.push_back(asio::buffer(kCrlf.data(), kCrlf.size()));
                } else {
                    out_batch.bufs.push_back(asio::buffer(out_batch.held.back().data(), n));
                }
                w.batch += n;
                // A body that knows it has nothing after its length ends
                // here, without a poll for its end: its release after the
                // write tells it (write_rest polls it before a last flush).
                if (head.mode == BodyMode::Fixed && w.written == head.length && resp.body->is_end_stream()) {
                    w.end_unpolled = true;
                    return BodyStep::End;
                }
                if (w.batch >= kWriteBatch) return BodyStep::Flush;
                continue;
            }
            case ResponseFrame::Kind::Trailers:
                if (head.mode == BodyMode::Chunked) w.trailers = std::move(f.trailers);
                continue;
            case ResponseFrame::Kind::End:
                if (head.mode == BodyMode::Fixed && w.written != head.length) {
                    w.failure = "response body ended before its content-length";
                    return BodyStep::Fail;
                }
                if (head.mode == BodyMode::Chunked) {
                    out_batch.lines.push_back(chunked_end(w.trailers ? &*w.trailers : nullptr));
                    out_batch.bufs.push_back(asio::buffer(out_batch.lines.back()));
                }
                return BodyStep::End;
            case ResponseFrame::Kind::Failed:
                // What was produced goes out, then nothing more: no
                // terminator, and the connection ends short of its length.
                w.failure = std::move(f.error);
                return BodyStep::Fail;
        }
    }
}

// Writes the interim responses still queued, then the response; only
// a response that has to wait gets a coroutine frame for the rest.
asio::awaitable<WriteOut::Written> WriteOut::write_response(Http1Response& resp, const Exchange& ex,
                                                            bool switching) {
    asio::awaitable<Written> rest;
    if (auto done = write_response_now(resp, ex, switching, rest)) co_return std::move(*done);
    co_return co_await std::move(rest);
}

asio::awaitable<WriteOut::Written> WriteOut::write_after_interim(
    Http1Response& resp, const Exchange& ex, bool switching, std::vector<http::InterimResponse> queued) {
    if (auto err = co_await write_interim(false, std::move(queued))) co_return Err{std::move(*err)};
    interim_.reset();
    co_return co_await write_response(resp, ex, switching);
}

std::optional<WriteOut::Written> WriteOut::write_response_now(Http1Response& resp, const Exchange& ex,
                                                              bool switching, asio::awaitable<Written>& rest) {
    if (interim_) {  // none for a refused head
        // Closed for good as the final head goes out.
        interim_->commit_final();
        std::vector<http::InterimResponse> queued = interim_->take_queued();
        if (!queued.empty()) {
            rest = write_after_interim(resp, ex, switching, std::move(queued));
            return std::nullopt;
        }
        interim_.reset();
    }
    LentHeadRoom room;
    const HeadFraming head = response_head(resp, ex, switching, room.buffer());
    const std::string_view head_text = room.buffer().text();

    // Head and body frames go out together, in buffers the thread keeps
    // from one response to the next (ThreadSpares): the connection keeps
    // them only while a write of its own waits.
    engine_detail::ThreadSpares* spares = ThreadOwned<engine_detail::ThreadSpares>::get();
    if (spares && out_batch.bufs.capacity() == 0) {
        out_batch.bufs = std::exchange(spares->bufs, {});
        out_batch.held = std::exchange(spares->held, {});
    }
    out_batch.bufs.clear();
    out_batch.held.clear();
    out_batch.lines.clear();
    out_batch.bufs.push_back(asio::buffer(head_text));
    BodyWrite w;
    BodyStep step = BodyStep::End;
    // A body is let go of once the response's last byte is written, as that
    // ends its write (ResponseEnd): one with nothing to send (HEAD, 204, 304)
    // is held until the head is out.
    if (head.mode != BodyMode::None && resp.body) {
        w.batch = head_text.size();
        w.send_files = head.mode == BodyMode::Fixed && io->can_send_file();
        step = next_body_step(resp, head, w);
    }
    if (step == BodyStep::End) {
        // A response that fits the socket's buffer goes out without a wait.
        error_code ec;
        if (write_at_once(out_batch.bufs, ec)) {
            out_batch.held.clear();
            out_batch.lines.clear();
            if (spares && spares->bufs.capacity() == 0) {
                out_batch.bufs.clear();
                spares->bufs = std::exchange(out_batch.bufs, {});
                spares->held = std::exchange(out_batch.held, {});
            }
            if (ec) return Err{Http1Error::io(ec)};
            resp.body.reset();
            return head;
        }
    }
    // What is left of the head leaves the lent room with the rest of the write.
    std::string head_rest;
    if (!out_batch.bufs.empty()) {
        const char* first = static_cast<const char*>(out_batch.bufs.front().data());
        if (first >= head_text.data() && first < head_text.data() + head_text.size())
            head_rest.assign(first, out_batch.bufs.front().size());
    }
    rest = write_rest(resp, head, std::move(head_rest), std::move(w), step);
    return std::nullopt;
}

// The rest of a response's write, from the step that has to wait. What
// needs no wait is done by functions that are not coroutines: the frame keeps only what lives
// across the waits, small enough for the runtime to reuse.
asio::awaitable<WriteOut::Written> WriteOut::write_rest(Http1Response& resp, HeadFraming head,
                                                        std::string head_rest, BodyWrite w, BodyStep step) {
    // The frame's own copy: its place does not move while the write waits.
    if (!head_rest.empty()) out_batch.bufs.front() = asio::buffer(head_rest);
    for (;; step = next_body_step(resp, head, w)) {
        switch (step) {
            case BodyStep::Flush:
                w.batch = 0;
                if (auto ec = co_await flush_out()) co_return Err{Http1Error::io(ec)};
                continue;
            case BodyStep::Pending:
                w.batch = 0;
                if (auto ec = co_await flush_out()) co_return Err{Http1Error::io(ec)};
                if (auto err = co_await idle_turn()) co_return Err{std::move(*err)};
                continue;
            case BodyStep::SendFile: {
                // What is batched (the head) goes out first, uncorked:
                // holding it back for the file's pages halves the rate.
                w.batch = 0;
                if (auto ec = co_await flush_out()) co_return Err{Http1Error::io(ec)};
                const std::size_t n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(w.region.length, std::numeric_limits<std::size_t>::max() / 2));
                auto [ec, sent] = co_await io->send_file(w.region.fd, w.region.offset, n);
                if (ec) co_return Err{Http1Error::io(ec)};
                // A file that ends early is left to the frames, which report it.
                if (sent == 0) w.send_files = false;
                w.written += sent;
                resp.body->file_sent(sent);
                continue;
            }
            case BodyStep::End: {
                // A body whose end was not polled hears of it before a
                // flush that may wait, as a polled end would have told it.
                if (w.end_unpolled) resp.body->poll_frame(wake);
                error_code ec;
                if (!write_at_once(out_batch.bufs, ec)) ec = co_await flush_out();
                out_batch.held.clear();
                out_batch.lines.clear();
                if (ec) co_return Err{Http1Error::io(ec)};
                resp.body.reset();
                co_return head;
            }
            case BodyStep::Fail:
                co_await flush_out();
                co_return Err{Http1Error::response_body(std::move(w.failure))};
        }
    }
}

}  // namespace tarnwick::connection
