/*
 * Drives RequestBodyReader from both ends: scripted stream items, in-memory bytes or no body go
 * in, and the tests check the chunks that come out, the error text, and the state and cancellation
 * reason left on the shared lifecycle. Streamed cases push BodyItems into a Script, which a
 * ScriptedStream hands to the reader, while trailers travel separately through a TrailerSlot and
 * are filled in before the end is read. The tests hold their own shared pointers to script, slot
 * and lifecycle, so they can feed a reader after building it and inspect the outcome after it is
 * destroyed. Coroutines run to completion through run_coro.
 */
#include "http/request_body.hpp"

#include "concurrency/latch.hpp"
#include "concurrency/notifier.hpp"
#include "concurrency/test_support.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <thread>

namespace tarnwick::http {
namespace {

namespace asio = boost::asio;
using namespace concurrency::testing;
using K = BodyReadError::Kind;
// Serves two purposes: a limit that ordinary test bodies cannot reach, and the point where the
// byte count saturates.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A streamed body fed by the test (from any thread).
struct Script {
    // Guards items alone, since a test may push from a thread other than the one reading.
    std::mutex mutex;
    std::deque<BodyItem> items;
    // Bumped after each push; a waiter compares generations, so it can tell that something was
    // pushed since it last looked.
    concurrency::Notifier ready;
    void push(BodyItem item) {
        {
            std::lock_guard lock(mutex);
            items.push_back(std::move(item));
        }
        // Notified after the item is queued, so a woken waiter finds it, and outside the lock, so
        // that waiter does not block on the mutex straight away.
        ready.notify_all();
    }
};

// Shares the Script with the test because the reader owns the stream itself: the test can go on
// pushing once the stream has been handed over.
class ScriptedStream final : public RequestBodyStream {
public:
    explicit ScriptedStream(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    std::optional<BodyItem> try_next() override {
        std::lock_guard lock(s_->mutex);
        // An empty queue means "not yet", not the end of the body. The reader sees an end when a
        // test pushes BodyItem::end(), and without one it would keep waiting.
        if (s_->items.empty()) return std::nullopt;
        BodyItem item = std::move(s_->items.front());
        s_->items.pop_front();
        return item;
    }
    asio::awaitable<void> wait_ready() override {
        for (;;) {
            // The generation must be read before the queue is checked. A push landing between the
            // check and the wait then makes gen stale and the wait returns; read afterwards, that
            // push would go unnoticed and the reader could hang.
            auto gen = s_->ready.generation();
            {
                // The inner scope releases the mutex before the co_await. Held across the
                // suspension, it would block the producer's push, which is what the wait depends
                // on.
                std::lock_guard lock(s_->mutex);
                if (!s_->items.empty()) co_return;
            }
            // A changed generation is just a hint, so the loop goes back and checks the queue
            // again before completing.
            co_await s_->ready.async_wait_changed(gen, asio::use_awaitable);
        }
    }

private:
    std::shared_ptr<Script> s_;
};

// The content is filler; tests using this helper compare sizes and counts rather than bytes.
SharedBytes bytes_of(std::size_t n, char c = 'x') { return SharedBytes(std::string(n, c)); }

// One streamed request: the far ends of everything a reader is given. Each test case makes a fresh
// one, because the lifecycle's outcome and the queued items carry over between readers built from
// the same object.
struct Streamed {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<TrailerSlot> slot = std::make_shared<TrailerSlot>();
    std::shared_ptr<RequestLifecycle> lifecycle = RequestLifecycle::create();
    RequestBodyReader reader(std::optional<std::uint64_t> declared, std::uint64_t max) {
        return RequestBodyReader(std::make_unique<ScriptedStream>(script), declared, max, lifecycle, slot);
    }
};

// Pulls chunks until the end or a failure; records chunk sizes.
asio::awaitable<std::pair<std::vector<std::size_t>, std::optional<BodyReadError>>> drain(RequestBodyReader& r) {
    std::vector<std::size_t> sizes;
    for (;;) {
        auto c = co_await r.next_chunk();
        // Two layers are unwrapped here: a false result is a failure, while a successful result
        // holding nullopt is the end of the body. A zero-length chunk is neither, so it is
        // recorded as size 0 and the loop goes on.
        if (!c) co_return std::pair{sizes, std::optional<BodyReadError>(c.error())};
        if (!*c) co_return std::pair{sizes, std::optional<BodyReadError>()};
        sizes.push_back((*c)->size());
    }
}

// Pins each kind's number, status and text together, since the number indexes the table of error
// responses and a reordered enum would shift the statuses.
TEST(BodyReadError, NumbersStatusesAndTexts) {
    struct Case {
        BodyReadError e;
        int number, status;
        const char* text;
    } cases[] = {
        {BodyReadError::rejected(), 0, 413, "request body rejected by policy"},
        {BodyReadError::declared_too_large(100, 10), 1, 413, "declared content-length 100 exceeds limit 10"},
        {BodyReadError::body_too_large(10, 11), 2, 413, "body exceeded limit: received 11 bytes, limit is 10"},
        {BodyReadError::read_timeout(), 3, 408, "body read timed out"},
        {BodyReadError::incomplete(7, 10), 4, 400, "premature EOF: received 7 of 10 expected bytes"},
        {BodyReadError::incomplete(7, std::nullopt), 4, 400, "premature EOF after 7 bytes"},
        {BodyReadError::length_mismatch(10, 11), 5, 400, "body length mismatch: declared 10, actual 11"},
        {BodyReadError::invalid_chunk_framing("bad size"), 6, 400, "invalid chunk framing: bad size"},
        {BodyReadError::cancelled(), 7, 499, "body consumption cancelled"},
        {BodyReadError::disconnected(), 8, 499, "client disconnected"},
        {BodyReadError::already_consumed(), 9, 500, "body already consumed"},
        {BodyReadError::mixed_consumption(), 10, 500,
         "mixed consumption mode: cannot switch between read_all and streaming"},
        {BodyReadError::transport_error("reset"), 11, 500, "transport error: reset"},
        {BodyReadError::invalid_trailers("forbidden trailer field: host"), 12, 400,
         "transport error: forbidden trailer field: host"},
        {BodyReadError::trailers_not_ready(), 13, 500, "body already consumed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.e.number(), c.number);
        EXPECT_EQ(c.e.status(), c.status);
        EXPECT_EQ(c.e.display(), c.text);
    }
    // The folding affects how the error is presented, not its identity: in the table above,
    // invalid trailers keep number 12 and status 400 while their text already reads "transport
    // error: ...".
    EXPECT_EQ(BodyReadError::invalid_trailers("x").python_kind(), K::TransportError);
    EXPECT_EQ(BodyReadError::trailers_not_ready().python_kind(), K::AlreadyConsumed);
}

// Exercises the pure arithmetic without a reader. At the top of the range, (max - 1) + 1 is
// exactly the limit and passes, while (max - 1) + 2 would wrap to 0; it has to fail and report the
// largest value, even though the limit is that same value.
TEST(RequestBodyReader, CountsSaturateAndCheckLimitThenDeclaredLength) {
    using D = std::optional<std::uint64_t>;
    struct Case {
        std::uint64_t received, n, max;
        D declared;
        std::optional<std::uint64_t> total;  // nullopt: fails with `error`
        const char* error;
    } cases[] = {
        {0, 10, 10, std::nullopt, 10, ""},
        {4, 7, 10, std::nullopt, std::nullopt, "body exceeded limit: received 11 bytes, limit is 10"},
        {7, 4, kU64Max, D(10), std::nullopt, "body length mismatch: declared 10, actual 11"},
        {7, 4, 10, D(10), std::nullopt, "body exceeded limit: received 11 bytes, limit is 10"},  // limit first
        {kU64Max - 1, 1, kU64Max, std::nullopt, kU64Max, ""},
        {kU64Max - 1, 2, kU64Max, std::nullopt, std::nullopt,
         "body exceeded limit: received 18446744073709551615 bytes, limit is 18446744073709551615"},
        {kU64Max, kU64Max, 5, std::nullopt, std::nullopt, "body exceeded limit: received 18446744073709551615 bytes, limit is 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = RequestBodyReader::count_data(c.received, c.n, c.max, c.declared);
        // A set total selects the success branch; in those rows the error text is empty and goes
        // unchecked.
        if (c.total) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(*r, *c.total);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

// Each append is checked, so a field the block refuses shows up here and not as a puzzling trailer
// result later. Whether a field may be a trailer is decided elsewhere, which is how a Host field
// gets through.
HeaderBlock trailer_block(std::initializer_list<std::pair<const char*, const char*>> fields) {
    HeaderBlock b;
    for (auto [n, v] : fields) EXPECT_TRUE(b.try_append(n, v).ok());
    return b;
}

TEST(RequestBodyReader, StreamedLimitsLengthsFailuresAndTrailers) {
    using Item = std::variant<std::size_t, std::string>;  // data size, or a failure text
    // An unset error means the body is expected to end normally. The chunks column lists what is
    // handed out before the outcome, so the chunk that breaks a rule is missing from it: sizes 4
    // and 7 against a limit of 10 yield just {4}.
    struct Case {
        const char* name;
        std::optional<std::uint64_t> declared;
        std::uint64_t max;
        std::vector<Item> items;  // followed by the end
        std::optional<TrailerSlot::Content> trailers;
        std::vector<std::size_t> chunks;
        std::optional<std::string> error;
        RequestState state;
    } cases[] = {
        {"exactly the limit", std::nullopt, 10, {std::size_t{4}, std::size_t{6}}, {}, {4, 6}, {}, RequestState::Finished},
        {"one byte over", std::nullopt, 10, {std::size_t{4}, std::size_t{7}}, {}, {4},
         "body exceeded limit: received 11 bytes, limit is 10", RequestState::Failed},
        {"premature end", 10, kU64Max, {std::size_t{7}}, {}, {7}, "premature EOF: received 7 of 10 expected bytes",
         RequestState::Failed},
        {"longer than declared", 10, kU64Max, {std::size_t{7}, std::size_t{4}}, {}, {7},
         "body length mismatch: declared 10, actual 11", RequestState::Failed},
        {"empty chunks pass", 3, kU64Max, {std::size_t{0}, std::size_t{3}, std::size_t{0}}, {}, {0, 3, 0}, {},
         RequestState::Finished},
        {"stream failure", std::nullopt, kU64Max, {std::size_t{2}, std::string("connection reset")}, {}, {2},
         "transport error: connection reset", RequestState::Failed},
        {"forbidden trailer", std::nullopt, kU64Max, {std::size_t{1}}, TrailerSlot::Content(trailer_block({{"Host", "a"}})), {1},
         "transport error: forbidden trailer field: host", RequestState::Failed},
        {"trailer section failed", std::nullopt, kU64Max, {}, TrailerSlot::Content(std::string("bad trailer line")), {},
         "transport error: bad trailer line", RequestState::Failed},
        {"valid trailers", std::nullopt, kU64Max, {std::size_t{1}}, TrailerSlot::Content(trailer_block({{"x-sum", "1"}})), {1}, {},
         RequestState::Finished},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Streamed s;
        auto reader = s.reader(c.declared, c.max);
        // Everything is queued before the first read, so these cases test the handling of items
        // and not the waiting for them.
        for (auto& item : c.items) {
            if (auto* n = std::get_if<std::size_t>(&item)) s.script->push(BodyItem::chunk(bytes_of(*n)));
            else s.script->push(BodyItem::failed(std::get<std::string>(item)));
        }
        // Pushed even after a scripted failure. The reader stops at the failure, so the end stays
        // in the queue and must not turn the outcome into a success.
        s.script->push(BodyItem::end());
        // The slot is filled before draining because the reader takes the trailers when it reaches
        // the end; a block deposited later would be missed. Without trailers the slot stays empty,
        // which is a valid ending.
        if (c.trailers) {
            if (auto* b = std::get_if<HeaderBlock>(&*c.trailers)) s.slot->put_block(*b);
            else s.slot->put_failure(std::get<std::string>(*c.trailers));
        }
        auto [sizes, error] = run_coro([&](asio::io_context&) { return drain(reader); });
        EXPECT_EQ(sizes, c.chunks);
        EXPECT_EQ(error ? std::optional(error->display()) : std::nullopt, c.error);
        EXPECT_EQ(s.lifecycle->state(), c.state);
        // Every failure in this table, including a limit, length or trailer error, is recorded as
        // TransportFailure, because nothing cancelled the request beforehand. A finished body
        // leaves no reason.
        EXPECT_EQ(s.lifecycle->cancellation_reason(),
                  c.error ? std::optional(CancellationReason::TransportFailure) : std::nullopt);
        // After the outcome: the end again, or AlreadyConsumed.
        auto again = run_coro([&](asio::io_context&) { return reader.next_chunk(); });
        if (c.error) {
            EXPECT_EQ(again.error().kind, K::AlreadyConsumed);
        } else {
            EXPECT_FALSE(again->has_value());
        }
        // The stored trailer error is the bare reason, whereas the returned error displays it
        // behind "transport error: ".
        if (std::string(c.name) == "forbidden trailer") {
            EXPECT_EQ(reader.trailer_error(), "forbidden trailer field: host");
        }
        if (std::string(c.name) == "valid trailers") {
            EXPECT_EQ(reader.trailers()->block().size(), 1u);
        }
        // The count covers delivered bytes only. In the "one byte over" case it stays at 4,
        // although the error reports the 11 bytes that the refused chunk would have made.
        EXPECT_EQ(reader.bytes_received(), [&] {
            std::uint64_t n = 0;
            for (auto x : sizes) n += x;
            return n;
        }());
    }
}

// An in-memory body is cut into slices of at most 8192 bytes: 20000 gives 8192 + 8192 + 3616. The
// limit is checked slice by slice and not up front, so with a limit of 10000 the first slice is
// delivered and the second fails at 16384.
TEST(RequestBodyReader, BufferedSlicesAndLimits) {
    struct Case {
        std::size_t size;
        std::uint64_t max;
        std::vector<std::size_t> chunks;
        std::optional<std::string> error;
    } cases[] = {
        {20000, kU64Max, {8192, 8192, 3616}, {}},
        {20000, 10000, {8192}, "body exceeded limit: received 16384 bytes, limit is 10000"},
        {0, 0, {}, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto reader = RequestBodyReader::buffered(bytes_of(c.size), c.max);
        // A buffered body declares its own size, so an empty one declares 0 instead of having no
        // declared length.
        EXPECT_EQ(reader.declared_length(), c.size);
        auto lc = reader.lifecycle();
        // With no bytes to read, the request counts as finished before anyone calls next_chunk().
        EXPECT_EQ(lc->state(), c.size == 0 ? RequestState::Finished : RequestState::Active);
        std::vector<std::size_t> sizes;
        std::optional<std::string> error;
        // Loops by hand instead of using drain, because the lifecycle has to be inspected between
        // chunks.
        run_coro([&](asio::io_context&) -> asio::awaitable<int> {
            for (;;) {
                auto ch = co_await reader.next_chunk();
                if (!ch) {
                    error = ch.error().display();
                    break;
                }
                if (!*ch) break;
                sizes.push_back((*ch)->size());
                // The last slice ends the body in the same call.
                if (reader.bytes_received() == c.size) {
                    EXPECT_EQ(lc->state(), RequestState::Finished);
                }
            }
            co_return 0;
        });
        EXPECT_EQ(sizes, c.chunks);
        EXPECT_EQ(error, c.error);
    }
}

// Unlike a buffered body of size 0, this reader has no declared length at all.
TEST(RequestBodyReader, EmptyReaderEndsAtOnce) {
    auto reader = RequestBodyReader::empty();
    EXPECT_EQ(reader.max_body_bytes(), kU64Max);
    EXPECT_FALSE(reader.declared_length().has_value());
    EXPECT_EQ(reader.lifecycle()->state(), RequestState::Finished);
    auto [sizes, error] = run_coro([&](asio::io_context&) { return drain(reader); });
    EXPECT_TRUE(sizes.empty());
    EXPECT_FALSE(error.has_value());
    EXPECT_TRUE(reader.is_complete());
}

TEST(ReadRequestBody, WholeBodiesAndConsumptionErrors) {
    // Whole streamed body with trailers.
    Streamed s;
    s.script->push(BodyItem::chunk(SharedBytes::copy("abc")));
    s.script->push(BodyItem::chunk(SharedBytes::copy("defg")));
    s.script->push(BodyItem::end());
    s.slot->put_block(trailer_block({{"x-check", "ok"}}));
    // Declared length and limit both equal 3 + 4 = 7, so this also shows that a body exactly at
    // both bounds is accepted. The temporary reader moves into the coroutine and is gone by the
    // time the lifecycle is checked.
    auto whole = run_coro([&](asio::io_context&) { return read_request_body(s.reader(7, 7)); });
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->bytes, "abcdefg");
    ASSERT_TRUE(whole->trailers.has_value());
    EXPECT_EQ(whole->trailers->block()[0].value, "ok");
    EXPECT_EQ(s.lifecycle->state(), RequestState::Finished);

    auto buffered = RequestBodyReader::buffered_with_trailers(
        SharedBytes::copy("hi"), kU64Max, std::move(Trailers::validate(trailer_block({{"x-a", "1"}}))).value());
    auto b = run_coro([&](asio::io_context&) { return read_request_body(std::move(buffered)); });
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->bytes, "hi");
    EXPECT_TRUE(b->trailers.has_value());

    // Mixed, finished and taken readers.
    auto mixed = RequestBodyReader::buffered(bytes_of(9000), kU64Max);
    auto finished = RequestBodyReader::empty();
    auto original = RequestBodyReader::buffered(bytes_of(3), kU64Max);
    // Leaves original Taken, which the loop below relies on when it reads from it.
    auto moved_to = std::move(original);
    // The 9000-byte body matters: one read takes 8192 and leaves 808, so mixed is still in the
    // middle of its body. A body fitting in one slice would be finished by that read and give
    // AlreadyConsumed instead.
    auto kinds = run_coro([&](asio::io_context&) -> asio::awaitable<std::vector<K>> {
        (void)co_await mixed.next_chunk();
        (void)co_await finished.next_chunk();
        std::vector<K> out;
        // read_request_body takes its reader by value, hence the move; going through pointers lets
        // one loop cover three separate objects, including the one already moved from.
        for (auto* r : {&mixed, &finished, &original}) out.push_back((co_await read_request_body(std::move(*r))).error().kind);
        co_return out;
    });
    EXPECT_EQ(kinds, (std::vector<K>{K::MixedConsumption, K::AlreadyConsumed, K::AlreadyConsumed}));
    // Reading the emptied reader must not touch the body that now belongs to moved_to.
    EXPECT_EQ(moved_to.bytes_received(), 0u);
}

TEST(RequestBodyReader, ReleaseAbandonsOnlyAnUnreadStreamedBody) {
    // Streamed, after two chunks of a longer body.
    Streamed s;
    {
        // Declares 100 bytes while 20 are supplied and no end is pushed, so the reader is still in
        // mid-body when the scope closes and destroys it.
        auto reader = s.reader(100, kU64Max);
        s.script->push(BodyItem::chunk(bytes_of(10)));
        s.script->push(BodyItem::chunk(bytes_of(10)));
        run_coro([&](asio::io_context&) -> asio::awaitable<int> {
            (void)co_await reader.next_chunk();
            (void)co_await reader.next_chunk();
            co_return 0;
        });
    }
    EXPECT_EQ(s.lifecycle->state(), RequestState::Abandoned);

    // A moved-from reader abandons nothing; the one it moved into does.
    Streamed m;
    // An optional allows the moved-to reader to be destroyed at a chosen point, with reset(), so
    // the two destructions can be checked apart.
    std::optional<RequestBodyReader> target;
    {
        auto reader = m.reader(5, kU64Max);
        target.emplace(std::move(reader));
    }
    // The moved-from reader has just been destroyed; had it kept its claim on the stream, the
    // request would already be abandoned.
    EXPECT_EQ(m.lifecycle->state(), RequestState::Active);
    target.reset();
    EXPECT_EQ(m.lifecycle->state(), RequestState::Abandoned);

    // Buffered bodies never abandon.
    std::shared_ptr<RequestLifecycle> lc;
    {
        auto reader = RequestBodyReader::buffered(bytes_of(5), kU64Max);
        // Copied out before the reader dies, since the reader made this lifecycle itself and the
        // test has no other handle to it.
        lc = reader.lifecycle();
    }
    EXPECT_EQ(lc->state(), RequestState::Active);
}

TEST(RequestBodyReader, LifecycleCancellationEndsAPendingRead) {
    Streamed s;
    auto reader = s.reader(std::nullopt, kU64Max);
    auto result = run_coro([&](asio::io_context& io) -> asio::awaitable<ChunkResult> {
        // post() queues the cancellation instead of running it in place, which lets the read start
        // waiting on the empty stream first.
        asio::post(io, [&] { s.lifecycle->cancel(CancellationReason::ConnectionTimeout); });
        co_return co_await reader.next_chunk();
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "body consumption cancelled");
    EXPECT_EQ(reader.state(), ReaderState::Failed);
    EXPECT_EQ(s.lifecycle->state(), RequestState::Failed);
    // The original reason survives: the failing read does not replace it with TransportFailure.
    EXPECT_EQ(s.lifecycle->cancellation_reason(), CancellationReason::ConnectionTimeout);
}

// A stream failure read from a request that was cancelled first. The
// server's shutdown cancels its requests before it aborts their connections,
// so the failure that abort leaves in the stream is the shutdown's doing and
// reads as the cancellation; a peer that left caused the failure itself,
// which reads as what it is. Chunk by chunk and whole alike.
TEST(RequestBodyReader, AFailureAfterACancellationReadsAsWhatCausedIt) {
    using R = CancellationReason;
    // The numbers come from the setup below: one 3-byte chunk and a declared length of 10. An
    // Incomplete failure is described by these counts, so the scripted "connection reset" text
    // does not appear in it.
    const std::string premature = "premature EOF: received 3 of 10 expected bytes";
    const std::string reset = "transport error: connection reset";
    const std::string cancelled = "body consumption cancelled";
    struct Case {
        const char* name;
        // The reason the request is cancelled with before anything is read; unset means it is not
        // cancelled.
        std::optional<R> first;
        K failure;
        std::string error;
        // The reason expected at the end: the earlier cancellation's when there was one, otherwise
        // TransportFailure from the read itself.
        R reason;
    } cases[] = {
        {"peer left, nothing cancelled", std::nullopt, K::Incomplete, premature, R::TransportFailure},
        {"peer left, cancelled by the peer", R::PeerDisconnected, K::Incomplete, premature, R::PeerDisconnected},
        {"reset, cancelled by the peer", R::PeerDisconnected, K::TransportError, reset, R::PeerDisconnected},
        {"aborted, cancelled by the shutdown", R::ServerShutdown, K::Incomplete, cancelled, R::ServerShutdown},
        {"reset, cancelled by the shutdown", R::ServerShutdown, K::TransportError, cancelled, R::ServerShutdown},
    };
    for (const Case& c : cases) {
        for (const bool whole : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (whole ? ", read whole" : ", read by chunks"));
            Streamed s;
            s.script->push(BodyItem::chunk(bytes_of(3)));
            s.script->push(BodyItem::failed("connection reset", c.failure));
            // Cancelled before the first read, yet the chunk already queued is still delivered, as
            // the sizes check below expects. Items that are ready are taken before the
            // cancellation matters.
            if (c.first) s.lifecycle->cancel(*c.first);
            std::optional<BodyReadError> error;
            if (whole) {
                auto r = run_coro([&](asio::io_context&) { return read_request_body(s.reader(10, kU64Max)); });
                if (!r) error = r.error();
            } else {
                // Declared inside this branch so it is destroyed before the state is checked: a
                // streamed reader that has failed must leave the request Failed, not turn it into
                // Abandoned.
                auto reader = s.reader(10, kU64Max);
                auto [sizes, failed] = run_coro([&](asio::io_context&) { return drain(reader); });
                EXPECT_EQ(sizes, std::vector<std::size_t>{3});
                error = failed;
            }
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->display(), c.error);
            EXPECT_EQ(s.lifecycle->state(), RequestState::Failed);
            EXPECT_EQ(s.lifecycle->cancellation_reason(), c.reason);
        }
    }
}

// A producer thread feeds chunks while the reader keeps racing next_chunk
// against a zero timer: the reader stays usable and no chunk is lost.
TEST(RequestBodyReader, StressTimedOutReadsLoseNoChunk) {
    constexpr int kChunks = 1500;
    Streamed s;
    // The declared length is the exact total, 1500 * 3 = 4500, so a lost chunk would also surface
    // as a premature end and not just as a text mismatch.
    auto reader = s.reader(std::uint64_t{kChunks} * 3, kU64Max);
    auto [text, timeouts] = run_coro([&](asio::io_context&) -> asio::awaitable<std::pair<std::string, int>> {
        std::thread producer([&] {
            // Each chunk is its index in three digits, so a missing, repeated or reordered chunk
            // changes the joined text. The modulo keeps the width at three once the index passes
            // 999.
            for (int i = 0; i < kChunks; ++i) s.script->push(BodyItem::chunk(SharedBytes(fmt::format("{:03}", i % 1000))));
            s.script->push(BodyItem::end());
        });
        std::string got;
        int timed_out = 0;
        for (;;) {
            // The || operator cancels the loser and yields a variant: index 0 for the chunk, 1 for
            // the timer. A zero timer makes the read lose often, at varying points relative to the
            // producer.
            auto r = co_await (reader.next_chunk() || sleep_for(0ms));
            if (r.index() == 1) {
                ++timed_out;
                // Losing the race must leave the reader in mid-body; Failed here would make the
                // next attempt return AlreadyConsumed.
                EXPECT_EQ(reader.state(), ReaderState::Reading);
                continue;
            }
            auto& chunk = std::get<0>(r);
            EXPECT_TRUE(chunk.ok());
            if (!chunk.ok() || !*chunk) break;
            got.append((*chunk)->view());
        }
        // The thread must be joined before its std::thread object is destroyed, or the program
        // terminates. The producer does not wait for the reader, so this returns even when the
        // loop stopped early on a failure.
        producer.join();
        co_return std::pair{got, timed_out};
    });
    std::string expected;
    for (int i = 0; i < kChunks; ++i) expected += fmt::format("{:03}", i % 1000);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(s.lifecycle->state(), RequestState::Finished);
    (void)timeouts;

    // A buffered body, every other read raced against a wait that is already
    // over and launched first, so that it wins: the losing read must have
    // taken nothing, so no slice goes missing.
    auto buffered = RequestBodyReader::buffered(SharedBytes(expected), kU64Max);
    concurrency::Latch done;
    // Set before any wait starts, so async_wait has nothing to wait for.
    done.set();
    auto again = run_coro([&](asio::io_context&) -> asio::awaitable<std::string> {
        std::string got;
        // Even rounds race, odd rounds read plainly, which guarantees progress. The 4500 bytes fit
        // in one slice: round 0 loses, round 1 must get the whole text, and round 3 can reach the
        // end. Had round 0 taken the slice, the result would be empty.
        for (int i = 0;; ++i) {
            ChunkResult chunk;
            if (i % 2 == 0) {
                auto r = co_await (done.async_wait(asio::use_awaitable) || buffered.next_chunk());
                // The latch won, so this round yields nothing and the next, odd one reads without
                // a race.
                if (r.index() == 0) continue;
                chunk = std::move(std::get<1>(r));
            } else {
                chunk = co_await buffered.next_chunk();
            }
            if (!chunk.ok() || !*chunk) break;
            got.append((*chunk)->view());
        }
        co_return got;
    });
    EXPECT_EQ(again, expected);
}

}  // namespace
}  // namespace tarnwick::http
