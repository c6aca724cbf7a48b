// Serve configuration defaults and checks, the server build and its failure
// order, and the server-wide limits.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/test_descriptors.hpp"
#include "core/server_builder.hpp"
#include "core/test_capture_sink.hpp"

namespace tarnwick::core {
namespace {

namespace fsys = std::filesystem;

// F_GETFD fails with -1 on a closed descriptor. The answer is about the number alone, so a test
// has to ask before another open can reuse it.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The socket is neither bound nor listening, which is enough here because build() only looks at
// whether a descriptor is present. The check is an EXPECT since a fatal gtest assertion cannot be
// used in a function that returns a value.
UniqueFd stream_socket(int family) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd.valid());
    return fd;
}

// A directory holding one small file, removed with its contents at scope end. file() gives tests a
// path that exists but is not a directory.
class TempRoot {
public:
    TempRoot() {
        // mkdtemp replaces the X characters in place, so the template must be a writable array;
        // dir_ takes a copy of the resulting path before the array goes away.
        char tmpl[] = "/tmp/tarnwick-builder-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement.
        std::ofstream(fsys::path(dir_) / "file.txt") << "x";
    }
    ~TempRoot() { fsys::remove_all(dir_); }
    std::string dir() const { return dir_; }
    std::string file() const { return (fsys::path(dir_) / "file.txt").string(); }

private:
    std::string dir_;
};

// Pins the defaults, then changes a few fields and checks that the derived runtime configuration
// carries the changes while untouched limits keep their own defaults.
TEST(ServeConfig, DefaultsAndDerivedRuntimeConfig) {
    ServeConfig s;
    EXPECT_EQ(s.root, ".");
    EXPECT_EQ(s.default_content_type, "application/octet-stream");
    EXPECT_TRUE(s.extra_response_headers.empty());
    EXPECT_EQ(s.max_listing_entries, 4096u);
    EXPECT_EQ(s.max_listing_response_bytes, 1048576u);
    EXPECT_EQ(s.max_extra_response_headers, 32u);
    EXPECT_EQ(s.max_extra_response_header_bytes, 8192u);
    EXPECT_EQ(s.static_policy, staticfiles::StaticPolicy{});
    EXPECT_FALSE(s.static_policy.directory_listing || s.static_policy.follow_symlinks || s.static_policy.allow_dotfiles);
    EXPECT_TRUE(s.static_policy.etag && s.static_policy.last_modified);
    EXPECT_TRUE(s.validate().empty());

    // These three overrides must reach three different parts of the derived configuration: the
    // response policy, the limits and the bind address.
    s.error_policy = ErrorPolicy::Empty;
    s.max_connections = 5;
    s.bind_address.port(0);
    auto cfg = s.to_runtime_config();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->limits.max_connections, 5u);
    EXPECT_EQ(cfg->limits.max_active_tunnels, 64u);
    EXPECT_EQ(cfg->limits.header_read_timeout, Duration::from_secs(10));
    EXPECT_EQ(cfg->bind_address, s.bind_address);
    EXPECT_EQ(cfg->response_policy.error_policy, ErrorPolicy::Empty);
    EXPECT_EQ(cfg->response_policy.date_policy, DatePolicy::System);
    EXPECT_FALSE(cfg->response_policy.server_identification);
    EXPECT_EQ(cfg->proxy.proxy_protocol_timeout, Duration::from_secs(5));
    EXPECT_FALSE(cfg->tls || cfg->tls_reloadable || cfg->capture_peer_certificate_chain);
}

