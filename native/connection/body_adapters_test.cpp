/*
 * Drives the response bodies as the connection would, by polling for frames until one ends or
 * fails, and checks frame sizes, bytes, failure texts and the moment resources are let go. File
 * bodies read real temporary files, with jobs run inline or on a pool; streamed bodies read
 * scripted producers, with a recording sink catching their events. A raw descriptor number, a pool
 * of one permit or a flag set by a destructor shows whether a body still holds its source, so
 * several checks depend on being made while the body is alive or just after its scope closes.
 */
#include "connection/body_adapters.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "connection/response_writer.hpp"
#include "connection/test_page_cache.hpp"
#include "events/testing_sinks.hpp"
#include "http/test_files.hpp"

namespace tarnwick::connection {
namespace {

// Runs each job at once on the calling thread.
BlockingSpawner inline_spawner(int* jobs) {
    // The counter is captured by pointer, so it has to outlive every body given this spawner; the
    // tests declare it before the body.
    return [jobs](std::function<void()> job) {
        ++*jobs;
        job();
    };
}

// Polls until a final frame; data frame sizes go to `sizes`.
ResponseFrame pull_all(ResponseBodyStream& body, std::vector<std::size_t>& sizes, std::string& bytes,
                       http::HeaderBlock* trailers = nullptr) {
    int wakes = 0;
    // The bound turns a body that never finishes into a test failure instead of a hang. Pending is
    // simply polled again without waiting for the wake, which suits bodies whose work is done on
    // the calling thread.
    for (int i = 0; i < 1000; ++i) {
        ResponseFrame f = body.poll_frame([&wakes] { ++wakes; });
        switch (f.kind) {
            case ResponseFrame::Kind::Data:
                sizes.push_back(f.data.size());
                bytes += f.data.view();
                break;
            case ResponseFrame::Kind::Trailers:
                if (trailers) *trailers = std::move(f.trailers);
                break;
            case ResponseFrame::Kind::Pending:
                break;
            case ResponseFrame::Kind::End:
            case ResponseFrame::Kind::Failed:
                return f;
        }
    }
    // ADD_FAILURE records the problem without leaving the function, and the made-up Failed frame
    // then lets the caller's own checks run to their end.
    ADD_FAILURE() << "body never ended";
    return ResponseFrame::failed("never ended");
}

// Byte i is the digit i % 10, so digits(12) is "012345678901". Neighbouring bytes differ, which
// makes a range read from the wrong offset show up in a comparison unless it is off by a multiple
// of ten.
std::string digits(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
    return s;
}

TEST(FullBodyTest, OneFrameThenEnd) {
    FullBody b(std::string("hello"));
    EXPECT_EQ(b.size_hint().upper, 5u);
    EXPECT_FALSE(b.is_end_stream());
    EXPECT_EQ(b.poll_frame(nullptr).data.view(), "hello");
    // The end is known as soon as the only frame has been taken, before End itself is asked for.
    EXPECT_TRUE(b.is_end_stream());
    EXPECT_EQ(b.poll_frame(nullptr).kind, ResponseFrame::Kind::End);
    // A Data frame is never empty, so an empty string must leave no frame at all: the body is at
    // its end before the first poll.
    FullBody empty(std::string{});
    EXPECT_TRUE(empty.is_end_stream());
    EXPECT_EQ(empty.poll_frame(nullptr).kind, ResponseFrame::Kind::End);
}

// Range ends are inclusive: 5 to 154 is 150 bytes, cut by a chunk of 64 into 64 + 64 + 22. The
// whole 200 bytes give 3 * 64 + 8, and a chunk of 500 takes them in one frame.
TEST(FileBodyTest, RangesAndWholeFilesInBoundedFrames) {
    const std::string content = digits(200);
    struct Case {
        bool range;
        std::uint64_t start, end;
        std::size_t chunk;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {true, 5, 154, 64, {64, 64, 22}},
        {false, 0, 199, 64, {64, 64, 64, 8}},
        {false, 0, 199, 500, {200}},
    };
    for (const auto& c : cases) {
        UniqueFd fd = http::testing::temp_file_with(content);
        // The number is noted before the descriptor is moved into the source, as it is the only
        // way to ask later whether the file was closed.
        const int raw = fd.get();
        auto source = c.range ? http::BodySource::file_range(std::move(fd), *http::FileRange::make(c.start, c.end), 200,
                                                             "text/plain")
                              : http::BodySource::file_full(std::move(fd), 200, "text/plain");
        // With a single permit in the pool, a failed try_acquire proves that the body still has
        // it.
        concurrency::PermitPool files(1);
        int jobs = 0;
        {
            EndTrackedBody<FileBody> body(std::in_place, ResponseEnd{std::move(*files.try_acquire()), nullptr},
                                          std::move(source), c.chunk, inline_spawner(&jobs));
            EXPECT_FALSE(files.try_acquire());  // the body holds the only permit
            std::vector<std::size_t> sizes;
            std::string bytes;
            EXPECT_EQ(pull_all(body, sizes, bytes).kind, ResponseFrame::Kind::End);
            EXPECT_EQ(sizes, c.sizes);
            EXPECT_EQ(bytes, content.substr(c.start, c.end - c.start + 1));
            // Frames the page cache held were read at once, without a job.
            EXPECT_LE(jobs, static_cast<int>(c.sizes.size()));
        }
        // The probe goes by number, so it has to come before anything else is opened, which could
        // be given the same number.
        EXPECT_FALSE(http::testing::fd_is_open(raw));
        EXPECT_TRUE(files.try_acquire());  // returned with the body
    }
}

// Frames of small cached files share a buffer that is written again only once
// no frame read into it is held: held frames keep their bytes while later
// files are read, and a released buffer takes a shorter file whole.
TEST(FileBodyTest, HeldFramesKeepTheirBytes) {
    // With a chunk of 64 these files give 2 + 1 + 2 + 1 frames (100 bytes split into 64 and 36),
    // all held at once. Different contents make an overwritten frame visible.
    const std::string files[] = {digits(100), std::string(40, 'a'), std::string(100, 'b'), "c"};
    std::vector<SharedBytes> held;
    for (const auto& content : files) {
        int jobs = 0;
        FileBody body(http::BodySource::file_full(http::testing::temp_file_with(content), content.size(), "text/plain"),
                      64, inline_spawner(&jobs));
        std::string whole;
        for (ResponseFrame f = body.poll_frame(nullptr); f.kind != ResponseFrame::Kind::End;
             f = body.poll_frame(nullptr)) {
            // Stops the test on Pending or Failed; without it the loop, which leaves only on End,
            // could go on for ever.
            ASSERT_EQ(f.kind, ResponseFrame::Kind::Data);
            whole += f.data.view();
            held.push_back(std::move(f.data));
        }
        EXPECT_EQ(whole, content);
    }
    // Compared only after the last file was read, so that a later read writing over an earlier
    // frame's bytes is caught.
    std::string all;
    for (const auto& b : held) all += b.view();
    EXPECT_EQ(all, files[0] + files[1] + files[2] + files[3]);

    // From here no earlier frame is held, and each pass below drops its own frame before the next
    // file. Reading "ef" after sixty 'd's would show a stale length or left-over bytes.
    held.clear();
    for (const auto& content : {std::string(60, 'd'), std::string("ef")}) {
        int jobs = 0;
        FileBody body(http::BodySource::file_full(http::testing::temp_file_with(content), content.size(), "text/plain"),
                      64, inline_spawner(&jobs));
        ResponseFrame f = body.poll_frame(nullptr);
        ASSERT_EQ(f.kind, ResponseFrame::Kind::Data);
        EXPECT_EQ(f.data.view(), content);
        EXPECT_EQ(body.poll_frame(nullptr).kind, ResponseFrame::Kind::End);
    }
}

// The source is told 10 bytes while the file has 3. The read comes up short, and the body fails
// without handing out the 3 bytes it could get.
TEST(FileBodyTest, ShrunkFileFails) {
    UniqueFd fd = http::testing::temp_file_with("0123456789");
    ASSERT_EQ(::ftruncate(fd.get(), 3), 0);
    int jobs = 0;
    FileBody body(http::BodySource::file_full(std::move(fd), 10, "text/plain"), 64, inline_spawner(&jobs));
    std::vector<std::size_t> sizes;
    std::string bytes;
    ResponseFrame f = pull_all(body, sizes, bytes);
    EXPECT_EQ(f.kind, ResponseFrame::Kind::Failed);
    EXPECT_EQ(f.error, "file ended before the advertised response length");
    EXPECT_TRUE(sizes.empty());
}

// A rest that one cached frame holds is read whole at once: the file and its
// permits go then, and the bytes follow as one frame. A longer rest keeps
// both until the body is released.
TEST(FileBodyTest, TakesASmallCachedRestWholeAndLetsGoOfTheFile) {
    // One byte over the bound, 16385. Its case uses a chunk of twice that, so the frame size
    // cannot be what refuses it; the 100-byte case with a chunk of 64 tests the frame limit alone.
    const std::size_t big = FileBody::kWholeBytes + 1;
    const struct Case {
        std::size_t size;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
        std::size_t chunk;
        bool taken;
    } cases[] = {
        {100, std::nullopt, 500, true},
        {100, std::pair<std::uint64_t, std::uint64_t>{10, 29}, 500, true},
        {0, std::nullopt, 500, true},
        {100, std::nullopt, 64, false},  // more than one frame
        {big, std::nullopt, 2 * big, false},
    };
    for (const Case& c : cases) {
        const std::string content = digits(c.size);
        UniqueFd fd = http::testing::temp_file_with(content);
        const int raw = fd.get();
        auto source = c.range ? http::BodySource::file_range(std::move(fd),
                                                             *http::FileRange::make(c.range->first, c.range->second),
                                                             c.size, "text/plain")
                              : http::BodySource::file_full(std::move(fd), c.size, "text/plain");
        concurrency::PermitPool files(1);
        int jobs = 0;
        EndTrackedBody<FileBody> body(std::in_place, ResponseEnd{std::move(*files.try_acquire()), nullptr},
                                      std::move(source), c.chunk, inline_spawner(&jobs));
        EXPECT_EQ(body.take_whole(), c.taken) << c.size;
        // The body is still alive here, so a closed file and a returned permit come from
        // take_whole and not from the destructor.
        EXPECT_EQ(http::testing::fd_is_open(raw), !c.taken) << c.size;
        EXPECT_EQ(files.available(), c.taken ? 1u : 0u) << c.size;
        if (c.taken) {
            EXPECT_FALSE(body.file_region());
            // Bytes taken into memory are still to be sent, so only the empty file is at its end
            // already.
            EXPECT_EQ(body.is_end_stream(), c.size == 0);
        }
        std::vector<std::size_t> sizes;
        std::string bytes;
        EXPECT_EQ(pull_all(body, sizes, bytes).kind, ResponseFrame::Kind::End);
        // Holds for the refused cases too: a take_whole that returns false must leave every byte
        // to be read by the usual polls.
        EXPECT_EQ(bytes, c.range ? content.substr(c.range->first, c.range->second - c.range->first + 1) : content);
        if (c.taken) {
            EXPECT_EQ(sizes.size(), c.size == 0 ? 0u : 1u);
        }
    }
}

// A file the page cache does not hold is read on the pool, in frames, each
// waking the connection when its bytes are in.
TEST(FileBodyTest, ReadsOnTheBlockingPool) {
    UniqueFd fd = http::testing::temp_file_with("abcdef");
    const testing_page_cache::PageCacheAs cold(testing_page_cache::Cache::HoldsNothing);
    // Declared before the body, so it is destroyed after it: the pool has to outlive the bodies
    // that spawn on it.
    concurrency::BlockingPool pool(2);
    FileBody body(http::BodySource::file_full(std::move(fd), 6, "text/plain"), 4, pool_spawner(pool));
    std::mutex m;
    std::condition_variable cv;
    bool woke = false;
    auto waker = [&] {
        std::lock_guard lock(m);
        woke = true;
        cv.notify_all();
    };
    std::string bytes;
    for (;;) {
        {
            std::lock_guard lock(m);
            // Cleared before the poll, not after: a pool thread may call the waker before
            // poll_frame has even returned, and clearing later would wipe out that wake and leave
            // the wait below stuck.
            woke = false;
        }
        ResponseFrame f = body.poll_frame(waker);
        if (f.kind == ResponseFrame::Kind::End) break;
        ASSERT_NE(f.kind, ResponseFrame::Kind::Failed);
        if (f.kind == ResponseFrame::Kind::Data) {
            bytes += f.data.view();
            continue;
        }
        std::unique_lock lock(m);
        // The predicate lets the wait return at once when the wake came first, and ignores
        // spurious wakeups.
        cv.wait(lock, [&] { return woke; });
    }
    EXPECT_EQ(bytes, "abcdef");
    // One refusal is enough, since a body that finds the cache cold leaves the rest of the file to
    // the pool. The thread count shows that a read really left this thread.
    EXPECT_GE(testing_page_cache::PageCacheAs::refused(), 1u);
    EXPECT_GE(pool.thread_count(), 1u);
}

// A producer that plays a script of answers.
struct ScriptedProducer final : http::ChunkProducer {
    std::deque<http::ChunkPoll> script;
    bool* released = nullptr;
    ~ScriptedProducer() override {
        if (released) *released = true;
    }
    http::ChunkPoll poll_next(const http::Waker&) override {
        // An exhausted script means a clean end, so scripts list only what comes before it.
        if (script.empty()) return http::ChunkPoll::end();
        auto p = std::move(script.front());
        script.pop_front();
        return p;
    }
};

struct ScriptedTrailers final : http::TrailerSource {
    http::TrailerPoll answer;
    // The answer is moved out, so this source is good for one ask only.
    http::TrailerPoll poll_trailers(const http::Waker&) override { return std::move(answer); }
};

http::ChunkPoll chunk(std::size_t n) { return http::ChunkPoll::data(SharedBytes(digits(n))); }

// In "too long" the second chunk would bring the total to 12 of 10, so it is withheld, yet the
// event counts it. "too short" is found only at the producer's end, with 6 of 10. An error and a
// panic give the same failure text and differ only in their event.
TEST(StreamedBodyTest, LengthsFramesAndFailures) {
    struct Case {
        std::string name;
        std::optional<std::uint64_t> declared;
        std::vector<http::ChunkPoll> script;
        std::vector<std::size_t> sizes;
        std::string error;  // empty: ends cleanly
        std::vector<std::string> events;
    } cases[] = {
        {"exact", 10, {chunk(4), chunk(6)}, {4, 6}, "", {"[DEBUG] response_stream_completed: streaming response completed conn=7"}},
        {"too long", 10, {chunk(6), chunk(6)}, {6}, "response stream length mismatch",
         {"[WARN] response_stream_length_mismatch: streaming response length mismatch; closing connection conn=7 "
          "\"declared_bytes\": 10 \"emitted_bytes\": 12"}},
        {"too short", 10, {chunk(6)}, {6}, "response stream length mismatch",
         {"[WARN] response_stream_length_mismatch: streaming response length mismatch; closing connection conn=7 "
          "\"declared_bytes\": 10 \"emitted_bytes\": 6"}},
        {"split", std::nullopt, {chunk(150)}, {64, 64, 22}, "", {"[DEBUG] response_stream_completed: streaming response completed conn=7"}},
        {"empty chunks skipped", std::nullopt, {chunk(0), chunk(3), chunk(0)}, {3}, "",
         {"[DEBUG] response_stream_completed: streaming response completed conn=7"}},
        {"failed", std::nullopt, {chunk(3), http::ChunkPoll::failed("boom")}, {3}, "response stream failed",
         {"[WARN] response_stream_producer_error: streaming response producer failed; closing connection conn=7"}},
        {"panicked", std::nullopt, {http::ChunkPoll::panicked()}, {}, "response stream failed",
         {"[ERROR] response_stream_producer_panic: streaming response producer panicked; closing connection conn=7"}},
    };
    for (auto& c : cases) {
        auto sink = std::make_shared<events::testing::RecordingSink>();
        auto producer = std::make_unique<ScriptedProducer>();
        bool released = false;
        producer->released = &released;
        for (auto& p : c.script) producer->script.push_back(std::move(p));
        http::StreamBody s;
        s.declared_length = c.declared;
        s.producer = std::move(producer);
        StreamedBody body(std::move(s), 64, events::EventEmitter(sink), 7);
        std::vector<std::size_t> sizes;
        std::string bytes;
        ResponseFrame last = pull_all(body, sizes, bytes);
        EXPECT_EQ(sizes, c.sizes) << c.name;
        EXPECT_EQ(last.kind, c.error.empty() ? ResponseFrame::Kind::End : ResponseFrame::Kind::Failed) << c.name;
        EXPECT_EQ(last.error, c.error) << c.name;
        // Checked while the body is alive: it must let go of its producer with the final frame,
        // not wait for its own destruction.
        EXPECT_TRUE(released) << c.name;
        EXPECT_EQ(sink->lines(), c.events) << c.name;
    }
}

TEST(StreamedBodyTest, TrailersAndCancellation) {
    auto make = [](std::shared_ptr<events::EventSink> sink, http::HeaderBlock trailers) {
        http::StreamBody s;
        // The empty script ends at once, so the trailers are the first thing these bodies produce.
        s.producer = std::make_unique<ScriptedProducer>();
        auto t = std::make_unique<ScriptedTrailers>();
        t->answer = http::TrailerPoll::trailers(std::move(trailers));
        s.trailer_source = std::move(t);
        // Declared in other letter case than the trailer "x-sum" sent below, which must still
        // match.
        s.trailer_names = std::vector<std::string>{"X-Sum"};
        // Returned as a prvalue and so built directly in the caller's variable; the class can be
        // neither copied nor moved.
        return StreamedBody(std::move(s), 64, events::EventEmitter(sink));
    };
    http::HeaderBlock ok;
    ASSERT_TRUE(ok.try_append("x-sum", "1"));
    auto sink = std::make_shared<events::testing::RecordingSink>();
    {
        StreamedBody body = make(sink, ok);
        std::vector<std::size_t> sizes;
        std::string bytes;
        http::HeaderBlock got;
        EXPECT_EQ(pull_all(body, sizes, bytes, &got).kind, ResponseFrame::Kind::End);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].value.view(), "1");
    }

