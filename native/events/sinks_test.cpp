// Sinks: standard-error lines, filtering, discarding and the write loop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/test_threads.hpp"
#include "base/unique_fd.hpp"
#include "events/sinks.hpp"
#include "events/testing_sinks.hpp"

namespace tarnwick::events {
namespace {

// 1709622489 seconds is 2024-03-05T07:08:09Z, the instant the JSON case below spells out; with no
// fraction, its milliseconds print as .000.
const WallTime kWholeSecond{std::chrono::seconds(1709622489)};

// Listing /proc/self/fd needs an open directory descriptor of its own, which is counted too.
// NoLeaks takes both its counts this way, so the extra one cancels out.
std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) n += entry.exists() ? 1 : 0;
    return n;
}

// Every descriptor and thread the suites make is gone when they end.
class NoLeaks : public ::testing::Environment {
public:
    void SetUp() override {
        fds_ = count_entries("/proc/self/fd");
        threads_ = testing_threads::process_threads();
    }
    void TearDown() override {
        EXPECT_EQ(count_entries("/proc/self/fd"), fds_);
        EXPECT_EQ(testing_threads::process_threads_back_to(threads_), threads_);
    }

private:
    std::size_t fds_ = 0, threads_ = 0;
};
// googletest takes ownership of the environment and deletes it. The namespace-scope initializer
// registers it before RUN_ALL_TESTS, with no custom main.
[[maybe_unused]] const auto* const kNoLeaks = ::testing::AddGlobalTestEnvironment(new NoLeaks);

struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

// Returns at end of file, which a pipe reports only once the last descriptor for its write end is
// closed. A read error other than EINTR also ends it, with the bytes gathered so far.
std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Points standard error at target (or closes it when target is -1) for the
// life of the object.
class StderrRedirect {
public:
    // The minimum of 3 keeps the saved copy off descriptors 0 to 2, so closing or replacing
    // standard error can't touch it.
    explicit StderrRedirect(int target) : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)) {
        if (target < 0)
            ::close(STDERR_FILENO);
        else
            ::dup2(target, STDERR_FILENO);
    }
    // dup2 closes whatever descriptor 2 refers to and puts the saved stream back in one step. For
    // a pipe target this drops one of the two write-end descriptors that hold off end of file.
    ~StderrRedirect() { ::dup2(saved_.get(), STDERR_FILENO); }

private:
    UniqueFd saved_;
};

// Everything written to standard error while f runs; a reader drains the pipe
// meanwhile, so writers never wait on a full pipe.
template <class F>
std::string capture_stderr(F&& f) {
    Pipe p;
    std::string out;
    std::thread reader([&] { out = read_all(p.read.get()); });
    {
        StderrRedirect redirect(p.write.get());
        f();
    }
    // The redirect has already ended, so this closes the last write end and the reader sees end of
    // file. Joining first would deadlock.
    p.write.reset();
    reader.join();
    return out;
}

Event sample() {
    Event e = Event(Severity::Warn, EventKind::ConnectionTotalTimeout, "connection total timeout", kWholeSecond)
                  .with_field("limit_ms", std::uint64_t{250});
    e.connection_id = 12;
    return e;
}

TEST(StderrSink, OneLinePerEventInEitherFormat) {
    const struct {
        LogFormat format;
        std::string line;
    } cases[] = {
        {LogFormat::Text, "[WARN] connection_total_timeout: connection total timeout conn=12 \"limit_ms\": 250\n"},
        {LogFormat::Json,
         R"({"schema_version":1,"severity":"WARN","event":"connection_total_timeout",)"
         R"("timestamp":"2024-03-05T07:08:09.000Z","message":"connection total timeout","connection_id":12,)"
         R"("fields":[{"limit_ms":250}]})"
         "\n"},
    };
    for (const auto& c : cases) {
        auto sink = std::make_shared<StderrSink>(c.format);
        const std::string out = capture_stderr([&] {
            // One event goes through the guarded helper and one straight to the sink, hence the
            // line twice in the expected output.
            sinks::emit_event(sink, sample());
            sink->emit(sample());
        });
        EXPECT_EQ(out, c.line + c.line);
    }
}

TEST(StderrSink, ClosedStderrCountsAsWrittenOtherFailuresThrow) {
    StderrSink sink(LogFormat::Text);
    {
        // Writing to the closed descriptor 2 fails with EBADF, which write_all reports as success,
        // so emit has nothing to throw.
        StderrRedirect closed(-1);
        EXPECT_NO_THROW(sink.emit(sample()));
    }
    // On Linux /dev/full opens normally and fails writes with ENOSPC. It is opened after standard
    // error is restored, since an open while descriptor 2 is free could be given that very number.
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    {
        StderrRedirect to_full(full.get());
        EXPECT_THROW(sink.emit(sample()), std::system_error);
        auto shared = std::make_shared<StderrSink>(LogFormat::Json);
        EXPECT_NO_THROW(sinks::emit_event(shared, sample()));  // the line is lost, nothing else
    }
    const auto failed = sinks::write_all(full.get(), "x\n");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "No space left on device (os error 28)");
    EXPECT_TRUE(sinks::write_all(-1, "lost\n").ok());
}

