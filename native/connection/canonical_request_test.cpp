/*
 * Runs the request checks over tables of small requests and compares the outcome with exact text,
 * so a changed status, wording or order of checks shows up as a failing row. make builds each
 * request by hand, without the engine. The first table and the event test go through run, which
 * uses tight limits and flattens the result into strings. The other tests call the functions
 * themselves with wide limits, so that size refusals stay out of the way, and some set
 * head_tokenised to reach the path for heads the engine already checked.
 */
#include "connection/canonical_request.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events/testing_sinks.hpp"

namespace tarnwick::connection::request {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Puts the parts into a request unchecked, so malformed methods, names and values reach the code
// under test as written. head_tokenised keeps its default here; a test that needs it sets it
// afterwards.
Http1Request make(std::string method, std::string target, Fields fields,
                  http::HttpVersion version = http::HttpVersion::Http11) {
    Http1Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.version = version;
    // Order and duplicates are kept, since the Host and Content-Length cases depend on repeated
    // fields.
    for (auto& [name, value] : fields) r.fields.push_back({name, SharedBytes::copy(value)});
    return r;
}

// Either target and authority are filled or refusal is, and the other side stays empty. That lets
// one row of expected strings describe success and failure alike.
struct Outcome {
    std::string target;           // on success
    std::string authority;        // on success, "-" when absent
    std::string refusal;          // display text of the refusal
    std::vector<std::string> events;
};

// Takes the request by value because canonical_request empties its fields: the caller's table row
// stays intact. The default limits are 16 target bytes and 64 header bytes, and the connection id
// 9 is what the expected events show as conn=9.
Outcome run(Http1Request r, Limits limits = {16, 64}) {
    // Shared with the emitter, so the recorded lines can still be read after the temporary emitter
    // is gone.
    auto sink = std::make_shared<events::testing::RecordingSink>();
    auto head = canonical_request(r, limits, false, 9, events::EventEmitter(sink));
    Outcome out;
    if (head) {
        out.target = head->target.raw.raw();
        out.authority = head->authority.value_or("-");
    } else {
        out.refusal = head.error().display();
    }
    out.events = sink->lines();
    return out;
}

TEST(CanonicalRequest, HeadsAndRefusals) {
    struct Case {
        Http1Request request;
        std::string target;
        // "-" expects an accepted head without an authority, and an empty string goes with a
        // refusal.
        std::string authority;
        std::string refusal;
    };
    // One slash and 16 letters make 17 bytes, one more than run's limit of 16.
    const std::string long_path = "/" + std::string(16, 'a');
    const std::vector<Case> cases = {
        {make("GET", "/a?b=1", {{"Host", "example.com"}}), "/a?b=1", "example.com", ""},
        {make("GET", "/a", {}), "/a", "-", ""},
        {make("CONNECT", "h:443", {}), "/", "h:443", ""},
        {make("CONNECT", "h:443", {{"host", "h:443"}}), "/", "h:443", ""},
        {make("G@T", "/", {}), "", "", "rejected (400): invalid method: G@T"},
        {make("OPTIONS", "*", {}), "", "", "rejected (405): method not allowed: OPTIONS"},
        {make("GET", "http://h/a", {}), "", "", "rejected (400): absolute-form request target not allowed"},
        {make("GET", "http://h/" + std::string(20, 'a'), {}), "", "", "rejected (414): request target too long"},
        {make("GET", "h:443", {}), "", "", "rejected (405): method not allowed: GET"},
        {make("GET", "//a", {}), "", "", "rejected (400): invalid request target: authority-form URI not supported"},
        {make("GET", long_path, {}), "", "", "rejected (414): request target too long"},
        {make("GET", "/", {{"Host", "a"}, {"Host", "b"}}), "", "", "rejected (400): conflicting Host headers"},
        {make("GET", "/", {{"Host", "a b"}}), "", "", "rejected (400): invalid Host header"},
        {make("GET", "/", {{"Host", "caf\xE9"}}), "", "", "rejected (400): invalid Host header"},
        {make("GET", "/", {{"Host", "a:80:1"}}), "", "", "rejected (400): invalid Host header"},
        {make("CONNECT", "a:1", {{"Host", "b:1"}}), "", "", "rejected (400): conflicting authority metadata"},
        {make("GET", "/", {{"bad name", "x"}}), "", "", "rejected (400): invalid header name: bad name"},
        {make("GET", "/", {{"x", std::string("a\x01", 2)}}), "", "", "rejected (400): invalid header value for x"},
        // 64 bytes of names and values pass, 65 do not.
        {make("GET", "/", {{"x", std::string(63, 'v')}}), "/", "-", ""},
        {make("GET", "/", {{"x", std::string(64, 'v')}}), "", "", "rejected (431): request headers too large"},
        {make("GET", "/", {{"bad name", std::string(64, 'v')}}), "", "", "rejected (431): request headers too large"},
        {make("GET", "/", {}, http::HttpVersion::Http3), "", "", "rejected (505): unsupported HTTP version: HTTP/3"},
    };
    for (const auto& tc : cases) {
        const Outcome o = run(tc.request);
        // The row is const and run worked on a copy, so its method and target can still be printed
        // here.
        EXPECT_EQ(o.refusal, tc.refusal) << tc.request.method << " " << tc.request.target;
        EXPECT_EQ(o.target, tc.target) << tc.request.target;
        EXPECT_EQ(o.authority, tc.authority) << tc.request.target;
    }
}

// The head takes the request's fields over: every one, in order, names as
// received and values trimmed.
TEST(CanonicalRequest, TheHeadHoldsTheFieldsInOrderTrimmed) {
    // Trimming touches only the ends: "\tv w " becomes "v w" with its inner space. A value of a
    // single space becomes empty, but its field must still be in the head.
    Http1Request request = make("GET", "/", {{"Host", "h"}, {"X-A-Name-Longer-Than-Inline", "\tv w "}, {"x", " "}});
    auto head = canonical_request(request, {100, 1000}, false, 1, events::EventEmitter(nullptr));
    // An assertion that ends the test, because the lines below dereference head, which holds no
    // value after a refusal.
    ASSERT_TRUE(head.ok());
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : head->headers) fields.emplace_back(f.name, std::string(f.value.view()));
    EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                          {"Host", "h"}, {"X-A-Name-Longer-Than-Inline", "v w"}, {"x", ""}}));
    EXPECT_EQ(head->authority, "h");
}