// Tests both listing bounds at their edges: 0 is refused, and for the entry count 10485760 is
// accepted while 10485761 is not.
TEST(ServeConfig, ListingBoundsFollowTheLimits) {
    struct Case {
        std::function<void(ServeConfig&)> set;
        // The joined issue text expected from validate(); empty means the configuration is valid.
        std::string text;
    } cases[] = {
        {[](auto& s) { s.max_listing_entries = 0; }, "max_listing_entries must be > 0: got 0"},
        {[](auto& s) { s.max_listing_entries = 10485760; }, ""},
        {[](auto& s) { s.max_listing_entries = 10485761; },
         "max_listing_entries must be <= 10485760 (entries): got 10485761"},
        {[](auto& s) { s.max_listing_response_bytes = 0; }, "max_listing_response_bytes must be > 0: got 0"},
        {[](auto& s) { s.max_listing_response_bytes = 10485761; },
         "max_listing_response_bytes must be <= 10485760 (10 MiB): got 10485761"},
        {[](auto& s) {
             // Several faults are reported together in a fixed order that differs from the order
             // of assignment here: max_headers comes first, then the response bytes, then the
             // entries.
             s.max_listing_entries = 0;
             s.max_listing_response_bytes = 0;
             s.max_headers = 0;
         },
         "max_headers must be > 0: got 0; max_listing_response_bytes must be > 0: got 0; "
         "max_listing_entries must be > 0: got 0"},
    };
    for (const auto& c : cases) {
        ServeConfig s;
        c.set(s);
        EXPECT_EQ(join_issues(s.validate()), c.text);
        auto cfg = s.to_runtime_config();
        // Deriving the runtime configuration must fail on the same issues, with the error prefix
        // in front. A success is mapped to an empty string so both outcomes compare in one line.
        EXPECT_EQ(cfg ? std::string() : cfg.error().display(), c.text.empty() ? "" : "configuration error: " + c.text);
    }
}