TEST(StderrSink, ConcurrentLinesNeverInterleave) {
    // Lines larger than a pipe's capacity force partial writes, so only the
    // standard-error lock keeps them whole.
    constexpr int kThreads = 4, kLines = 4;
    // A default Linux pipe holds 65,536 bytes, so a line of 26 prefix bytes and 100,000 body bytes
    // can't go in whole.
    constexpr std::size_t kBody = 100'000;
    auto sink = std::make_shared<StderrSink>(LogFormat::Text);
    const std::string out = capture_stderr([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Thread 0 writes only 'a', thread 1 only 'b' and so on, so one foreign byte in a
                // body gives an interleaving away.
                const std::string body(kBody, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i)
                    sinks::emit_event(sink, Event(Severity::Info, EventKind::RequestCompleted, body, kWholeSecond));
            });
        for (auto& th : threads) th.join();
    });
    int seen[kThreads] = {};
    std::size_t pos = 0, lines = 0;
    const std::string prefix = "[INFO] request_completed: ";
    while (pos < out.size()) {
        const std::size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string_view line(out.data() + pos, end - pos);
        ASSERT_EQ(line.size(), prefix.size() + kBody);
        ASSERT_EQ(line.substr(0, prefix.size()), prefix);
        const char c = line[prefix.size()];
        // Bounds the index into seen below; a failed ASSERT leaves the test before the array is
        // touched.
        ASSERT_TRUE(c >= 'a' && c < 'a' + kThreads);
        ASSERT_EQ(line.find_first_not_of(c, prefix.size()), std::string_view::npos);
        ++seen[c - 'a'];
        ++lines;
        pos = end + 1;
    }
    EXPECT_EQ(lines, std::size_t{kThreads * kLines});
    for (int n : seen) EXPECT_EQ(n, kLines);
}

// Has to be a real handler: SIGUSR1 by default ends the process, and an ignored signal would not
// interrupt write.
void on_signal(int) {}

TEST(WriteAll, ResumesAfterInterruptedAndPartialWrites) {
    struct sigaction act = {}, old = {};
    act.sa_handler = on_signal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;  // no SA_RESTART: a blocked write returns early
    ASSERT_EQ(::sigaction(SIGUSR1, &act, &old), 0);

    Pipe p;
    const std::size_t size = 1 << 20;
    std::string data(size, '\0');
    // The pattern repeats after 53 bytes and 4096 is not a multiple of that (77 * 53 = 4081, 15
    // over), so a page lost or written twice shifts what follows and the final comparison fails.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('A' + i % 53);
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread writer([&] {
        ok = sinks::write_all(p.write.get(), data).ok();
        // Gives the reading loop its end of file; with the write end left open its last read would
        // wait forever.
        p.write.reset();
        done = true;
    });
    std::string got;
    char buf[4096];
    for (;;) {
        // A signal that hits a blocked write makes it return EINTR if nothing was moved yet, or a
        // short count if some was: the two cases write_all has to resume from. The thread is
        // joined only after the loop, so its handle is still valid here.
        if (!done) ::pthread_kill(writer.native_handle(), SIGUSR1);
        const ssize_t n = ::read(p.read.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    writer.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST(SeverityFilterSink, PassesAtOrAboveMinimum) {
    // RecordingSink answers enabled with true by default, so the expected column rests on the
    // minimum alone.
    auto inner = std::make_shared<testing::RecordingSink>();
    SeverityFilterSink filter(inner, Severity::Warn);
    const struct {
        Severity severity;
        bool passes;
    } cases[] = {
        {Severity::Debug, false}, {Severity::Info, false}, {Severity::Warn, true}, {Severity::Error, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(filter.enabled(c.severity), c.passes) << display(c.severity);
        filter.emit(Event(c.severity, EventKind::ListenerReady, "m", kWholeSecond));
    }
    EXPECT_EQ(inner->lines(), (std::vector<std::string>{"[WARN] listener_ready: m", "[ERROR] listener_ready: m"}));
    filter.flush();
    EXPECT_EQ(inner->flushes(), 1);

    // Above the minimum the inner sink has the last word.
    SeverityFilterSink over_null(std::make_shared<NullSink>(), Severity::Debug);
    EXPECT_FALSE(over_null.enabled(Severity::Error));
}

TEST(Sinks, EnabledAnswers) {
    NullSink null;
    StderrSink text(LogFormat::Text);
    for (Severity s : {Severity::Debug, Severity::Info, Severity::Warn, Severity::Error}) {
        EXPECT_FALSE(null.enabled(s));
        EXPECT_TRUE(text.enabled(s));
    }
}

}  // namespace
}  // namespace tarnwick::events
