// Limits and their texts, response policy and settings, the runtime check,
// per-connection copies and the server error texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "core/runtime_config.hpp"

namespace tarnwick::core {
namespace {

// Joins the issues into one string so that a case compares a single text. Limits that pass have no
// issues and give the empty string, which is why an empty expected text stands for success in the
// tables below.
std::string issues_text(const RuntimeLimits& l) { return join_issues(l.validate()); }

// The text takes the largest of s, ms, µs and ns in which the value is at least 1, then writes the
// rest as a decimal fraction without trailing zeros. So 1500 ns becomes 1.5µs, and 999,999,999 ns
// stays in ms because it is short of a second. Seconds are the top unit: an hour is 3600s. Zero
// has no such unit and is written 0s.
TEST(DurationText, UnitsAndFractions) {
    struct Case {
        // The two-value form is seconds, then nanoseconds: {1, 1000} is one second and 1000 ns,
        // hence 1.000001s.
        Duration d;
        // The micro sign is spelled as its two UTF-8 bytes, so the expected text does not depend
        // on the source encoding. The hex escape ends at the s, which is not a hex digit.
        const char* text;
    } cases[] = {
        {Duration{}, "0s"},
        {Duration::from_secs(10), "10s"},
        {Duration::from_millis(1500), "1.5s"},
        {Duration::from_millis(250), "250ms"},
        {Duration{1, 1000}, "1.000001s"},
        {Duration::from_nanos(999), "999ns"},
        {Duration::from_nanos(1), "1ns"},
        {Duration::from_micros(1), "1\xC2\xB5s"},
        {Duration::from_nanos(1500), "1.5\xC2\xB5s"},
        {Duration::from_nanos(1'000'001), "1.000001ms"},
        {Duration{0, 999'999'999}, "999.999999ms"},
        {Duration::from_secs(3600), "3600s"},
        {Duration::max(), "18446744073709551615.999999999s"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.text);
}

// A default-built record has to validate, since the other tests start from it and change single
// fields. A changed default must also be changed here.
TEST(RuntimeLimits, DefaultsPass) {
    RuntimeLimits l;
    EXPECT_TRUE(l.validate().empty());
    EXPECT_EQ(l.max_connections, 64u);
    EXPECT_EQ(l.max_file_streams, 32u);
    // 131072 bytes is 128 KiB, well inside the accepted range of 64 to 1048576.
    EXPECT_EQ(l.stream_chunk_size, 131072u);
    // No value means no limit on requests; a stored 0 is an error, as the bounds test below shows.
    EXPECT_FALSE(l.max_requests_per_connection);
    EXPECT_EQ(l.max_active_tunnels, 64u);
}

// Each case alters default limits and expects the complete joined text, so a second, unwanted
// issue would fail the case too. Where a bound is inclusive, the table pairs the last accepted
// value with the first refused one, such as 64 and 63 for stream_chunk_size.
TEST(RuntimeLimits, EachBoundWithItsText) {
    // The sum is 2305843009213693952, which is 2 to the power 61. It fits in 64 bits, so the
    // addition cannot wrap round to a small, valid value.
    const std::uint64_t over = MAX_SEMAPHORE_PERMITS + 1;
    // Shared by the permit-count cases, which differ in field name and value. The lambdas and
    // texts that use these two locals are built while both are still in scope.
    const std::string permits = "<= 2305843009213693951 (the largest permit count of a server semaphore)";
    struct Case {
        // Takes the limits by reference and edits them in place. The generic lambdas in the table
        // are instantiated for RuntimeLimits when they are stored here.
        std::function<void(RuntimeLimits&)> set;
        std::string text;  // empty: passes
    } cases[] = {
        {[](auto& l) { l.max_connections = 0; }, "max_connections must be > 0: got 0"},
        {[&](auto& l) { l.max_connections = over; }, "max_connections must be " + permits + ": got 2305843009213693952"},
        {[](auto& l) { l.max_connections = MAX_SEMAPHORE_PERMITS; }, ""},
        {[](auto& l) { l.max_file_streams = 0; }, "max_file_streams must be > 0: got 0"},
        {[&](auto& l) { l.max_in_flight_requests = over; },
         "max_in_flight_requests must be " + permits + ": got 2305843009213693952"},
        {[&](auto& l) { l.max_active_tunnels = UINT64_MAX; },
         "max_active_tunnels must be " + permits + ": got 18446744073709551615"},
        {[](auto& l) { l.header_read_timeout = {}; }, "header_read_timeout must be > 0: got 0s"},
        {[](auto& l) { l.tls_handshake_timeout = {}; }, "tls_handshake_timeout must be > 0: got 0s"},
        {[](auto& l) { l.graceful_shutdown_timeout = {}; }, "graceful_shutdown_timeout must be > 0: got 0s"},
        {[](auto& l) { l.keep_alive_idle_timeout = {}; }, "keep_alive_idle_timeout must be > 0: got 0s"},
        {[](auto& l) { l.response_write_timeout = {}; }, "response_write_timeout must be > 0: got 0s"},
        {[](auto& l) { l.handler_timeout = Duration::from_secs(3600); },
         "handler_timeout must be <= connection_total_timeout: got 3600s"},
        {[](auto& l) {
             // An hour is refused in the case above, where the total is the default 60 s. Here the
             // same value passes, because a zero total switches the comparison off; the zero total
             // is itself accepted.
             l.handler_timeout = Duration::from_secs(3600);
             l.connection_total_timeout = {};
         },
         ""},
        {[](auto& l) { l.header_read_timeout = Duration::from_secs(60); }, ""},
        {[](auto& l) { l.header_read_timeout = Duration{60, 1}; },
         "header_read_timeout must be <= connection_total_timeout: got 60.000000001s"},
        {[](auto& l) {
             // With the total lowered to 500 ms, the default header time-out of 10 s would be an
             // issue as well. Header and handler therefore go down to 250 ms, which leaves the 750
             // ms body time-out as the one value above the total.
             l.connection_total_timeout = Duration::from_millis(500);
             l.header_read_timeout = Duration::from_millis(250);
             l.handler_timeout = Duration::from_millis(250);
             l.body_read_timeout = Duration::from_millis(750);
         },
         "body_read_timeout must be <= connection_total_timeout: got 750ms"},
        {[](auto& l) { l.stream_chunk_size = 63; }, "stream_chunk_size must be >= 64: got 63"},
        {[](auto& l) { l.stream_chunk_size = 64; }, ""},
        {[](auto& l) { l.stream_chunk_size = 1048576; }, ""},
        {[](auto& l) { l.stream_chunk_size = 1048577; }, "stream_chunk_size must be <= 1048576 (1 MiB): got 1048577"},
        {[](auto& l) { l.max_request_body_bytes = 1073741824; }, ""},
        {[](auto& l) { l.max_request_body_bytes = 1073741825; },
         "max_request_body_bytes must be <= 1073741824 (1 GiB), or 0 to reject bodies: got 1073741825"},
        {[](auto& l) { l.max_buf_size = 8191; },
         "max_buf_size must be >= 8192 (the minimum of the HTTP/1 protocol engine): got 8191"},
        {[](auto& l) { l.max_buf_size = 8192; }, ""},
        {[](auto& l) { l.max_headers = 0; }, "max_headers must be > 0: got 0"},
        {[](auto& l) { l.max_header_bytes = 1023; }, "max_header_bytes must be >= 1024: got 1023"},
        {[](auto& l) { l.max_header_bytes = 1024; }, ""},
        {[](auto& l) { l.max_header_bytes = 1048577; }, "max_header_bytes must be <= 1048576 (1 MiB): got 1048577"},
        {[](auto& l) { l.max_request_target_bytes = 127; }, "max_request_target_bytes must be >= 128: got 127"},
        {[](auto& l) { l.max_request_target_bytes = 128; }, ""},
        {[](auto& l) { l.max_request_target_bytes = 65536; }, ""},
        {[](auto& l) { l.max_request_target_bytes = 65537; },
         "max_request_target_bytes must be <= 65536 (64 KiB): got 65537"},
        {[](auto& l) { l.max_requests_per_connection = 0; },
         "max_requests_per_connection must be >= 1 or None (unlimited): got 0"},
        {[](auto& l) { l.max_requests_per_connection = 1; }, ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Fresh limits for each round, so that no case inherits a change from the one before.
        RuntimeLimits l;
        cases[i].set(l);
        // The index is printed on failure because several cases share a field and a passing case
        // has no text to tell it by.
        EXPECT_EQ(issues_text(l), cases[i].text) << "case " << i;
    }
}

// The fields are broken in an order unlike the expected one, so the result shows that issues
// follow the order of the checks and not of the assignments. It also shows that validation goes on
// after a failure: 19 fields are set and 18 are reported.
TEST(RuntimeLimits, EveryIssueInTableOrder) {
    RuntimeLimits l;
    l.max_active_tunnels = 0;
    l.response_write_timeout = {};
    l.max_requests_per_connection = 0;
    l.keep_alive_idle_timeout = {};
    l.max_in_flight_requests = 0;
    l.max_request_target_bytes = 1;
    l.max_header_bytes = 1;
    l.max_headers = 0;
    l.max_buf_size = 0;
    l.max_request_body_bytes = UINT64_MAX;
    l.stream_chunk_size = 0;
    l.graceful_shutdown_timeout = {};
    // This is the field that is set but not reported. One second is valid in itself and serves as
    // the measure that the 2 s header and 1001 ms body time-outs exceed.
    l.connection_total_timeout = Duration::from_secs(1);
    l.body_read_timeout = Duration::from_millis(1001);
    // Zero fails the handler's own > 0 check. It is expected once in the list, at the handler's
    // place.
    l.handler_timeout = {};
    l.tls_handshake_timeout = {};
    l.header_read_timeout = Duration::from_secs(2);
    l.max_file_streams = 0;
    l.max_connections = 0;
    const auto issues = l.validate();
    std::vector<std::string> fields;
    // The names alone are enough for the order; the texts of single issues are covered by the
    // bounds test.
    for (const auto& i : issues) fields.push_back(i.field);
    const std::vector<std::string> expected = {
        "max_connections",        "max_file_streams",         "tls_handshake_timeout", "header_read_timeout",
        "handler_timeout",        "body_read_timeout",        "graceful_shutdown_timeout",
        "stream_chunk_size",      "max_request_body_bytes",   "max_buf_size",          "max_headers",
        "max_header_bytes",       "max_request_target_bytes", "max_in_flight_requests",
        "keep_alive_idle_timeout", "max_requests_per_connection", "response_write_timeout", "max_active_tunnels",
    };
    // Comparing the whole vectors catches a missing, repeated or misplaced issue. The indices used
    // next rely on this order: 0 is max_connections, 3 header_read_timeout and 5
    // body_read_timeout.
    EXPECT_EQ(fields, expected);
    // A zero handler time-out is not also compared with the total.
    EXPECT_EQ(join_issues({issues[0], issues[3], issues[5]}),
              "max_connections must be > 0: got 0; header_read_timeout must be <= connection_total_timeout: got 2s; "
              "body_read_timeout must be <= connection_total_timeout: got 1.001s");
}

// A name that passes comes back in lower case, while an error quotes the caller's spelling. The
// ownership match ignores case, since TE and content-range are both refused, and the empty name
// counts as an invalid one.
TEST(ResponsePolicy, StrippedHeaders) {
    struct Case {
        const char* name;
        const char* result;  // lower-cased name, or the error
        bool ok;
    } cases[] = {
        {"X-Frame-Options", "x-frame-options", true},
        {"Content-Length", "stripped response header is runtime-owned and cannot be denylisted: Content-Length", false},
        {"TE", "stripped response header is runtime-owned and cannot be denylisted: TE", false},
        {"content-range", "stripped response header is runtime-owned and cannot be denylisted: content-range", false},
        {"bad name", "invalid stripped response header 'bad name': invalid header name", false},
        {"", "invalid stripped response header '': invalid header name", false},
    };
    for (const auto& c : cases) {
        auto r = ResponsePolicy::check_stripped_header(c.name);
        // An assertion that ends the test, because the next line reads the value or the error
        // according to c.ok and must not read the alternative that the result does not hold.
        ASSERT_EQ(r.ok(), c.ok) << c.name;
        EXPECT_EQ(c.ok ? r.value() : r.error(), c.result);
    }
    // All 257 characters are legal in a header name, so the length alone causes the refusal and
    // its separate text.
    const std::string long_name(257, 'a');
    EXPECT_EQ(ResponsePolicy::check_stripped_header(long_name).error(),
              "invalid stripped response header '" + long_name + "': header name too long");
}

// The policy check stops at the first failure, unlike the limits, which collect them all. The
// server text comes before the stripped names: the case with a line break in it also lists date,
// yet only the server error appears. Among the names the list order decides, so Date is reported
// and the malformed name after it is not.
TEST(ResponsePolicy, ValidateFirstFailureWins) {
    struct Case {
        // Absent and empty differ: no value is valid, while an empty or blank text is an error.
        std::optional<std::string> server;
        std::vector<std::string> stripped;
        const char* error;  // empty: valid
    } cases[] = {
        {std::nullopt, {}, ""},
        {"tarnwick/1", {"x-a", "X-B"}, ""},
        {"   ", {}, "server_identification must not be empty or whitespace-only"},
        {"", {}, "server_identification must not be empty or whitespace-only"},
        {"a\r\nb", {"date"}, "invalid server_identification: invalid header value (contains a control character)"},
        {"ok", {"x-a", "Date", "b c"}, "stripped response header is runtime-owned and cannot be denylisted: Date"},
    };
    for (const auto& c : cases) {
        ResponsePolicy p;
        p.server_identification = c.server;
        p.stripped_response_headers = c.stripped;
        auto r = p.validate();
        // Success is mapped to the empty string so that both outcomes fit one comparison.
        EXPECT_EQ(r ? std::string() : r.error(), c.error);
    }
}

// The checks run in the order content type, number of headers, their total size, then the single
// headers. Reserved names match whole and without regard to case, so SERVER is refused while x-te
// passes even though TE is a runtime-owned name in the policy test.
TEST(ResponseSettings, FirstFailureWins) {
    using V = std::vector<HeaderPair>;
    // One header above the maximum of 32, each with a malformed name. The expected text is the one
    // about the number, which proves that the count is checked before any name is looked at.
    const V many(33, HeaderPair{"bad name", "v"});
    V big;
    // Each name, x-h00 to x-h31, has 5 bytes and each value 251, so a header counts 256 and the 32
    // together exactly 8192. That is the limit in both number and size, and it passes.
    for (int i = 0; i < 32; ++i) big.emplace_back(fmt::format("x-h{:02}", i), std::string(251, 'v'));  // 32 * 256
    V big_plus = big;
    // One byte more in the last value is enough to exceed the size, while the number of headers
    // stays allowed.
    big_plus.back().second += 'v';  // 8193 bytes
    struct Case {
        std::string content_type;
        V headers;
        const char* error;
    } cases[] = {
        {"text/plain", {{"Cache-Control", "no-cache"}}, ""},
        {"", {}, "default content type must be a non-empty value without CR/LF/NUL"},
        {" \t ", {}, "default content type must be a non-empty value without CR/LF/NUL"},
        {"text/\nplain", {}, "invalid default content type: invalid header value (contains a control character)"},
        {"text/plain", many, "too many extra response headers: maximum is 32"},
        {"text/plain", big, ""},
        {"text/plain", big_plus, "extra response headers exceed maximum size of 8192 bytes"},
        {"text/plain", {{"x ok", "v"}}, "invalid extra response header: invalid header name"},
        {"text/plain", {{"x-a", "v\x7f"}}, "invalid extra response header: invalid header value (contains a control character)"},
        {"text/plain", {{"X-A", "  "}}, "invalid extra response header: value for X-A must contain non-whitespace"},
        {"text/plain", {{"SERVER", "x"}}, "extra response header is runtime- or representation-owned: SERVER"},
        {"text/plain", {{"x-a", "1"}, {"Content-Type", "x"}},
         "extra response header is runtime- or representation-owned: Content-Type"},
        {"text/plain", {{"Keep-Alive", "x"}}, "extra response header is runtime- or representation-owned: Keep-Alive"},
        {"text/plain", {{"Transfer-Encoding", "x"}},
         "extra response header is runtime- or representation-owned: Transfer-Encoding"},
        {"text/plain", {{"last-modified", "x"}}, "extra response header is runtime- or representation-owned: last-modified"},
        {"text/plain", {{"x-te", "x"}, {"Vary", "accept"}}, ""},
        {"text/plain", {{"X-Content-Type-Options", "nosniff"}},
         "extra response header is runtime- or representation-owned: X-Content-Type-Options"},
    };
    for (const auto& c : cases) {
        auto r = config::validate_response_settings_default_limits(c.content_type, c.headers);
        // The content type is printed to help find the case; many rows share text/plain, so the
        // two compared texts tell the rest.
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.content_type;
    }
    // Names and values both count towards the size.
    EXPECT_FALSE(config::validate_response_settings("a", V{{"x", "y"}}, 1, 1));
}

// Validation looks at the limits, then the response policy, then the proxy settings, and reports
// the first group that fails. Each configuration below breaks one group fewer from the front, so
// the next group's error comes to light.
TEST(RuntimeConfig, CheckOrderAndTexts) {
    RuntimeConfig ok;
    EXPECT_TRUE(ok.check());
    EXPECT_TRUE(ok.validate());

    RuntimeConfig limits_and_policy;
    // Two limits fail and both are reported, max_connections first although it is set second. The
    // blank server text and the zero proxy time-out stay unmentioned.
    limits_and_policy.limits.max_headers = 0;
    limits_and_policy.limits.max_connections = 0;
    limits_and_policy.response_policy.server_identification = " ";
    limits_and_policy.proxy.proxy_protocol_timeout = {};
    EXPECT_EQ(limits_and_policy.validate().error(), "max_connections must be > 0: got 0; max_headers must be > 0: got 0");
    // check() carries the same text as validate() but as a ServerError of kind Config, whose
    // display adds the prefix.
    auto err = limits_and_policy.check().error();
    EXPECT_EQ(err.kind(), ServerError::Kind::Config);
    EXPECT_EQ(err.display(),
              "configuration error: max_connections must be > 0: got 0; max_headers must be > 0: got 0");

    RuntimeConfig policy_and_proxy;
    // The policy error gets its own prefix and hides the zero proxy time-out set on the next line.
    policy_and_proxy.response_policy.stripped_response_headers = {"upgrade"};
    policy_and_proxy.proxy.proxy_protocol_timeout = {};
    EXPECT_EQ(policy_and_proxy.validate().error(),
              "invalid response_policy: stripped response header is runtime-owned and cannot be denylisted: upgrade");

    RuntimeConfig proxy_only;
    proxy_only.proxy.proxy_protocol_timeout = {};
    // The expected wording is taken from the proxy's own validation, so this test fixes the prefix
    // alone and survives a change of that wording.
    const std::string proxy_text = proxy_only.proxy.validate().error().display();
    EXPECT_EQ(proxy_only.validate().error(), "invalid trusted_proxy: " + proxy_text);
}

// A per-connection copy keeps limits, policy and address but drops the reloadable TLS
// configuration and the certificate-capture flag. The connection settings are then derived from
// that copy, not from the source configuration.
TEST(RuntimeConfig, DefaultsAndPerConnectionCopy) {
    RuntimeConfig cfg;
    EXPECT_EQ(cfg.bind_address.address().to_string(), "127.0.0.1");
    EXPECT_EQ(cfg.bind_address.port(), 8000);
    EXPECT_EQ(cfg.proxy.proxy_protocol_timeout, Duration::from_secs(5));
    EXPECT_EQ(cfg.proxy.forwarded_max_bytes, 4096u);
    EXPECT_EQ(cfg.proxy.forwarded_max_elements, 16u);
    EXPECT_FALSE(cfg.proxy.proxy_protocol || cfg.proxy.forwarded_standard || cfg.proxy.forwarded_legacy ||
                 cfg.proxy.trust_unix_local);

    // This and the following values differ from the defaults, so a copy that fell back to default
    // fields would be noticed.
    cfg.limits.max_buf_size = 9000;
    cfg.limits.max_requests_per_connection = 7;
    cfg.response_policy.stripped_response_headers = {"x-a"};
    cfg.response_policy.server_identification = "srv";
    cfg.response_policy.date_policy = DatePolicy::Suppress;
    // Set together with the capture flag so that their absence from the copy is a real change.
    cfg.tls_reloadable = std::make_shared<ReloadableTlsConfig>();
    cfg.capture_peer_certificate_chain = true;
    cfg.bind_address.port(9);

    const RuntimeConfig copy = cfg.per_connection_copy();
    EXPECT_EQ(copy.limits.max_buf_size, 9000u);
    EXPECT_EQ(copy.response_policy.stripped_response_headers, cfg.response_policy.stripped_response_headers);
    EXPECT_EQ(copy.bind_address.port(), 9);
    EXPECT_FALSE(copy.tls);
    EXPECT_FALSE(copy.tls_reloadable);
    EXPECT_FALSE(copy.capture_peer_certificate_chain);

    auto s = copy.connection_settings();
    // The settings are dereferenced below, so a failure has to end the test here.
    ASSERT_TRUE(s);
    EXPECT_EQ(s->max_buf_size, 9000u);
    EXPECT_EQ(s->max_requests_per_connection, 7u);
    EXPECT_EQ(s->response_policy.server_identification, "srv");
    EXPECT_EQ(s->response_policy.date_policy, DatePolicy::Suppress);
    // Neither time-out was set above, so the defaults of 10 s and 60 s must come through.
    EXPECT_EQ(s->header_read_timeout, Duration::from_secs(10));
    EXPECT_EQ(s->connection_total_timeout, Duration::from_secs(60));
    EXPECT_EQ(s->stream_chunk_size, 131072u);

    // Deriving the settings validates the limits again, so a copy edited later is still caught.
    // The error is the plain limit text without a configuration prefix.
    RuntimeConfig bad = copy;
    bad.limits.max_headers = 0;
    EXPECT_EQ(bad.connection_settings().error(), "max_headers must be > 0: got 0");
}

// Fixes the prefix of each kind and how an I/O failure is put into it: one made from an errno adds
// its number in brackets, while a custom one shows just its message. The number 98 is the Linux
// value of EADDRINUSE.
TEST(ServerError, Texts) {
    struct Case {
        ServerError e;
        std::string text;
    } cases[] = {
        {ServerError::bind(IoFailure::os(EADDRINUSE)), "failed to bind: Address already in use (os error 98)"},
        {ServerError::config("x"), "configuration error: x"},
        {ServerError::already_started(), "server already started"},
        {ServerError::not_started(), "server not started"},
        {ServerError::accept(IoFailure::custom(IoErrorKind::Other, "boom")), "accept error: boom"},
        {ServerError::tls("t"), "TLS setup error: t"},
        {ServerError::transport("u"), "transport error: u"},
        {ServerError::shutdown_timed_out(), "graceful shutdown timed out"},
        {ServerError::startup("s"), "startup error: s"},
        {ServerError::runtime("r"), "terminal runtime error: r"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

}  // namespace
}  // namespace tarnwick::core