// Many cases carry two faults, and the error that comes back shows which check runs first. The
// event count shows whether the root had been opened by then. The first case has listeners but no
// configuration, which is not enough to build.
TEST(ServerBuilder, FailureOrder) {
    TempRoot tmp;
    const std::string unix_tls =
        "configuration error: TLS requires a TCP listener; Unix-domain sockets are plaintext and H3 is unavailable "
        "over them";
    // Starts from a valid root so that a case fails only through what its callback changes; the
    // callback may replace the root too.
    auto serve_with = [&](std::function<void(ServeConfig&)> f) {
        auto s = std::make_shared<ServeConfig>();
        s->root = tmp.dir();
        f(*s);
        return std::shared_ptr<const ServeConfig>(std::move(s));
    };
    // A default-made reloadable configuration is enough, because the listener check only looks at
    // whether the pointer is set.
    auto tls_runtime = [] {
        RuntimeConfig r;
        r.tls_reloadable = std::make_shared<ReloadableTlsConfig>();
        return r;
    };
    auto bad_runtime = [] {
        RuntimeConfig r;
        r.limits.max_headers = 0;
        return r;
    };
    struct Case {
        const char* name;
        std::function<ServerBuilder(ServerBuilder)> setup;
        std::string error;  // empty: builds
        // Number of root events expected; it can be 1 even for a case that fails, when the fault
        // is found after the root is opened.
        int root_events;
    } cases[] = {
        {"nothing",
         [](ServerBuilder b) { return std::move(b).bind({}).unix_listener(stream_socket(AF_UNIX)); },
         "configuration error: runtime configuration or serve configuration required", 0},
        {"runtime only", [](ServerBuilder b) { return std::move(b).runtime_config({}); }, "", 0},
        {"bad runtime", [&](ServerBuilder b) { return std::move(b).runtime_config(bad_runtime()); },
         "configuration error: max_headers must be > 0: got 0", 0},
        {"bad runtime hides bad serve",
         [&](ServerBuilder b) {
             // The missing root would give a different error text, so seeing the max_headers error
             // proves that the runtime configuration is checked first.
             return std::move(b).runtime_config(bad_runtime()).serve_config(serve_with([](auto& s) {
                 s.root = "/nonexistent-root";
             }));
         },
         "configuration error: max_headers must be > 0: got 0", 0},
        {"serve limits", [&](ServerBuilder b) { return std::move(b).serve_config(serve_with([](auto& s) {
             // With no runtime configuration the limits are derived from the serve configuration,
             // and this zero is caught there.
             s.max_listing_entries = 0;
         })); },
         "configuration error: max_listing_entries must be > 0: got 0", 0},
        {"runtime governs serve limits",
         [&](ServerBuilder b) {
             // The same kind of zero limit passes here, since the given runtime configuration is
             // used and the serve limits are never turned into one. The root is still opened,
             // hence one event.
             return std::move(b).runtime_config({}).serve_config(serve_with([](auto& s) {
                 s.max_listing_entries = 0;
                 s.max_headers = 0;
             }));
         },
         "", 1},
        {"response settings before root",
         [&](ServerBuilder b) {
             // Both the header and the root are bad; the header error must win, with no attempt to
             // open the root showing in the result.
             return std::move(b).serve_config(serve_with([](auto& s) {
                 s.extra_response_headers = {{"ETag", "x"}};
                 s.root = "/nonexistent-root";
             }));
         },
         "configuration error: extra response header is runtime- or representation-owned: ETag", 0},
        {"extra header limits of the serve config",
         [&](ServerBuilder b) {
             // Two headers against a maximum of 1. The maximum in the message comes from the serve
             // configuration, not from a runtime limit.
             return std::move(b).serve_config(serve_with([](auto& s) {
                 s.extra_response_headers = {{"x-a", "1"}, {"x-b", "2"}};
                 s.max_extra_response_headers = 1;
             }));
         },
         "configuration error: too many extra response headers: maximum is 1", 0},
        {"root is a file",
         [&](ServerBuilder b) { return std::move(b).serve_config(serve_with([&](auto& s) { s.root = tmp.file(); })); },
         "configuration error: " + staticfiles::FsError::root_not_a_directory().display(), 0},
        {"root missing",
         [&](ServerBuilder b) {
             return std::move(b).serve_config(serve_with([](auto& s) { s.root = "/nonexistent-root"; }));
         },
         "configuration error: " + os_error_text(ENOENT), 0},
        {"unix with tls after the root",
         [&](ServerBuilder b) {
             // TLS with only a Unix-domain listener is refused last, after the root event has gone
             // out, so this case expects both an error and one event.
             return std::move(b)
                 .runtime_config(tls_runtime())
                 .serve_config(serve_with([](auto&) {}))
                 .unix_listener(stream_socket(AF_UNIX));
         },
         unix_tls, 1},
        {"unix with tls and tcp",
         [&](ServerBuilder b) {
             // A default endpoint still counts as an address to bind, so the TCP source is not
             // absent and TLS is accepted beside the Unix-domain listener.
             return std::move(b)
                 .runtime_config(tls_runtime())
                 .serve_config(serve_with([](auto&) {}))
                 .unix_listener(stream_socket(AF_UNIX))
                 .bind({});
         },
         "", 1},
        {"unix with tls and a bound tcp listener",
         [&](ServerBuilder b) {
             // An adopted TCP descriptor satisfies the TLS rule just as an address does. Without a
             // serve configuration no root is opened, so no event is expected.
             return std::move(b)
                 .runtime_config(tls_runtime())
                 .unix_listener(stream_socket(AF_UNIX))
                 .tcp_listener(stream_socket(AF_INET));
         },
         "", 0},
        {"unix plaintext",
         [&](ServerBuilder b) { return std::move(b).runtime_config({}).unix_listener(stream_socket(AF_UNIX)); }, "",
         0},
    };
    // Counted before any case creates its sockets, to compare with the count after the loop.
    const std::size_t fds_before = testing_fds::open_descriptors();
    for (const auto& c : cases) {
        // A fresh emitter for each case keeps events of earlier cases out of the count.
        testing::CapturingEmitter out;
        auto result = c.setup(ServerBuilder().emitter(out.emitter)).build();
        EXPECT_EQ(result ? std::string() : result.error().display(), c.error) << c.name;
        if (!result) {
            EXPECT_EQ(result.error().kind(), ServerError::Kind::Config) << c.name;
        }
        const auto events = out.sink->take();
        ASSERT_EQ(events.size(), static_cast<std::size_t>(c.root_events)) << c.name;
        for (const auto& e : events) {
            EXPECT_EQ(e.kind, events::EventKind::RootInitialized);
            EXPECT_EQ(e.severity, events::Severity::Info);
            EXPECT_EQ(e.message, "root initialized");
            EXPECT_TRUE(e.fields.empty());
        }
        if (result) {
            // Building must not advance the lifecycle; it leaves the created state only when the
            // server is started.
            EXPECT_EQ(result->lifecycle->state(), LifecycleState::Created) << c.name;
        }
    }
    // Each result dies with its loop pass, so sockets and opened roots must be gone whether the
    // build succeeded or failed.
    EXPECT_EQ(testing_fds::open_descriptors(), fds_before);
}