// A head the engine tokenised is not checked for tokens and control bytes
// again, but its names still have a length limit the tokeniser lacks.
TEST(CanonicalRequest, ATokenisedHeadIsStillRefusedForALongName) {
    // The longest accepted name has 256 bytes, and 257 is the first refused.
    struct Case {
        std::size_t name_bytes;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {256, ""},
        {257, "rejected (400): invalid header name: " + std::string(257, 'n')},
    };
    for (const auto& tc : cases) {
        // The header limit of 1000 bytes leaves room for the long name, so the 400 for its length
        // is not hidden by a 431.
        Http1Request request = make("GET", "/", {{"Host", "h"}, {std::string(tc.name_bytes, 'n'), "v"}});
        // With this set, and with "n" being a valid name character, the refusal can come only from
        // the length check.
        request.head_tokenised = true;
        auto head = canonical_request(request, {100, 1000}, false, 1, events::EventEmitter(nullptr));
        EXPECT_EQ(head ? std::string() : head.error().display(), tc.refusal) << tc.name_bytes;
    }
}

// The head takes a target it keeps whole over from the request (one longer
// than a string's inline room has a block of its own): its path and query
// read the same, and an authority read from a target is kept as read.
TEST(CanonicalRequest, ATargetTakenOverKeepsItsPathQueryAndAuthority) {
    struct Case {
        std::string method;
        std::string target;
        std::string host;
        // The whole target for a path, but "/" for CONNECT, whose target ends up in the authority
        // instead.
        std::string canonical;
        std::string path;
        std::string query;  // "-" when absent
        std::string authority;
    };
    // Used as both target and Host in the CONNECT row, because the two must agree or the request
    // is refused.
    const std::string far_host = "a-host-name-longer-than-inline:443";
    const std::vector<Case> cases = {
        {"GET", "/a-path-longer-than-inline?q=1", "h", "/a-path-longer-than-inline?q=1",
         "/a-path-longer-than-inline", "q=1", "h"},
        {"GET", "/a-path-longer-than-inline", "h", "/a-path-longer-than-inline", "/a-path-longer-than-inline", "-",
         "h"},
        {"GET", "/a?b", "h", "/a?b", "/a", "b", "h"},
        {"CONNECT", far_host, far_host, "/", "/", "-", far_host},
    };
    // Both settings must give the same head: skipping the repeated byte checks may not change how
    // the target is split.
    for (const bool tokenised : {false, true}) {
        for (const auto& tc : cases) {
            // Built anew for each round, since the call may move the target as well as the fields
            // out of it. The messages below print from tc for the same reason.
            Http1Request request = make(tc.method, tc.target, {{"Host", tc.host}});
            request.head_tokenised = tokenised;
            auto head = canonical_request(request, {100, 1000}, false, 1, events::EventEmitter(nullptr));
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on an accepted head.
            ASSERT_TRUE(head.ok()) << tc.target << " " << head.error().display();
            EXPECT_EQ(head->target.raw.raw(), tc.canonical) << tc.target;
            EXPECT_EQ(head->target.path(), tc.path) << tc.target;
            // The "-" keeps a missing query apart from one that is present but empty.
            EXPECT_EQ(head->target.query().value_or("-"), tc.query) << tc.target;
            EXPECT_EQ(head->authority.value_or("-"), tc.authority) << tc.target;
            EXPECT_EQ(head->method.as_str(), tc.method) << tc.target;
        }
    }
}

