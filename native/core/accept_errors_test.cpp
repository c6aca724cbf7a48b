// Accept-error classification, reporting and back-off runs.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/accept_errors.hpp"
#include "core/accept_loop.hpp"
#include "core/test_capture_sink.hpp"

namespace tarnwick::core {
namespace {

namespace asio = boost::asio;
using events::EventKind;
using events::Severity;

// Runs the handler with a sleeper that records each wait and answers `shutdown`.
struct Harness {
    testing::CapturingEmitter out;
    // Kept across calls to handle, so successive errors on one Harness form a run just as they do
    // in the accept loop.
    AcceptErrorState state;
    std::vector<std::uint64_t> waits_ms;
    bool shutdown = false;

    bool handle(const IoFailure& error) {
        // A new context for each error: the recording sleeper never really waits, so run() returns
        // as soon as the coroutine has finished.
        asio::io_context io;
        // The coroutine reads `this` from the lambda's closure, not from its own frame, so
        // `sleeper` has to stay alive until run() returns.
        accept::BackoffSleeper sleeper = [this](Duration d) -> asio::awaitable<bool> {
            waits_ms.push_back(d.as_millis_saturating());
            co_return shutdown;
        };
        std::optional<bool> answer;
        asio::co_spawn(io, accept::handle_accept_error(error, sleeper, state, out.emitter),
                       [&](std::exception_ptr e, bool r) {
                           // Rethrowing here carries a handler's exception out of io.run() and
                           // into the test, instead of losing it.
                           if (e) std::rethrow_exception(e);
                           answer = r;
                       });
        io.run();
        EXPECT_TRUE(answer.has_value());
        // A missing answer has already failed the expectation above; true, meaning stop, is merely
        // a value to return.
        return answer.value_or(true);
    }
};

// Twelve equal errors go past both limits: the tenth is the second one reported, and from the
// eighth on the wait stays at the table's last entry, 500 ms.
TEST(AcceptErrors, LongRunReportsFirstAndTenthAndCapsTheWait) {
    Harness h;
    const IoFailure err = IoFailure::os(ECONNABORTED);
    for (int i = 0; i < 12; ++i) EXPECT_FALSE(h.handle(err));
    EXPECT_EQ(h.waits_ms, (std::vector<std::uint64_t>{1, 2, 4, 8, 50, 100, 250, 500, 500, 500, 500, 500}));
    const auto events = h.out.sink->take();
    // Errors 1 and 10 are reported; the next report would come at error 20.
    ASSERT_EQ(events.size(), 2u);
    const std::string text = os_error_text(ECONNABORTED);
    EXPECT_EQ(events[0].message, "accept error: " + text);
    EXPECT_EQ(events[1].message, "accept error (10 consecutive): " + text);
    for (const auto& e : events) {
        EXPECT_EQ(e.severity, Severity::Debug);
        EXPECT_EQ(e.kind, EventKind::ListenerTransientError);
        EXPECT_FALSE(e.connection_id);
        EXPECT_EQ(e.fields, (std::vector{events::EventField::Str("error_kind", "ConnectionAborted")}));
    }
    // The count includes the ten errors that were not reported.
    EXPECT_EQ(h.state.count, 12u);
}

// Each case feeds one run state a list of errnos and checks after each step whether an event came
// out, which wait was asked for and whether the loop must stop.
TEST(AcceptErrors, Sequences) {
    struct Step {
        int code;
        bool reported;
        std::uint64_t wait_ms;  // 0: no wait
        bool answer;
    };
    struct Case {
        const char* name;
        // In the class-change case EMFILE is reported and waits 1 ms again, since it opens a new
        // run. The later ECONNREFUSED also starts at 1 ms: the earlier transient run is not
        // remembered once another class has come between.
        std::vector<Step> steps;
    } cases[] = {
        {"reset then timeout is one run", {{ECONNRESET, true, 1, false}, {ETIMEDOUT, false, 2, false}}},
        {"class change starts a new run",
         {{ECONNRESET, true, 1, false}, {EPIPE, false, 2, false}, {EMFILE, true, 1, false}, {ENFILE, false, 2, false},
          {ECONNREFUSED, true, 1, false}}},
        {"out of memory goes on", {{ENOMEM, true, 1, false}, {ENOMEM, false, 2, false}}},
        {"persistent ends without waiting", {{EINTR, true, 1, false}, {EINVAL, true, 0, true}}},
        {"bad descriptor ends", {{EBADF, true, 0, true}}},
        {"no buffers is exhaustion", {{ENOBUFS, true, 1, false}, {EMFILE, false, 2, false}}},
        {"firewall refusal is transient", {{EPERM, true, 1, false}, {EPROTO, false, 2, false}}},
    };
    for (const auto& c : cases) {
        // A fresh Harness keeps one case's run from leaking into the next.
        Harness h;
        for (const auto& s : c.steps) {
            // Noted before the call, so that a persistent error can be shown to have asked for no
            // wait at all, rather than a wait of zero.
            const std::size_t waits_before = h.waits_ms.size();
            EXPECT_EQ(h.handle(IoFailure::os(s.code)), s.answer) << c.name << " errno " << s.code;
            // Taking the events also empties the sink, so each step counts its own report and not
            // those of earlier steps.
            EXPECT_EQ(h.out.sink->take().size(), s.reported ? 1u : 0u) << c.name << " errno " << s.code;
            if (s.wait_ms == 0) {
                EXPECT_EQ(h.waits_ms.size(), waits_before) << c.name;
            } else {
                ASSERT_EQ(h.waits_ms.size(), waits_before + 1) << c.name;
                EXPECT_EQ(h.waits_ms.back(), s.wait_ms) << c.name << " errno " << s.code;
            }
        }
    }
}

// Pins severity, event kind and reported error kind for each errno. EPERM and EACCES show why the
// kind is not enough: both are named PermissionDenied, but the first is transient and the second
// persistent.
TEST(AcceptErrors, ClassificationByErrno) {
    struct Case {
        int code;
        Severity severity;
        EventKind kind;
        const char* error_kind;
    } cases[] = {
        {ECONNREFUSED, Severity::Debug, EventKind::ListenerTransientError, "ConnectionRefused"},
        {ECONNRESET, Severity::Debug, EventKind::ListenerTransientError, "ConnectionReset"},
        {ECONNABORTED, Severity::Debug, EventKind::ListenerTransientError, "ConnectionAborted"},
        {EPIPE, Severity::Debug, EventKind::ListenerTransientError, "BrokenPipe"},
        {EINTR, Severity::Debug, EventKind::ListenerTransientError, "Interrupted"},
        {EAGAIN, Severity::Warn, EventKind::ListenerTransientError, "WouldBlock"},
        {ETIMEDOUT, Severity::Warn, EventKind::ListenerTransientError, "TimedOut"},
        {EPERM, Severity::Debug, EventKind::ListenerTransientError, "PermissionDenied"},
        {ENETDOWN, Severity::Debug, EventKind::ListenerTransientError, "NetworkDown"},
        {EPROTO, Severity::Debug, EventKind::ListenerTransientError, "Uncategorized"},
        {ENOPROTOOPT, Severity::Debug, EventKind::ListenerTransientError, "Uncategorized"},
        {EHOSTDOWN, Severity::Debug, EventKind::ListenerTransientError, "Uncategorized"},
        {ENONET, Severity::Debug, EventKind::ListenerTransientError, "Uncategorized"},
        {EHOSTUNREACH, Severity::Debug, EventKind::ListenerTransientError, "HostUnreachable"},
        {EOPNOTSUPP, Severity::Debug, EventKind::ListenerTransientError, "Unsupported"},
        {ENETUNREACH, Severity::Debug, EventKind::ListenerTransientError, "NetworkUnreachable"},
        {ENOMEM, Severity::Error, EventKind::ResourceExhaustion, "OutOfMemory"},
        {EMFILE, Severity::Error, EventKind::ResourceExhaustion, "TooManyOpenFiles"},
        {ENFILE, Severity::Error, EventKind::ResourceExhaustion, "TooManyOpenFiles"},
        {ENOBUFS, Severity::Error, EventKind::ResourceExhaustion, "Uncategorized"},
        {ENOSPC, Severity::Error, EventKind::ResourceExhaustion, "StorageFull"},
        {EINVAL, Severity::Error, EventKind::ListenerPersistentError, "InvalidInput"},
        {EBADF, Severity::Error, EventKind::ListenerPersistentError, "Uncategorized"},
        {ENOTSOCK, Severity::Error, EventKind::ListenerPersistentError, "Uncategorized"},
        {EFAULT, Severity::Error, EventKind::ListenerPersistentError, "Uncategorized"},
        {EACCES, Severity::Error, EventKind::ListenerPersistentError, "PermissionDenied"},
    };
    for (const auto& c : cases) {
        // With a new state each error is the first of its run and is therefore reported; a shared
        // one would swallow repeats of the same class.
        Harness h;
        h.handle(IoFailure::os(c.code));
        const auto events = h.out.sink->take();
        ASSERT_EQ(events.size(), 1u) << c.code;
        EXPECT_EQ(events[0].severity, c.severity) << c.code;
        EXPECT_EQ(events[0].kind, c.kind) << c.code;
        EXPECT_EQ(events[0].fields, (std::vector{events::EventField::Str("error_kind", c.error_kind)})) << c.code;
    }
}

// Covers the step after a successful accept, where the new descriptor is handed to an asio socket.
// The descriptor must have one owner whether that step fails or succeeds, and a failure must be
// treated like an accept error.
TEST(AcceptErrors, FailedRegistrationOfAnAcceptedSocketIsAnAcceptError) {
    asio::io_context io;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The test keeps this end as the client, so that it can observe when the accepted end is
    // closed.
    UniqueFd peer(pair[1]);
    AcceptedFd accepted{UniqueFd(pair[0]), std::nullopt};

    // A socket that cannot take the descriptor: the failure comes back and
    // the descriptor stays with `accepted`, which closes it.
    UnixSocket busy(io);
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
    UniqueFd other_peer(other[1]);
    // An asio socket that is already open refuses a second descriptor, which gives a registration
    // failure without exhausting any real resource.
    busy.assign(asio::local::stream_protocol(), other[0]);
    EXPECT_TRUE(accept::register_accepted(busy, asio::local::stream_protocol(), accepted));
    // After the failure the descriptor is still owned by `accepted`; had the socket taken it as
    // well, it could be closed twice.
    EXPECT_EQ(accepted.fd.get(), pair[0]);
    // Closes the accepted end, so the recv below returns 0, end of stream, instead of blocking.
    accepted.fd.reset();
    char byte;
    EXPECT_EQ(::recv(peer.get(), &byte, 1, 0), 0);  // the client sees the close

    // A fresh socket takes it over.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    peer = UniqueFd(pair[1]);
    accepted.fd = UniqueFd(pair[0]);
    UnixSocket fresh(io);
    EXPECT_FALSE(accept::register_accepted(fresh, asio::local::stream_protocol(), accepted));
    // The value -1 shows that ownership has left `accepted`, so its destructor will not close the
    // descriptor the socket now uses.
    EXPECT_EQ(accepted.fd.get(), -1);
    EXPECT_EQ(fresh.native_handle(), pair[0]);

    // What registration fails with (out of memory, or of watched
    // descriptors) is reported and backed off like an exhausted accept; the
    // loop goes on.
    for (int code : {ENOMEM, ENOSPC}) {
        // Each code gets its own state; in a shared one ENOSPC would continue the ENOMEM run, go
        // unreported and wait 2 ms.
        Harness h;
        EXPECT_FALSE(h.handle(IoFailure::os(code)));
        const auto events = h.out.sink->take();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, EventKind::ResourceExhaustion);
        EXPECT_EQ(h.waits_ms, std::vector<std::uint64_t>{1});
    }
}

// The sleeper's answer becomes the handler's answer. The second error is just as transient as the
// first, so it is the shutdown alone that turns the result to true.
TEST(AcceptErrors, ShutdownDuringWaitEndsTheLoop) {
    Harness h;
    EXPECT_FALSE(h.handle(IoFailure::os(ECONNRESET)));
    h.shutdown = true;
    EXPECT_TRUE(h.handle(IoFailure::os(ECONNRESET)));
    // The second wait of 2 ms was begun before the shutdown was noticed, so it is recorded too.
    EXPECT_EQ(h.waits_ms, (std::vector<std::uint64_t>{1, 2}));
}

// Five errors use the waits 1, 2, 4, 8 and 50 ms. Without the clear the sixth would wait 100 ms
// and go unreported; with it the sixth waits 1 ms and is reported as a first error.
TEST(AcceptErrors, ClearedStateStartsAgain) {
    Harness h;
    for (int i = 0; i < 5; ++i) h.handle(IoFailure::os(EMFILE));
    h.state.clear();
    h.handle(IoFailure::os(EMFILE));
    EXPECT_EQ(h.waits_ms.back(), 1u);
    EXPECT_EQ(h.out.sink->take().size(), 2u);  // the first of each run
}

// Custom errors carry no errno, so their text decides between exhaustion and a persistent failure.
// The answers follow: false for the first, which goes on, and true for the second, which stops.
TEST(AcceptErrors, CustomErrorsUseTheirKindAndText) {
    Harness h;
    EXPECT_FALSE(h.handle(IoFailure::custom(IoErrorKind::Other, "Too Many Open Files in this process")));
    EXPECT_TRUE(h.handle(IoFailure::custom(IoErrorKind::Other, "listener closed")));
    const auto events = h.out.sink->take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, EventKind::ResourceExhaustion);
    // The search lower-cases a copy, so the message keeps the error's own capitals.
    EXPECT_EQ(events[0].message, "accept error: Too Many Open Files in this process");
    EXPECT_EQ(events[1].kind, EventKind::ListenerPersistentError);
    EXPECT_EQ(events[1].fields, (std::vector{events::EventField::Str("error_kind", "Other")}));
}

