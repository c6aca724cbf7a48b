// Parser feeding: reads started by callback fill the connection's read
// buffer, and the head of each request is fed to the parser from it.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/ssl/error.hpp>

#include "connection/http1_engine_impl.hpp"

namespace tarnwick::connection {

using engine_detail::ReadSide;

namespace {

// The read buffer starts here and grows, up to the ceiling, only when it is
// full or a read filled it: a head that does not fit, or a body streaming in.
// Most connections never need more, idle ones included. Sized so that the
// buffer with its shared count stays within the runtime thread's cache of
// freed blocks: a buffer taken and let go per request costs little.
constexpr std::size_t kFirstReadBuffer = engine_detail::kRecycledReadBuffer;
// Growth per step: a 64 KiB body reaches a 64 KiB read in two steps.
constexpr std::size_t kReadBufferGrowth = 8;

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

namespace detail {

std::pair<error_code, std::size_t> recv_now(int socket, asio::mutable_buffer buf) {
    for (;;) {
        const ssize_t n = ::recv(socket, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) return {error_code(), static_cast<std::size_t>(n)};
        if (n == 0) return {asio::error::eof, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
        return {error_code(errno, boost::system::system_category()), 0};
    }
}

}  // namespace detail

void ReadSide::DropParser::operator()(Http1Parser* p) const noexcept {
    p->~Http1Parser();
    asio::recycling_allocator<Http1Parser>().deallocate(p, 1);
}


void ReadSide::keep_fields(std::vector<http::HeaderField>&& fields) noexcept {
    engine_detail::ThreadSpares* spares = ThreadOwned<engine_detail::ThreadSpares>::get();
    if (!spares || spares->fields.capacity() > 0) return;  // the caller's list goes with its request
    spares->fields = std::move(fields);
    spares->fields.clear();
}

void ReadSide::consume(std::size_t n) {
    if (n == 0) return;
    rbeg_ += n;
    release_buffer_if_used();
    // A head's parse starts the next read itself, once it knows what follows.
    if (!head_wanted_) pump_reads();
}

// Lets the read buffer go once every byte in it is used while no read
// holds it (an idle read lands elsewhere): an idle keep-alive connection
// keeps no buffer.
void ReadSide::release_buffer_if_used() {
    if (read_phase_ != ReadPhase::IntoLanding || rbeg_ != rend_ || buf_.empty()) return;
    buf_.release();
    body_block_ = false;
    rbeg_ = rend_ = 0;
}

void ReadSide::start_reading() {
    flow_.can_wait = conn().io->can_wait_readable();
    pump_reads();
}

void ReadSide::pump_reads() {
    if (read_phase_ != ReadPhase::Idle) return;
    try {
        start_next_read();
    } catch (const std::exception&) {
        // No read could be started (out of memory): reading ends here.
        finish_reading();
    }
}

void ReadSide::start_next_read() {
    if (reader_stop_) return finish_reading();
    // The socket is likely empty: wait for bytes with a read into the
    // landing, not the read buffer, so the buffer can go while idle. A
    // readiness wait would do the same without any room, but the poller
    // re-arms the socket for every such wait (a system call per request),
    // while a read after a read that drained the socket is queued as it is
    // and performed when bytes come.
    if (flow_.can_wait && flow_.drained && rend_ - rbeg_ < ceiling_) {
        read_phase_ = ReadPhase::IntoLanding;
        release_buffer_if_used();
        // No more than the buffer can still take at its ceiling.
        flow_.room = std::min(flow_.landing.size(), ceiling_ - (rend_ - rbeg_));
        conn().io->start_read(asio::buffer(flow_.landing.data(), flow_.room), ReadCompletion{conn().shared_from_this()});
        return;
    }
    if (!make_room(1)) return;
    flow_.room = buf_.size() - rend_;
    read_phase_ = ReadPhase::IntoBuffer;
    conn().io->start_read(asio::buffer(buf_.data() + rend_, flow_.room), ReadCompletion{conn().shared_from_this()});
}

// Moves the unread bytes to the front; a buffer that slices of a body still
// hold is left to them and a new one of the same size taken.
void ReadSide::compact() {
    if (buf_.shared()) {
        buf_.replace(buf_.size(), rbeg_, rend_ - rbeg_);
        body_block_ = false;
    } else {
        std::memmove(buf_.data(), buf_.data() + rbeg_, rend_ - rbeg_);
    }
    rend_ -= rbeg_;
    rbeg_ = 0;
}

bool ReadSide::make_room(std::size_t n) {
    const std::size_t unread = rend_ - rbeg_;
    if (flow_.body_unread > 0) {
        if (body_block_ && rend_ < buf_.size() && buf_.size() - rend_ >= n) return true;
        // The rest of the body in one buffer: one read takes it when it has
        // arrived, and the parser hands it on without a copy.
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(ceiling_, unread + std::max<std::uint64_t>(flow_.body_unread, n)));
        if (want <= unread) return false;
        body_block_kept_ = SharedBytes();  // no reader's: the buffer may be reused
        if (buf_.shared() || buf_.size() < want) {
            buf_.replace(want, rbeg_, unread);
            rend_ = unread;
            rbeg_ = 0;
        } else {
            compact();
        }
        body_block_ = true;
        body_block_kept_ = buf_.bytes();
        return true;
    }
    // What is unread moves to the front once nothing else is left, or when
    // the end has no room; a buffer still held by slices keeps its room.
    if (rbeg_ > 0 && (buf_.size() - rend_ < n || (rbeg_ == rend_ && !buf_.shared()))) compact();
    // A full buffer, or a read that filled all the room it had (a body
    // streaming in, used as fast as it comes): read more per call.
    if (buf_.size() - rend_ < n || (flow_.filled && buf_.size() < ceiling_)) {
        if (buf_.size() >= ceiling_ && buf_.size() - rend_ < n) return false;
        if (buf_.size() < ceiling_) {
            buf_.replace(std::min(ceiling_, std::max({buf_.size() * kReadBufferGrowth, kFirstReadBuffer, unread + n})),
                        rbeg_, unread);
            rend_ = unread;
            rbeg_ = 0;
            body_block_ = false;
        }
    }
    return true;
}

void ReadSide::fit_body(std::uint64_t declared, bool chunked, bool expect_continue) {
    const std::size_t unread = rend_ - rbeg_;
    flow_.body_unread = declared > unread ? declared - unread : 0;
    if (expect_continue && unread == 0 && !read_out()) {
        // A client that waits for 100 Continue sends nothing before it: the
        // body's buffer is made once its first bytes arrive, not before.
        flow_.drained = true;
    } else if (flow_.body_unread > 0 || chunked) {
        read_at_once();
    }
    pump_reads();
}

// What the socket holds now is read in place of a read whose completion
// comes a turn later: the rest of a body that has arrived is there before
// the body's reader first looks, so it need not wait.
void ReadSide::read_at_once() {
    if (read_phase_ != ReadPhase::Idle || reader_stop_ || !make_room(1)) return;
    flow_.room = buf_.size() - rend_;
    auto [ec, n] = conn().io->read_now(asio::buffer(buf_.data() + rend_, flow_.room));
    if (ec == asio::error::would_block) return;
    read_phase_ = ReadPhase::IntoBuffer;  // completed at once, as a started read would
    read_done(ec, n);
}

// Moves the bytes a read put into the landing to the end of the read
// buffer, making room first.
void ReadSide::land(std::size_t n) {
    make_room(n);
    std::memcpy(buf_.data() + rend_, flow_.landing.data(), n);
}

void ReadSide::read_done(error_code ec, std::size_t n) {
    // The serving loop, when these bytes wake it, runs once this is done,
    // here rather than queued behind every other ready handler; released
    // here and not in a destructor, so that what its next wait throws
    // (memory out) can leave.
    concurrency::ExecutorEvent::Hold hold(*conn().event);
    take_read(ec, n);
    hold.release();
}

void ReadSide::take_read(error_code ec, std::size_t n) {
    const bool landed = std::exchange(read_phase_, ReadPhase::Idle) == ReadPhase::IntoLanding;
    if (landed && n > 0) {
        try {
            land(n);
        } catch (const std::exception&) {
            // No room for the bytes (out of memory): reading ends here.
            return finish_reading();
        }
    }
    if (!ec) conn().io->note_read(n);
    rend_ += n;
    // A read that brought the rest of a declared body likely left nothing.
    const bool body_in = flow_.body_unread > 0 && flow_.body_unread <= n;
    flow_.body_unread -= std::min<std::uint64_t>(flow_.body_unread, n);
    flow_.drained = n < flow_.room || body_in;
    flow_.filled = !landed && !flow_.drained;
    // Body bytes go to the body's reader at once, not a turn of the serving
    // loop later: a reader that finds the rest of the body there need not wait.
    if (n > 0 && conn().body_flowing()) conn().pump_body();
    if (n > 0) conn().event->notify();
    if (ec) {
        // An end of input is no error: reading just ends.
        if (!is_eof(ec) && !reader_stop_) read_error_ = ec;
        return finish_reading();
    }
    // A head not parsed yet starts the next read itself (head_step,
    // fit_body): sized for a body it announces, and at once while that body
    // is incomplete. A read that came short of its room need not have
    // emptied the socket: the peer's end may wait behind its bytes, and the
    // readiness that brought both is spent, so a read left to wait for the
    // next readiness would never see that end.
    if (head_wanted_) return;
    pump_reads();
}

void Http1Connection::Impl::read_done(error_code ec, std::size_t n) { ReadSide::read_done(ec, n); }

void ReadSide::finish_reading() {
    read_phase_ = ReadPhase::Ended;
    conn().event->notify();
}

ReadSide::HeadRead ReadSide::begin_head(bool first, Clock::time_point start) {
    parser_.reset();
    conn().clear_body_error();
    head_wanted_ = true;
    flow_.body_unread = 0;
    HeadRead h;
    if (first && settings.header_read_timeout) h.deadline = deadline_after(start, *settings.header_read_timeout);
    return h;
}

ReadSide::HeadStep ReadSide::head_step(HeadRead& h, std::optional<Http1Outcome>& end) {
    const bool arrived = unread() > 0;
    if (arrived) {
        // Empty lines before a request line are ignored: some
        // clients end a body with an extra CRLF.
        if (!h.got_bytes) consume(empty_lines(buffered()));
        if (unread() > 0 && buffered() != "\r") h.got_bytes = true;
    }
    if (h.got_bytes && unread() > 0) {
        if (!parser_) {
            asio::recycling_allocator<Http1Parser> alloc;
            Http1Parser* p = alloc.allocate(1);
            try {
                parser_.reset(new (p) Http1Parser(ceiling(), settings.max_headers));
            } catch (...) {
                alloc.deallocate(p, 1);
                throw;
            }
            if (engine_detail::ThreadSpares* spares = ThreadOwned<engine_detail::ThreadSpares>::get();
                spares && spares->fields.capacity() > 0)
                parser_->reuse_fields(std::exchange(spares->fields, {}));
        }
        consume(parser_->feed(buffered()));
        if (parser_->head_done()) return HeadStep::Done;
        if (parser_->failure()) return HeadStep::Refuse;
        // The rest of the head, or the peer's end, may already be there.
        read_at_once();
    }
    // The time-out of a later head runs from its first bytes; it is set once
    // they have been parsed, so that a head that arrives whole reads no clock.
    if (arrived && !h.deadline && settings.header_read_timeout)
        h.deadline = deadline_after(*settings.header_read_timeout);
    pump_reads();
    if (conn().shutdown_asked()) {
        end.emplace();
        return HeadStep::End;
    }
    if (reader_done()) {
        if (read_error()) {
            end.emplace(Err{Http1Error::io(read_error())});
        } else if (!h.got_bytes) {
            end.emplace();
        } else {
            end.emplace(Err{Http1Error::incomplete()});
        }
        return HeadStep::End;
    }
    if (h.deadline && Clock::now() >= *h.deadline) {
        end.emplace(Err{Http1Error::header_timeout()});
        return HeadStep::End;
    }
    return HeadStep::Wait;
}

asio::awaitable<void> ReadSide::refuse_head(std::optional<Http1Outcome>& end) {
    co_await conn().refuse(*parser_->failure());
    end.emplace(Err{Http1Error::parse(parser_->failure()->text)});
}

Http1Request ReadSide::take_request(Exchange& ex) {
    head_wanted_ = false;
    Http1Request req;
    req.upgrade_requested = parser_->asks_upgrade();
    req.method = parser_->take_method();
    req.target = parser_->take_target();
    req.version = parser_->version();
    req.fields = parser_->take_fields();
    req.head_tokenised = true;
    req.framing = parser_->framing();
    req.content_length = parser_->declared_length();
    req.expect_continue = parser_->expects_continue() && req.framing != BodyFraming::None;
    req.keep_alive = req.version == http::HttpVersion::Http11
                         ? !parser_->wants_close()
                         : (parser_->wants_keep_alive() && !parser_->wants_close());
    ex.version = req.version;
    ex.head_request = req.is_head();
    ex.connect_request = req.is_connect();
    ex.keep_alive = settings.keep_alive && req.keep_alive;
    return req;
}

}  // namespace tarnwick::connection
