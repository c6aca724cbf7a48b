// The pipe between a producing thread and a streamed response body: order,
// wake-ups, back-pressure, the three ways the data ends, a receiver that
// goes away, and the fixed trailers of a stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/chunk_channel.hpp"

namespace tarnwick::http {
namespace {

// Polls until an answer other than Pending, sleeping on the waker in between.
struct Asker {
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m; set by the waker, which may run on the producer's thread.
    bool woken = false;
    int wakes = 0;

    ChunkPoll next(ChunkProducer& p) {
        const Waker waker = [this] {
            std::lock_guard lock(m);
            woken = true;
            ++wakes;
            cv.notify_all();
        };
        while (true) {
            {
                std::lock_guard lock(m);
                // Cleared before the poll, not after it: a wake that comes between the poll and
                // the wait then stays recorded, and the wait returns at once instead of hanging.
                woken = false;
            }
            ChunkPoll r = p.poll_next(waker);
            if (r.kind != ChunkPoll::Kind::Pending) return r;
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return woken; });
        }
    }
};

std::string describe(const ChunkPoll& r) {
    switch (r.kind) {
        case ChunkPoll::Kind::Pending: return "pending";
        case ChunkPoll::Kind::Chunk: return "chunk " + r.chunk.to_string();
        case ChunkPoll::Kind::Failed: return "failed " + r.error;
        case ChunkPoll::Kind::Panicked: return "panicked";
        case ChunkPoll::Kind::End: return "end";
    }
    return "?";
}