    http::HeaderBlock stray;
    ASSERT_TRUE(stray.try_append("x-other", "1"));
    sink = std::make_shared<events::testing::RecordingSink>();
    {
        StreamedBody body = make(sink, stray);
        std::vector<std::size_t> sizes;
        std::string bytes;
        ResponseFrame f = pull_all(body, sizes, bytes);
        EXPECT_EQ(f.error, "response stream failed");
    }
    // Read after the body is gone: the stray name is reported first, then the general failure, and
    // destroying a body that already failed adds no cancellation event.
    EXPECT_EQ(sink->lines(),
              (std::vector<std::string>{
                  "[WARN] response_stream_producer_error: response trailer outside declared set; closing connection",
                  "[WARN] response_stream_producer_error: streaming response producer failed; closing connection"}));

    sink = std::make_shared<events::testing::RecordingSink>();
    bool released = false;
    {
        auto producer = std::make_unique<ScriptedProducer>();
        producer->released = &released;
        producer->script.push_back(chunk(3));
        // Leaves the stream unfinished, so closing the scope is what releases the producer and
        // emits the cancellation.
        producer->script.push_back(http::ChunkPoll::pending());
        http::StreamBody s;
        s.producer = std::move(producer);
        StreamedBody body(std::move(s), 64, events::EventEmitter(sink), 3);
        EXPECT_EQ(body.poll_frame(nullptr).kind, ResponseFrame::Kind::Data);
        EXPECT_EQ(body.poll_frame(nullptr).kind, ResponseFrame::Kind::Pending);
    }
    EXPECT_TRUE(released);
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"[DEBUG] response_stream_cancelled: streaming response cancelled conn=3"}));
}