// A tokenised target is not checked for controls and spaces again, and its
// form still is.
TEST(CanonicalRequest, ATokenisedTargetKeepsItsFormRefusals) {
    // The forms differ in status as well as text: GET with "h:443" is a method refusal (405),
    // while "a@b/c" and "a/b" are target refusals (400) with different reasons. An empty refusal
    // expects acceptance.
    struct Case {
        std::string method;
        std::string target;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"GET", "/a?b", ""},
        {"GET", "//a", "rejected (400): invalid request target: authority-form URI not supported"},
        {"GET", "a/b", "rejected (400): invalid request target: request target must start with '/'"},
        {"GET", "a@b/c", "rejected (400): invalid request target: authority-form URI not supported"},
        {"OPTIONS", "*", "rejected (405): method not allowed: OPTIONS"},
        {"GET", "h:443", "rejected (405): method not allowed: GET"},
        {"GET", "http://h/a", "rejected (400): absolute-form request target not allowed"},
    };
    for (const auto& tc : cases) {
        Http1Request request = make(tc.method, tc.target, {{"Host", "h"}});
        request.head_tokenised = true;
        auto head = canonical_request(request, {100, 1000}, false, 1, events::EventEmitter(nullptr));
        EXPECT_EQ(head ? std::string() : head.error().display(), tc.refusal) << tc.target;
    }
}

// The first target is 17 bytes against a limit of 16, and the event reports both numbers.
TEST(CanonicalRequest, SizeRefusalsEmitTheirEvents) {
    EXPECT_EQ(run(make("GET", "/" + std::string(16, 'a'), {})).events,
              std::vector<std::string>{"[DEBUG] request_target_too_long: request target too long conn=9 "
                                       "\"target_bytes\": 17 \"limit_bytes\": 16"});
    // An overlong CONNECT target has the same event kind but its own message: 14 letters and
    // ":443" make 18 bytes.
    EXPECT_EQ(run(make("CONNECT", std::string(14, 'h') + ":443", {})).events,
              std::vector<std::string>{"[DEBUG] request_target_too_long: CONNECT authority too long conn=9 "
                                       "\"target_bytes\": 18 \"limit_bytes\": 16"});
    // The name adds one byte to the 64 of the value, giving 65. This event carries only the limit,
    // not the size reached.
    EXPECT_EQ(run(make("GET", "/", {{"x", std::string(64, 'v')}})).events,
              std::vector<std::string>{"[DEBUG] header_bytes_rejected: request headers too large conn=9 "
                                       "\"limit_bytes\": 64"});
    // Conflicting Host fields are refused too, but not for size, so nothing is recorded.
    EXPECT_TRUE(run(make("GET", "/", {{"Host", "a"}, {"Host", "b"}})).events.empty());
}