// With no configuration the build fails at its first check, and both descriptors must be closed by
// then, although the failed result is still alive.
TEST(ServerBuilder, FailureClosesListeners) {
    UniqueFd unix_fd = stream_socket(AF_UNIX);
    UniqueFd tcp_fd = stream_socket(AF_INET);
    // The raw numbers are read before the owners are moved into the builder, as they are needed
    // afterwards to ask whether the descriptors are closed.
    const int unix_raw = unix_fd.get();
    const int tcp_raw = tcp_fd.get();
    auto r = ServerBuilder().unix_listener(std::move(unix_fd)).tcp_listener(std::move(tcp_fd)).build();
    ASSERT_FALSE(r);
    EXPECT_FALSE(fd_open(unix_raw));
    EXPECT_FALSE(fd_open(tcp_raw));
}

// Setting an address after a descriptor must close the descriptor at once, not when the builder is
// later consumed or destroyed.
TEST(ServerBuilder, BindReplacesAndClosesAHeldListener) {
    UniqueFd tcp_fd = stream_socket(AF_INET);
    const int raw = tcp_fd.get();
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    auto b = ServerBuilder().tcp_listener(std::move(tcp_fd)).bind(ep);
    EXPECT_FALSE(fd_open(raw));
    auto r = std::move(b).runtime_config({}).build();
    ASSERT_TRUE(r);
    ASSERT_NE(r->tcp_listener.address(), nullptr);
    // Port 0 comes back unchanged because building only records the address and binds nothing.
    EXPECT_EQ(*r->tcp_listener.address(), ep);
}

// Uses values away from the defaults, such as 7 entries instead of 4096, so a setting that failed
// to reach the responder would show.
TEST(ServerBuilder, StaticServiceFromTheServeConfig) {
    TempRoot tmp;
    testing::CapturingEmitter out;
    auto serve = std::make_shared<ServeConfig>();
    serve->root = tmp.dir();
    serve->default_content_type = "text/plain";
    serve->extra_response_headers = {{"Cache-Control", "no-store"}};
    serve->max_listing_entries = 7;
    serve->max_listing_response_bytes = 9000;
    serve->error_policy = ErrorPolicy::Empty;
    serve->static_policy.allow_dotfiles = true;
    serve->bind_address.port(0);
    auto r = ServerBuilder().serve_config(serve).emitter(out.emitter).build();
    ASSERT_TRUE(r);
    // The address in the serve configuration goes into the runtime configuration only; the
    // listener source stays absent unless bind() or tcp_listener() is called.
    EXPECT_TRUE(r->tcp_listener.is_absent());
    EXPECT_EQ(r->runtime_config.bind_address, serve->bind_address);
    ASSERT_TRUE(r->static_service);
    const auto& svc = *r->static_service;
    // The root reports its resolved path, so the expected value is made canonical too; the
    // temporary directory may be reached through a symbolic link.
    EXPECT_EQ(svc.root().root_path(), fsys::canonical(tmp.dir()).string());
    EXPECT_TRUE(svc.root().policy().allow_dotfiles);
    EXPECT_EQ(svc.default_content_type(), "text/plain");
    EXPECT_TRUE(std::ranges::equal(svc.extra_response_headers(), serve->extra_response_headers));
    EXPECT_EQ(svc.max_listing_entries(), 7u);
    EXPECT_EQ(svc.max_listing_response_bytes(), 9000u);
    EXPECT_EQ(svc.error_policy(), staticfiles::ErrorPolicy::Empty);
    EXPECT_TRUE(r->emitter == out.emitter);
    EXPECT_FALSE(r->unix_listener.valid());
}