// The same whether the tracker points to its body or holds it, made in place.
TEST(WriteTrackedBodyTest, FinishesExactlyOnce) {
    // The counter comes by reference so that its change is seen between polls: still 0 after the
    // data frame, 1 once End is returned, with the body not yet destroyed.
    const auto run = [](ResponseBodyStream& body, const int& finished, bool drop_early) {
        if (drop_early) return;
        EXPECT_EQ(body.size_hint().upper, std::optional<std::uint64_t>(2));
        const ResponseFrame data = body.poll_frame(nullptr);
        EXPECT_EQ(data.kind, ResponseFrame::Kind::Data);
        EXPECT_EQ(data.data.view(), "ab");
        EXPECT_EQ(finished, 0);
        EXPECT_EQ(body.poll_frame(nullptr).kind, ResponseFrame::Kind::End);
        EXPECT_EQ(finished, 1);
    };
    for (bool held : {false, true}) {
        for (bool drop_early : {false, true}) {
            int finished = 0;
            const auto on_finish = [&finished] { ++finished; };
            if (held) {
                WriteTrackedBody<decltype(on_finish), FullBody> body(std::in_place, on_finish, std::string("ab"));
                run(body, finished, drop_early);
            } else {
                // Inner is deduced as a unique_ptr to FullBody, so this takes the pointer path,
                // while the branch above keeps the FullBody inside the wrapper.
                WriteTrackedBody body(std::make_unique<FullBody>(std::string("ab")), on_finish);
                run(body, finished, drop_early);
            }
            // After a full run the destructor's release finds the flag set and does nothing; after
            // an early drop that release is the one call.
            EXPECT_EQ(finished, 1) << held << drop_early;
        }
    }
}

}  // namespace
}  // namespace tarnwick::connection