// The loop's back-off ends when its time has passed or when the shutdown
// fires, whichever is first; a listener that turns ready meanwhile neither
// ends it nor is lost.
TEST(AcceptErrors, BackOffOnTheWakeRacesTheShutdown) {
    // Runs one back-off of `d` on a fresh wake; `before` may fire sources.
    auto run = [](Duration d, const std::function<void(accept::AcceptWake&, asio::ip::tcp::acceptor&)>& before) {
        asio::io_context io;
        asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // Held by pointer so that it can be destroyed below at a chosen point, while the listener
        // and the context it uses still exist.
        auto wake = std::make_unique<accept::AcceptWake>(io.get_executor());
        wake->arm_listener(listener);
        before(*wake, listener);
        std::optional<bool> answer;
        asio::co_spawn(io, wake->back_off(d), [&](std::exception_ptr e, bool r) {
            if (e) std::rethrow_exception(e);
            answer = r;
            // The armed listener wait counts as outstanding work, so without the stop io.run()
            // would not return after the back-off.
            io.stop();  // the listener's wait stays armed
        });
        io.run();
        // Must be read before the wake is destroyed; it tells whether a connection arriving during
        // the back-off was remembered.
        const bool listener_noted = wake->fired(accept::AcceptWake::TcpReadable);
        wake.reset();
        return std::pair(answer, listener_noted);
    };
    const auto nothing = [](accept::AcceptWake&, asio::ip::tcp::acceptor&) {};
    // With no source fired the 1 ms simply passes: false means no shutdown, and the second false
    // that no newcomer was noted.
    EXPECT_EQ(run(Duration::from_millis(1), nothing), std::pair(std::optional(false), false));

    auto [tx, rx] = shutdown_broadcast();
    const auto shut = [&](accept::AcceptWake& wake, asio::ip::tcp::acceptor&) {
        wake.arm_shutdown(rx);
        // Sent before the back-off is spawned, so a shutdown that is already pending must end the
        // wait too, not just one that comes later.
        tx.send();
    };
    // The wait is an hour, so the test finishes promptly only if the shutdown ends it.
    EXPECT_EQ(run(Duration::from_secs(3600), shut).first, true);
    // Huge waits saturate instead of overflowing.
    EXPECT_EQ(run(Duration::max(), shut).first, true);

    // A shutdown from another thread during a long wait; a newcomer on the
    // listener before it stays noted.
    auto [tx2, rx2] = shutdown_broadcast();
    std::thread sender;
    const auto later = [&](accept::AcceptWake& wake, asio::ip::tcp::acceptor& listener) {
        wake.arm_shutdown(rx2);
        // Stays pending on the listener after it is closed here.
        asio::ip::tcp::socket newcomer(listener.get_executor());
        // The kernel completes the connection into the listen backlog, so this blocking connect
        // returns although nobody accepts and the context is not running yet.
        newcomer.connect(listener.local_endpoint());
        sender = std::thread([&] {
            // The pause gives the back-off time to start and the listener time to turn ready
            // before the shutdown is sent.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            tx2.send();
        });
    };
    // True and true: the shutdown ended the wait, and the earlier newcomer did not end it but is
    // still noted for the loop to accept.
    EXPECT_EQ(run(Duration::from_secs(3600), later), std::pair(std::optional(true), true));
    // The thread uses tx2 by reference and must be joined before either goes out of scope;
    // destroying a joinable std::thread terminates the process.
    sender.join();
}