// Two Content-Length fields are refused even when they agree; equal values only change the wording
// from conflicting to duplicate. Names match without regard to case.
TEST(CanonicalRequest, Framing) {
    struct Case {
        Fields fields;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {{{"content-length", "5"}}, ""},
        {{{"transfer-encoding", "chunked"}}, ""},
        {{{"Content-Length", "5"}, {"content-length", "5"}}, "rejected (400): duplicate Content-Length headers"},
        {{{"content-length", "5"}, {"content-length", "6"}}, "rejected (400): conflicting Content-Length headers"},
        {{{"content-length", "5"}, {"transfer-encoding", "chunked"}},
         "rejected (400): conflicting Transfer-Encoding and Content-Length"},
    };
    for (const auto& tc : cases) {
        // The temporary request lives until the end of this statement, long enough for the call
        // that reads its fields through a span.
        auto r = check_framing(make("POST", "/", tc.fields).fields);
        EXPECT_EQ(r ? std::string() : r.error().display(), tc.refusal);
    }
}

// The one pass over the fields finds what a pass per name found: only the
// first content-length and expect count, and only when they are visible text.
TEST(CanonicalRequest, FieldScan) {
    struct Case {
        Fields fields;
        // Empty both when the field is missing and when the first one is unusable: after "x1", a
        // later "5" is not taken instead.
        std::optional<std::uint64_t> declared;
        bool transfer_encoding;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt, false, ""},
        {{{"Content-Length", "12"}, {"content-length", "12"}}, 12, false, ""},
        {{{"content-length", "x1"}, {"content-length", "5"}}, std::nullopt, false, ""},
        {{{"content-length", "1\x01"}}, std::nullopt, false, ""},
        {{{"Transfer-Encoding", "chunked"}, {"content-lengths", "3"}}, std::nullopt, true, ""},
        {{{"Expect", " 100-continue "}, {"expect", "other"}}, std::nullopt, false, "100-continue"},
        {{{"expect", "a\x01"}, {"expect", "b"}}, std::nullopt, false, ""},
        {{{"expects", "a"}, {"expect", "b"}}, std::nullopt, false, "b"},
    };
    for (const auto& tc : cases) {
        // Kept in a named variable because scan.expect is a view into the field's bytes and is
        // read after the scan.
        const Http1Request r = make("POST", "/", tc.fields);
        const FieldScan scan = scan_fields(r.fields);
        EXPECT_EQ(scan.declared, tc.declared);
        EXPECT_EQ(scan.transfer_encoding, tc.transfer_encoding);
        EXPECT_EQ(scan.expect, tc.expect);
    }
}

// "trailers" must be a whole list element, in any case, in the first te field: a parameter such as
// ";q=1" or a place in a second field does not count. HTTP/1.0 never qualifies here.
TEST(CanonicalRequest, TrailersAndContinue) {
    struct Case {
        Fields fields;
        http::HttpVersion version;
        bool accepts;
    };
    const std::vector<Case> cases = {
        {{{"te", "gzip, TRAILERS"}}, http::HttpVersion::Http11, true},
        {{{"te", "gzip, TRAILERS"}}, http::HttpVersion::Http10, false},
        {{{"te", "trailers;q=1"}}, http::HttpVersion::Http11, false},
        {{{"te", "gzip"}, {"te", "trailers"}}, http::HttpVersion::Http11, false},
        {{}, http::HttpVersion::Http11, false},
    };
    for (const auto& tc : cases) {
        Http1Request request = make("GET", "/", tc.fields, tc.version);
        auto head = canonical_request(request, {100, 1000}, false, 1, events::EventEmitter(nullptr));
        ASSERT_TRUE(head.ok());
        EXPECT_EQ(accepts_trailers(*head), tc.accepts) << tc.fields.size();
    }
    EXPECT_TRUE(is_100_continue("100-Continue"));
    // No trimming happens in this function; scan_fields has already trimmed the value it reports.
    EXPECT_FALSE(is_100_continue("100-continue "));
    EXPECT_FALSE(is_100_continue("100-continues"));
}

}  // namespace
}  // namespace tarnwick::connection::request
