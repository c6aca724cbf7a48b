// The state of one HTTP/1 connection, private to the engine. Each of the
// engine's jobs lives in its own file and is a class here that keeps the
// state it changes private: parser feeding (ReadSide,
// http1_parser_feeding.cpp), body pumping (BodyPump, http1_body_pumping.cpp),
// write-out (WriteOut, http1_write_out.cpp), upgrade (UpgradeOffer,
// http1_upgrade.cpp), and the exchange loop that runs them in turn
// (Http1Connection::Impl, http1_engine.cpp). The others read a job's state
// through its const accessors and change it only through its functions. The
// connection's phases are named states (RunPhase, ReadPhase). Everything
// here runs on the connection's executor unless it says otherwise.
#pragma once

#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/container/small_vector.hpp>

#include "base/block_pool.hpp"
#include "base/thread_owned.hpp"
#include "concurrency/context_gate.hpp"
#include "concurrency/executor_event.hpp"
#include "connection/http1_engine.hpp"
#include "connection/http1_parser.hpp"
#include "connection/response_writer.hpp"

namespace tarnwick::connection {

namespace engine_detail {

using Clock = std::chrono::steady_clock;

// Read buffers up to this size (with their shared count) come from the
// runtime thread's cache of freed blocks: a connection takes one for each
// request and lets it go while idle, and the heap would be asked each time.
// Measured: a static 1 KiB GET went from 20 to 19 allocations per request at
// 960 bytes (callgrind), none above 1 KiB but the file's.
inline constexpr std::size_t kRecycledReadBuffer = 960;
// The largest block Asio's recycling allocator keeps for reuse: 255 chunks
// of 4 bytes (8 with io_uring, which only raises it). Larger blocks always
// go to the heap and back.
inline constexpr std::size_t kAsioRecyclingLimit = 4 * 255;
// What allocate_shared asks for beyond a char array's bytes: its count block
// and the slack to align the array after it (with libstdc++, 47 bytes in a
// release build and 55 in the sanitizer build; a test checks it).
inline constexpr std::size_t kSharedCountRoom = 60;
static_assert(kRecycledReadBuffer + kSharedCountRoom <= kAsioRecyclingLimit,
              "the first read buffer and its count must stay within Asio's recycling cache");

// The connection's read buffer, grown by steps and let go while idle. Unlike
// a vector it does not zero the room it adds: every read overwrites it. A
// body's bytes may be handed on as slices of it (bytes()): while any slice
// lives the buffer is shared, and bytes already read are never written over.
class ReadBuffer {
public:
    char* data() noexcept { return data_.get(); }
    const char* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    bool shared() const noexcept { return data_.use_count() > 1; }
    // The whole buffer as shared bytes: its slices keep it alive.
    SharedBytes bytes() const noexcept { return SharedBytes::held(data_, {data_.get(), size_}); }
    // Moves to a new buffer of `n` bytes that starts with the `keep` bytes at `from`.
    void replace(std::size_t n, std::size_t from, std::size_t keep) {
        // A larger one (a body's) comes from the blocks that go round: it is
        // let go of by whichever thread reads the body last, out of the order
        // the buffers were made in.
        auto fresh = n <= kRecycledReadBuffer
                         ? std::allocate_shared_for_overwrite<char[]>(asio::recycling_allocator<char>(), n)
                         : body_blocks().block(n);
        if (keep > 0) std::memcpy(fresh.get(), data_.get() + from, keep);
        data_ = std::move(fresh);
        size_ = n;
    }
    void release() noexcept {
        data_.reset();
        size_ = 0;
    }

private:
    std::shared_ptr<char[]> data_;
    std::size_t size_ = 0;
};

// What the engine keeps per runtime thread rather than per connection, so
// that a connection waiting for its next request holds none of it: the field
// list of the last request answered at once, for the next head parsed on the
// thread (a list is 1 KiB), and the vectors of the last response written at
// once, for the next response's write. One of each is enough: a list comes
// back as its request is answered and the vectors as the response goes out,
// before the next request or response of the turn takes them.
struct ThreadSpares {
    std::vector<http::HeaderField> fields;
    std::vector<asio::const_buffer> bufs;
    std::vector<SharedBytes> held;
};

// How far the engine reads a request body ahead of its reader: frames and
// bytes queued before it stops reading. More lets a slow reader's peer send
// on, at the memory of a connection's queued body. Not measured.
inline constexpr std::size_t kBodyQueueFrames = 16;
inline constexpr std::size_t kBodyQueueBytes = 256 * 1024;

// The queue between the engine and a request body's reader. The engine
// pushes frames from its executor; the reader polls from any thread.
struct BodyChannel {
    std::mutex mutex;
    // A body's frames are mostly taken as they come: the first few are kept
    // in place, so a body costs no queue allocation.
    boost::container::small_vector<RequestBodyFrame, 2> frames;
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
    // The engine's waker, shared: a copy taken to call it outside the lock
    // costs a count, not an allocation.
    std::shared_ptr<const http::Waker> wake_engine;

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
    // Fails the body even when its text cannot be kept (memory is out: the
    // body then fails with an empty text): a connection's teardown, which
    // cannot throw, fails its body this way.
    void fail(std::string_view text, http::BodyReadError::Kind kind) {
        std::unique_lock lock(mutex);
        if (ended || failure) return;
        failure.emplace();
        try {
            failure->assign(text);
        } catch (const std::bad_alloc&) {
        }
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

// The jobs of the engine are layered, each on the ones it uses: the
// connection's shared parts (EngineCore), parser feeding (ReadSide), body
// pumping (BodyPump), write-out (WriteOut), upgrade (UpgradeOffer), and the
// exchange loop on top (Http1Connection::Impl). Each keeps the state it
// changes private: the others read it through const accessors and ask for
// its changes through its functions. A lower job reaches a higher one's
// functions through conn().

// What every job uses: the transport, the settings and the service, and the
// connection's executor, event and waker, which the run sets as it starts.
struct EngineCore {
    using Clock = engine_detail::Clock;
    using ExecutorEvent = concurrency::ExecutorEvent;

    EngineCore(std::unique_ptr<Http1Io> i, Http1Settings s, std::shared_ptr<Http1Service> svc)
        : io(std::move(i)), settings(std::move(s)), service(std::move(svc)) {}

    // What a request's response depends on, kept for its write.
    struct Exchange {
        http::HttpVersion version = http::HttpVersion::Http11;
        bool head_request = false;
        bool connect_request = false;
        bool keep_alive = true;
    };

    std::unique_ptr<Http1Io> io;  // none once handed over to an upgrade's taker
    Http1Settings settings;
    std::shared_ptr<Http1Service> service;
    std::optional<asio::any_io_executor> exec;
    std::optional<ExecutorEvent> event;  // wakes the serving loop
    // Made once per connection: every body and request shares it.
    http::Waker wake;  // wakes the serving loop

    Http1Connection::Impl& conn() noexcept;
    const Http1Connection::Impl& conn() const noexcept;
};

// Parser feeding (http1_parser_feeding.cpp): the reads started on the
// connection's executor, the read buffer they fill and how far it is used,
// and the parser each head is fed to.
class ReadSide : public EngineCore {
public:
    ReadSide(std::unique_ptr<Http1Io> i, Http1Settings s, std::shared_ptr<Http1Service> svc)
        : EngineCore(std::move(i), std::move(s), std::move(svc)), ceiling_(settings.read_buffer_ceiling()) {}

    // The most the read buffer holds (a head, or a body's bytes not yet taken).
    std::size_t ceiling() const noexcept { return ceiling_; }
    std::string_view buffered() const noexcept { return {buf_.data() + rbeg_, rend_ - rbeg_}; }
    std::size_t unread() const noexcept { return rend_ - rbeg_; }
    bool read_out() const noexcept { return read_phase_ == ReadPhase::IntoBuffer || read_phase_ == ReadPhase::IntoLanding; }
    bool reader_done() const noexcept { return read_phase_ == ReadPhase::Ended; }
    // Why reading ended, when it ended on an error other than the peer's end.
    const error_code& read_error() const noexcept { return read_error_; }
    // Whether the read buffer was made for a body's bytes, which then go on
    // as slices of it (buffer_bytes()).
    bool body_block() const noexcept { return body_block_; }
    SharedBytes buffer_bytes() const noexcept { return buf_.bytes(); }
    // The parser of the request in progress, made when its head's first
    // bytes arrive; body pumping feeds the body's bytes through body_parser().
    const Http1Parser& parser() const noexcept { return *parser_; }
    Http1Parser& body_parser() noexcept { return *parser_; }

    // Uses `n` buffered bytes, and reads on when that made room.
    void consume(std::size_t n);
    // Starts reading: reads and readiness waits by callback, one out at a
    // time, so that a connection waiting for bytes keeps no coroutine frame.
    void start_reading();
    // Starts the next read (into the landing when the socket is likely
    // empty) unless one is out, reading has ended, or the buffer is full at
    // its ceiling; consume() starts it again once it made room.
    void pump_reads();
    // Gives a declared body a buffer that holds all of it, when no read
    // holds the buffer now, and reads what the socket holds of a body (or
    // its end) at once; reading goes on.
    void fit_body(std::uint64_t declared, bool chunked, bool expect_continue);
    void read_at_once();
    // A read's completion, which the connection (the reads' target) hands on.
    void read_done(error_code ec, std::size_t n);
    // Reading is to end once no read is out (pump_reads ends it).
    void stop_reading() noexcept { reader_stop_ = true; }
    // The exchange is over: its head is no longer read, and its body's last
    // buffer can go.
    void end_head() noexcept { head_wanted_ = false; }
    void drop_body_block() noexcept { body_block_kept_ = SharedBytes(); }
    // The field list of a request answered at once, for the next head
    // parsed on this thread (ThreadSpares): requests then make no list each.
    static void keep_fields(std::vector<http::HeaderField>&& fields) noexcept;

    // The reading of one head: its steps need no wait and run outside the
    // frame that waits (run).
    struct HeadRead {
        std::optional<Clock::time_point> deadline;  // the header-read time-out
        bool got_bytes = false;                     // bytes of the head (not empty lines) arrived
    };
    enum class HeadStep : std::uint8_t { Done, Refuse, End, Wait };
    HeadRead begin_head(bool first, Clock::time_point start);
    // Feeds what has arrived and decides what comes next; End sets how the
    // connection ends in `end`.
    HeadStep head_step(HeadRead& h, std::optional<Http1Outcome>& end);
    // Answers the head the parser refused; `end` says how the connection ends.
    asio::awaitable<void> refuse_head(std::optional<Http1Outcome>& end);
    // The request the parser's complete head describes, and its exchange.
    Http1Request take_request(Exchange& ex);

private:
    void release_buffer_if_used();
    void start_next_read();
    void compact();
    // Room for `n` more bytes after rend, with what is unread kept: a buffer
    // of the body's size while a declared body is still coming. False when
    // the buffer is full at its ceiling.
    bool make_room(std::size_t n);
    void land(std::size_t n);
    // What read_done does with the read, inside its hold.
    void take_read(error_code ec, std::size_t n);
    void finish_reading();

    const std::size_t ceiling_;
    ReadBuffer buf_;
    std::size_t rbeg_ = 0;
    std::size_t rend_ = 0;
    // Where reading stands: no read out, a read out into the buffer or into
    // the landing (then none holds the buffer), or ended for good.
    enum class ReadPhase : std::uint8_t { Idle, IntoBuffer, IntoLanding, Ended };
    ReadPhase read_phase_ = ReadPhase::Idle;
    bool reader_stop_ = false;  // reading is to end once no read is out
    // The head in progress is not complete yet: a read that filled the
    // landing leaves the next read to the head's parse, which may learn how
    // large a body follows.
    bool head_wanted_ = false;
    bool body_block_ = false;  // the read buffer was made for a body's bytes
    // The last buffer made for the body, kept until the exchange ends. Its
    // reader (a handler on another thread) is done with it by then, so the
    // block is freed here, on the thread whose allocator arena it came from,
    // rather than by that thread against this one's allocations.
    SharedBytes body_block_kept_;
    error_code read_error_;
    // How reads are sized and where they land.
    struct ReadFlow {
        std::size_t room = 0;   // the room the read that is out was given
        bool can_wait = false;  // the transport can wait for bytes with a read into the landing
        // The last read left room: the socket likely holds nothing more. A
        // new connection starts undrained: its request has usually arrived
        // already, and reading it at once spares it a wait for readiness
        // queued behind every busy connection's.
        bool drained = false;
        bool filled = false;  // the last read into the buffer took all the room it had
        // The bytes of a declared body not read yet. While some are, the
        // read buffer is made to hold the rest of the body in one piece (up
        // to the ceiling), whose bytes the parser then hands on as slices of it.
        std::uint64_t body_unread = 0;
        // Where a connection waiting for bytes reads to, so that it holds no
        // read buffer. Small: most heads fit, a larger one arrives in more reads.
        std::array<char, kReadLandingSize> landing;
    };
    ReadFlow flow_;
    // Made when the head's first bytes arrive: an idle connection keeps none.
    // Taken from the runtime thread's cache of freed blocks, as it is made
    // and let go of for every request.
    struct DropParser {
        void operator()(Http1Parser* p) const noexcept;
    };
    std::unique_ptr<Http1Parser, DropParser> parser_;
};

// Body pumping (http1_body_pumping.cpp): a request body's flow from the
// read buffer, through the parser, to its reader's channel.
class BodyPump : public ReadSide {
public:
    using ReadSide::ReadSide;

    // The channel of the request's body, while the exchange has one.
    const std::shared_ptr<BodyChannel>& channel() const noexcept { return channel_; }
    // The body is still coming: neither ended, failed, nor cut short.
    bool body_flowing() const noexcept { return channel_ && !body_settled_; }
    // Why the body failed (bad framing or trailers): the connection ends with it.
    const std::unique_ptr<Http1Error>& body_error() const noexcept { return body_error_; }
    Http1Error take_body_error() { return std::move(*body_error_); }
    void clear_body_error() noexcept { body_error_.reset(); }

    // Gives the request a body channel when its head announced a body.
    void open_body(Http1Request& req);
    void pump_body();
    asio::awaitable<std::optional<Http1Error>> idle_turn();
    // Lets go of the body channel; a reader still waiting learns the
    // connection is done with it (nothing when the body ended).
    void close_body_channel();
    // Lets go of the body channel as it stands: the tunnel took the connection.
    void hand_over_body() noexcept { channel_.reset(); }

private:
    std::shared_ptr<BodyChannel> channel_;
    bool body_settled_ = true;
    // Apart from the connection: rare, and an idle connection keeps no room for it.
    std::unique_ptr<Http1Error> body_error_;
    // The connection's waker, shared by every request body's channel; made
    // for the first request with a body.
    std::shared_ptr<const http::Waker> wake_body_;
};

// Write-out (http1_write_out.cpp): interim responses, refusals, and each
// response's head and body frames, and the request's interim sender.
class WriteOut : public BodyPump {
public:
    using BodyPump::BodyPump;
    using Written = Result<HeadFraming, Http1Error>;

    // The interim sender of a request whose service runs as a task, which
    // may queue interim responses while it runs.
    http::InterimSender& open_interim(http::HttpVersion version, std::shared_ptr<http::InterimWake> wake) {
        return interim_.emplace(version, std::move(wake));
    }
    void drop_interim() noexcept { interim_.reset(); }
    // The interim responses queued so far, taken from the sender.
    std::vector<http::InterimResponse> take_interim() { return interim_->take_queued(); }

    asio::awaitable<void> refuse(const ParseFailure& failure);
    // `queued`: the interim responses the sender has queued, taken from it.
    asio::awaitable<std::optional<Http1Error>> write_interim(bool continue_wanted,
                                                             std::vector<http::InterimResponse> queued);
    // Writes the interim responses still queued, then the final head and
    // the body.
    asio::awaitable<Written> write_response(Http1Response& resp, const Exchange& ex, bool switching);
    // The same, as far as it goes without a wait: the result, or none with
    // `rest` set to what goes on from there (no coroutine frame is made for
    // a response written at once).
    std::optional<Written> write_response_now(Http1Response& resp, const Exchange& ex, bool switching,
                                              asio::awaitable<Written>& rest);

private:
    std::optional<std::string> date_text() const;
    // Writes what the transport takes at once and drops it from bufs: true
    // when nothing is left to wait for (every byte went out, or the write
    // failed and ec says why).
    bool write_at_once(std::vector<asio::const_buffer>& bufs, error_code& ec);
    asio::awaitable<error_code> write(std::vector<asio::const_buffer>& bufs);
    asio::awaitable<Written> write_after_interim(Http1Response& resp, const Exchange& ex, bool switching,
                                                 std::vector<http::InterimResponse> queued);
    // The final head of `resp`, with the engine's date and keep-alive
    // decision, written into `out`.
    HeadFraming response_head(const Http1Response& resp, const Exchange& ex, bool switching, HeadBuffer& out) const;
    // The progress of a body's write, kept across its waits.
    struct BodyWrite {
        std::uint64_t written = 0;
        std::size_t batch = 0;  // bytes in out_batch.bufs not sent yet
        bool send_files = false;
        std::optional<http::HeaderBlock> trailers;
        FileRegion region;    // SendFile: the run to send
        std::string failure;  // Fail: why the body ends the connection
        bool end_unpolled = false;  // End: the body said it had ended; its end was not polled
    };
    // What a body's write waits for next: a flush of a full batch, a body
    // frame not ready yet (flush, then wait), a file run to send by itself,
    // the last flush, or a flush before the write fails.
    enum class BodyStep : std::uint8_t { Flush, Pending, SendFile, End, Fail };
    // Takes the body's frames into out_batch.bufs until the write has to wait;
    // no wait of its own, so the frames stay out of the coroutine's frame.
    BodyStep next_body_step(Http1Response& resp, const HeadFraming& head, BodyWrite& w);
    // Goes on with a response's write from `step`, which has to wait;
    // `head_rest`: the head's bytes not written yet, which out_batch.bufs' first
    // buffer is to point at (none when the head went out).
    asio::awaitable<Written> write_rest(Http1Response& resp, HeadFraming head, std::string head_rest, BodyWrite w,
                                        BodyStep step);
    // Writes out_batch.bufs and lets go of what they point into.
    asio::awaitable<error_code> flush_out();

    std::optional<http::InterimSender> interim_;
    // The buffers of a response's writes and the data frames they point
    // into; taken from the thread's spares (ThreadSpares) and given back
    // once a response went out at once, so that none allocates them.
    struct OutBatch {
        std::vector<asio::const_buffer> bufs;
        std::vector<SharedBytes> held;
        std::list<std::string> lines;  // chunk lines and the end (none: no allocation)
    };
    OutBatch out_batch;
};

// Upgrade (http1_upgrade.cpp): the upgrade handle of a request that asked
// for another protocol, and the hand-over of the transport to its taker.
class UpgradeOffer : public WriteOut {
public:
    using WriteOut::WriteOut;

    bool upgrade_offered() const noexcept { return upgrade_.has_value(); }
    // Gives the request an upgrade handle when it asked for another protocol.
    void offer_upgrade(Http1Request& req);
    // After a switching response: stops reading and hands the transport, with
    // the bytes read past the head, to the upgrade's taker.
    asio::awaitable<void> hand_over_tunnel();
    // The response did not switch, or the exchange was dropped (then the
    // connection is lost): the upgrade's taker hears why. Most requests
    // asked for none: that is checked here, without a call.
    void decline_upgrade() {
        if (upgrade_) fail_upgrade(UpgradeError::NotSwitched);
    }
    void drop_upgrade() {
        if (upgrade_) fail_upgrade(UpgradeError::ConnectionLost);
    }

private:
    void fail_upgrade(UpgradeError why);

    std::optional<UpgradeHandle> upgrade_;
};

}  // namespace engine_detail

// The exchange loop (http1_engine.cpp): reads heads and serves their
// exchanges in turn, and the connection's lifecycle.
struct Http1Connection::Impl : engine_detail::UpgradeOffer, ReadTarget, std::enable_shared_from_this<Impl> {
    using UpgradeOffer::UpgradeOffer;
    ~Impl() {
        release_exchange();
        disarm_wakes();  // on the executor: later wakes do nothing
    }