TEST(ChunkPipe, ItemsArriveInOrderAndTheEndComesLast) {
    enum class Ending { Finish, Fail, Abandon };
    struct Case {
        const char* label;
        Ending ending;
        // The fourth answer, after the three chunks.
        const char* last;
    };
    const Case cases[] = {
        {"finished", Ending::Finish, "end"},
        {"failed", Ending::Fail, "failed boom"},
        {"sender dropped without an end", Ending::Abandon, "panicked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ChunkPipe pipe = make_chunk_pipe();
        // The sender moves into the thread's closure and is destroyed with it when the thread
        // ends. Left in pipe, an abandoned sender would stay alive and the receiver would wait for
        // ever.
        std::thread producer([&, sender = std::move(pipe.sender)]() mutable {
            for (const char* s : {"a", "bc", "d"}) EXPECT_TRUE(sender.send(SharedBytes::copy(s)));
            if (c.ending == Ending::Finish) sender.finish();
            if (c.ending == Ending::Fail) sender.fail("boom");
        });
        Asker asker;
        std::vector<std::string> got;
        // Four answers are the three chunks and the ending; a producer must not be asked again
        // after that.
        for (int i = 0; i < 4; ++i) got.push_back(describe(asker.next(*pipe.receiver)));
        producer.join();
        EXPECT_EQ(got, (std::vector<std::string>{"chunk a", "chunk bc", "chunk d", c.last}));
    }
}

TEST(ChunkPipe, WaitingReceiverIsWokenBySend) {
    ChunkPipe pipe = make_chunk_pipe();
    std::atomic<int> wakes{0};
    const Waker waker = [&] { ++wakes; };
    // Finds nothing and so leaves the waker registered for the send below.
    EXPECT_EQ(pipe.receiver->poll_next(waker).kind, ChunkPoll::Kind::Pending);
    EXPECT_TRUE(pipe.sender.send(SharedBytes::copy("x")));
    // send calls the waker on this thread before it returns, so the count is already exact.
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_EQ(describe(pipe.receiver->poll_next(waker)), "chunk x");
    pipe.sender.finish();  // nobody waits: the data end needs no wake-up
    EXPECT_EQ(describe(pipe.receiver->poll_next(waker)), "end");
    EXPECT_EQ(wakes.load(), 1);
}

TEST(ChunkPipe, FullPipeHoldsTheProducerBack) {
    ChunkPipe pipe = make_chunk_pipe();
    constexpr int kCapacity = static_cast<int>(kStreamChannelCapacity);
    std::atomic<int> sent{0};
    std::thread producer([&, sender = std::move(pipe.sender)]() mutable {
        // One chunk more than the pipe holds: 17 for a capacity of 16.
        for (int i = 0; i < kCapacity + 1; ++i) {
            if (!sender.send(SharedBytes::copy(std::to_string(i)))) return;
            ++sent;
        }
        sender.finish();
    });
    while (sent.load() < kCapacity) std::this_thread::yield();
    // Gives the producer time to get one send too many through. A slow producer cannot make the
    // check fail, since the count has already reached the capacity.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sent.load(), kCapacity);  // the 17th waits for room
    Asker asker;
    // Taking one item makes the room that the waiting send needs.
    EXPECT_EQ(describe(asker.next(*pipe.receiver)), "chunk 0");
    for (int i = 1; i <= kCapacity; ++i)
        EXPECT_EQ(describe(asker.next(*pipe.receiver)), "chunk " + std::to_string(i));
    EXPECT_EQ(describe(asker.next(*pipe.receiver)), "end");
    producer.join();
    // Read after the join, because the last increment may come later than the receipt of its
    // chunk.
    EXPECT_EQ(sent.load(), kCapacity + 1);
}

TEST(ChunkPipe, DroppedReceiverReleasesAWaitingSender) {
    ChunkPipe pipe = make_chunk_pipe(1);
    // Fills the only place, so the next send has to wait.
    ASSERT_TRUE(pipe.sender.send(SharedBytes::copy("queued")));
    EXPECT_FALSE(pipe.sender.receiver_gone());
    // Starts as true, so only a send that returned false can pass the check below.
    std::atomic<bool> result{true};
    std::thread producer([&] { result = pipe.sender.send(SharedBytes::copy("blocked")); });
    // The outcome does not depend on timing: a send already waiting is released, and one that
    // starts after the close is refused.
    pipe.receiver.reset();
    producer.join();
    EXPECT_FALSE(result.load());
    EXPECT_TRUE(pipe.sender.receiver_gone());
    // The one place is not waited for any more; the closed pipe refuses the chunk at once.
    EXPECT_FALSE(pipe.sender.send(SharedBytes::copy("later")));
}

TEST(StreamBody, TrailersAreDeclaredAndYieldedOnce) {
    HeaderBlock block;
    ASSERT_TRUE(block.try_append("X-Sum", "1"));
    // The same name in another case: declared once, under its first spelling, but kept as a field
    // of its own.
    ASSERT_TRUE(block.try_append("x-sum", "2"));
    ASSERT_TRUE(block.try_append("x-other", "3"));
    auto trailers = Trailers::validate(std::move(block));
    ASSERT_TRUE(trailers);
    // The length of 5 is only recorded; nothing here compares it with the producer, which has no
    // data.
    StreamBody body = make_stream_body(ended_chunk_producer(), 5, std::move(trailers).value());
    EXPECT_EQ(body.declared_length, 5u);
    EXPECT_EQ(body.trailer_names, (std::vector<std::string>{"X-Sum", "x-other"}));
    // An empty waker will do, as this producer answers at once and never calls it.
    EXPECT_EQ(body.producer->poll_next({}).kind, ChunkPoll::Kind::End);
    TrailerPoll t = body.trailer_source->poll_trailers({});
    ASSERT_EQ(t.kind, TrailerPoll::Kind::Trailers);
    EXPECT_EQ(t.block.size(), 3u);

    StreamBody plain = make_stream_body(ended_chunk_producer(), std::nullopt);
    // Without trailers the names are absent, not an empty list.
    EXPECT_FALSE(plain.declared_length || plain.trailer_names || plain.trailer_source);
}

}  // namespace
}  // namespace tarnwick::http