// The prepared server is the sole owner of the root and the listener once built, so leaving the
// inner block must close both.
TEST(ServerBuilder, DroppedPreparedServerClosesEverything) {
    TempRoot tmp;
    int root_fd = -1;
    int unix_raw = -1;
    {
        auto serve = std::make_shared<ServeConfig>();
        serve->root = tmp.dir();
        UniqueFd unix_fd = stream_socket(AF_UNIX);
        unix_raw = unix_fd.get();
        auto r = ServerBuilder().serve_config(serve).unix_listener(std::move(unix_fd)).build();
        ASSERT_TRUE(r);
        root_fd = r->static_service->root().dir_fd();
        // Confirms that the descriptors are open first; without this the checks after the block
        // could pass on numbers that were never valid.
        EXPECT_TRUE(fd_open(root_fd));
        EXPECT_TRUE(fd_open(unix_raw));
    }
    EXPECT_FALSE(fd_open(root_fd));
    EXPECT_FALSE(fd_open(unix_raw));
}

// The three sizes differ, so pools wired to the wrong limit would be noticed.
TEST(SharedLimits, PoolsSizedByTheConfigAndShared) {
    testing::CapturingEmitter out;
    RuntimeConfig cfg;
    cfg.limits.max_file_streams = 2;
    cfg.limits.max_in_flight_requests = 3;
    cfg.limits.max_active_tunnels = 4;
    auto limits = SharedLimits::create(cfg, out.emitter);
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->file_streams.capacity(), 2u);
    EXPECT_EQ(limits->in_flight.capacity(), 3u);
    EXPECT_EQ(limits->tunnels.capacity(), 4u);
    EXPECT_TRUE(limits->emitter == out.emitter);

    // One permit is taken through the clone and one through the outer struct, which uses up the
    // capacity of 2. The third attempt, through the service object, fails only if all three share
    // one pool.
    ServiceLimits copy = limits->service->clone();
    auto a = copy.file_streams.try_acquire();
    auto b = limits->file_streams.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(limits->service->file_streams.try_acquire());  // both permits are out
    auto t = copy.tunnels->try_acquire();
    ASSERT_TRUE(t);
    // One of 4 tunnel permits was taken through the clone, so the outer pool must show 3 left.
    EXPECT_EQ(limits->tunnels.available(), 3u);
    ASSERT_TRUE(copy.in_flight);
    EXPECT_EQ(copy.in_flight->capacity(), 3u);
    EXPECT_TRUE(copy.emitter == out.emitter);
    // Releasing the clone's permit raises the shared pool from 0 to 1 available; the other permit
    // is still held.
    a.reset();
    EXPECT_EQ(limits->file_streams.available(), 1u);

    // A zero limit is refused by the configuration check, so no pools are returned.
    cfg.limits.max_active_tunnels = 0;
    auto bad = SharedLimits::create(cfg, out.emitter);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "configuration error: max_active_tunnels must be > 0: got 0");
}

}  // namespace
}  // namespace tarnwick::core