    // Reads heads and serves their exchanges in turn, then closes; how the
    // connection ended goes into `outcome`. An idle connection waits for its
    // next head in this one frame, which keeps little: each exchange runs in
    // a frame of its own, and the steps that end the connection write into
    // `outcome` themselves, so that the frame keeps no room for results.
    static asio::awaitable<void> run(std::shared_ptr<Impl> self, std::optional<Http1Outcome>& outcome);
    static asio::awaitable<void> begin_run(Impl* self);
    bool started() const noexcept { return run_phase != RunPhase::Unstarted; }
    bool handed_over() const noexcept { return run_phase == RunPhase::HandedOver; }
    bool shutdown_asked() const noexcept { return shutdown; }
    void graceful_shutdown();
    void abort();
    // Drops the exchange; a cancelled connection also closes at once.
    void teardown(bool cancelled);

private:
    // Where the connection stands: not run yet, run (serving, or ended),
    // or its transport handed over to an upgrade's taker, which now owns it.
    enum class RunPhase : std::uint8_t { Unstarted, Started, HandedOver };
    RunPhase run_phase = RunPhase::Unstarted;
    // Asked from outside at any phase: a graceful end, or a drop.
    bool shutdown = false;
    bool aborted = false;  // dropped by its driver: ends as a cancelled run does
    Exchange immediate;    // the exchange answer_immediately started (in the flags' padding)
    // Set on the executor by the wake of an interim sender, which is the
    // wake route itself (WakeRoute::interim_queued): no waker of its own.
    bool interim_queued = false;
    // The request's service call.
    struct ServiceCall {
        // Cancels the service task; the task's completion keeps the connection,
        // so the signal outlives the task. Its slot is cleared once the task is done.
        asio::cancellation_signal cancel;
        bool done = true;
        std::exception_ptr failure;
    };
    ServiceCall service_call;
    // The answer of a request answered at once, or of a service task.
    std::optional<Http1Response> response;