// Covers both ways of recognising exhaustion, by errno and by text in any case. The last entry has
// the kind TooManyOpenFiles but none of the searched phrases, and so does not count.
TEST(AcceptErrors, FdExhaustion) {
    struct Case {
        IoFailure error;
        bool exhausted;
    } cases[] = {
        {IoFailure::os(24), true},
        {IoFailure::os(23), true},
        {IoFailure::os(12), false},
        {IoFailure::os(EINVAL), false},
        {IoFailure::custom(IoErrorKind::Other, "TOO many OPEN files"), true},
        {IoFailure::custom(IoErrorKind::Other, "got EMFILE"), true},
        {IoFailure::custom(IoErrorKind::Other, "ENFILE!"), true},
        {IoFailure::custom(IoErrorKind::Other, "too many files open"), false},
        {IoFailure::custom(IoErrorKind::TooManyOpenFiles, "no descriptors"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(accept::is_fd_exhaustion(c.error), c.exhausted) << c.error.display();
}

// Checks the errno to kind mapping that classification relies on, along with the names and texts
// that end up in reported events.
TEST(IoFailure, KindsAndTexts) {
    struct Case {
        int code;
        IoErrorKind kind;
    } cases[] = {
        {EACCES, IoErrorKind::PermissionDenied}, {ENOENT, IoErrorKind::NotFound},
        {E2BIG, IoErrorKind::ArgumentListTooLong}, {EDEADLK, IoErrorKind::Deadlock},
        {EXDEV, IoErrorKind::CrossesDevices},    {ETXTBSY, IoErrorKind::ExecutableFileBusy},
        {ESPIPE, IoErrorKind::NotSeekable},      {EROFS, IoErrorKind::ReadOnlyFilesystem},
        {EMLINK, IoErrorKind::TooManyLinks},     {EINPROGRESS, IoErrorKind::InProgress},
        {EADDRINUSE, IoErrorKind::AddrInUse},    {EADDRNOTAVAIL, IoErrorKind::AddrNotAvailable},
        {ENOTCONN, IoErrorKind::NotConnected},   {ELOOP, IoErrorKind::FilesystemLoop},
        {ENAMETOOLONG, IoErrorKind::InvalidFilename}, {ENOTEMPTY, IoErrorKind::DirectoryNotEmpty},
        {EDQUOT, IoErrorKind::QuotaExceeded},    {ESTALE, IoErrorKind::StaleNetworkFileHandle},
        {ENOSYS, IoErrorKind::Unsupported},      {EFBIG, IoErrorKind::FileTooLarge},
        {ENOSPC, IoErrorKind::StorageFull},      {EBUSY, IoErrorKind::ResourceBusy},
        {EEXIST, IoErrorKind::AlreadyExists},    {ENOTDIR, IoErrorKind::NotADirectory},
        {EISDIR, IoErrorKind::IsADirectory},     {0, IoErrorKind::Uncategorized},
    };
    // The table ends with 0, which is no error at all and must map to Uncategorized like an errno
    // without a kind of its own.
    for (const auto& c : cases) EXPECT_EQ(io_error_kind_from_errno(c.code), c.kind) << c.code;
    EXPECT_EQ(io_error_kind_name(IoErrorKind::NotFound), "NotFound");
    EXPECT_EQ(io_error_kind_name(IoErrorKind::StaleNetworkFileHandle), "StaleNetworkFileHandle");
    EXPECT_EQ(io_error_kind_name(IoErrorKind::Uncategorized), "Uncategorized");
    // The displayed text joins the system's message with the errno, so this expectation holds for
    // Linux wording and numbering.
    EXPECT_EQ(IoFailure::os(EMFILE).display(), "Too many open files (os error 24)");
    // Asio's eof is not a system error, so it must yield no errno; otherwise its value could be
    // mistaken for an unrelated one.
    const auto eof = IoFailure::from_error_code(boost::asio::error::eof);
    EXPECT_FALSE(eof.os_code());
    EXPECT_EQ(eof.kind(), IoErrorKind::Other);
    // Asio's connection_reset is a system error, so here the errno survives and gives the same
    // kind as a failure built from ECONNRESET directly.
    const auto reset = IoFailure::from_error_code(boost::asio::error::connection_reset);
    EXPECT_EQ(reset.os_code(), ECONNRESET);
    EXPECT_EQ(reset.kind(), IoErrorKind::ConnectionReset);
}

}  // namespace
}  // namespace tarnwick::core