    // The reads' target is the connection, not its ReadSide: the jobs'
    // classes then have no virtual functions, and the exchange loop's file
    // compiles no vtables or virtual destructors of theirs. With them, the
    // compiler inlined less there: about 50 instructions more per request
    // (callgrind).
    void read_done(error_code ec, std::size_t n) override;
    asio::any_io_executor read_executor() const override { return *exec; }
    http::Waker make_waker();
    void disarm_wakes() noexcept;
    // How the wakers and the interim senders' wakes cross from other
    // threads, one wake at a time (made with the first waker).
    struct WakeRoute;
    std::shared_ptr<WakeRoute> wakes;
    const std::shared_ptr<WakeRoute>& wake_route();
    // One request whose head is complete, to its end: `end` stays empty when
    // the connection goes on, otherwise it says how it ends.
    asio::awaitable<void> exchange(std::optional<Http1Outcome>& end);
    // Clears what the last request's service left (interim, failure, done).
    void start_service();
    // An exchange starts one of three ways, by what its request needs:
    //   - immediate (answer_immediately, then finish_immediate): no body, no
    //     upgrade, a service that answers at once; no coroutine frame is
    //     made unless the write has to wait;
    //   - exchange, answered by answer_now: a body or an upgrade needs the
    //     exchange's frame (body pumping, hand-over), the answer is made at
    //     once all the same;
    //   - exchange, answered by a task (co_spawn of service->call): the
    //     service waits; interim responses and the task's cancellation need
    //     the exchange's frame.
    // One entry with a parameter would make a coroutine frame for every
    // request, which the immediate way exists to spare.
    // A request without a body or an upgrade, to a service that answers at
    // once, needs no frame of its own: its answer is made in `response` in
    // the turn that read it and goes out at the turn's end (at once when its
    // body can neither be taken whole nor lend its stream); only a write that
    // has to wait makes a frame. answers_immediately: whether the parsed head is such a
    // request (otherwise exchange serves it).
    bool answers_immediately() const;
    void answer_immediately();
    // Whether the answer may wait for the end of the turn, holding nothing
    // that others wait for meanwhile: its body taken into memory where one
    // cached read does it, or its file stream lent back.
    bool answer_may_wait();
    // After the wait: the stream counted again, or the service's refusal
    // in the answer's place when none is free.
    void take_answer_stream_back();
    // The rest of that exchange: nothing (an invalid awaitable) when its
    // answer went out without a wait.
    asio::awaitable<void> finish_immediate(std::optional<Http1Outcome>& end);
    asio::awaitable<void> finish_immediate_write(asio::awaitable<Written> rest, std::optional<Http1Outcome>& end);
    void end_immediate(Written& written, std::optional<Http1Outcome>& end);
    // What both kinds of exchange do alike: the response of a service that
    // failed; whether a response switches protocols (one that would but
    // cannot closes); how the connection goes on once the response is out.
    static Http1Response failed_response();
    bool switches(Http1Response& resp, const Exchange& ex) const;
    void settle_exchange(bool close, bool body_deferred, const Exchange& ex, std::optional<Http1Outcome>& end);
    // The service's answer when it gives one at once; a failure of it is
    // kept as the service's failure.
    std::optional<Http1Response> answer_now(Http1Request& req);
    void cancel_service();
    void release_exchange();
    asio::awaitable<void> close_transport();
};

namespace engine_detail {

inline Http1Connection::Impl& EngineCore::conn() noexcept { return static_cast<Http1Connection::Impl&>(*this); }
inline const Http1Connection::Impl& EngineCore::conn() const noexcept {
    return static_cast<const Http1Connection::Impl&>(*this);
}

}  // namespace engine_detail

}  // namespace tarnwick::connection
