/*
 * Tests a responder that answers HTTP requests from a directory tree on disk. The fixture builds a
 * small tree under a temporary directory. Most tests make a request in memory, pass it to
 * respond() and compare the status, the header lines and a short text form of the body. Several
 * compare against a second computation instead of fixed text: a fresh responder, a repeated
 * normalisation, or an ETag generated from the file's own stat data. The last tests need no files
 * and call the static steps finish_response() and apply_extra_headers() on hand-made plans.
 */
#include "staticfiles/static_responder.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/unique_fd.hpp"
#include "http/http_date.hpp"
#include "http/request_body.hpp"

namespace tarnwick::staticfiles {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Creates the file or replaces its whole content, since O_TRUNC empties an existing one, so tests
// can also use it to change a file between requests. The ASSERT macros return from this helper
// only: the test is marked failed, but the caller goes on running.
void put_file(const std::string& path, std::string_view content) {
    // UniqueFd owns the descriptor, so it is closed on the early return of a failed ASSERT as
    // well.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid()) << path;
    ASSERT_EQ(::write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

// Builds a request with an empty body and the host "localhost", with no socket or parser involved.
// The method text has to be one that Method::parse accepts, because value() is taken unchecked;
// lower-case "get" passes here and is left for the responder to refuse.
http::ServiceRequest make_request(std::string_view method, std::string target, const Headers& headers = {},
                                  bool absolute_form = false) {
    http::HeaderBlock block;
    // Pairs are pushed one by one in the given order, so a test can send the same name twice and
    // rely on which value comes first.
    for (const auto& [name, value] : headers) block.push(name, SharedBytes::copy(value));
    http::CanonicalTarget t{http::RawRequestTarget(std::move(target))};
    // The flag is set by hand, so a plain path such as /file.txt can be presented as an
    // absolute-form target without writing a full URL.
    t.absolute_form = absolute_form;
    http::CanonicalRequestHead head{std::move(t), http::Method::parse(method).value(), std::move(block), "localhost",
                                    http::HttpVersion::Http11};
    return http::ServiceRequest::create(std::move(head), http::RequestBodyReader::empty(), http::ConnectionMeta{});
}

// "empty", "bytes:{text}", "file:{length}", "omitted:{length}", "stream".
std::string body_kind(const http::CanonicalResponse& r) {
    // A response with no body object is told apart from one whose body is of kind Empty, which
    // gives "empty".
    if (!r.body) return "none";
    switch (r.body->kind()) {
        case http::ResponseBody::Kind::Empty: return "empty";
        case http::ResponseBody::Kind::Bytes: return "bytes:" + r.body->as_bytes()->to_string();
        case http::ResponseBody::Kind::File: return "file:" + std::to_string(r.body->as_file()->length());
        case http::ResponseBody::Kind::Omitted: return "omitted:" + std::to_string(r.body->as_omitted()->length);
        case http::ResponseBody::Kind::Stream: return "stream";
    }
    // Reached only if kind() returns a value outside the cases above; it gives the function a
    // result on that path too.
    return "?";
}

// "name: value" of every field, in order.
std::vector<std::string> header_lines(const http::CanonicalResponse& r) {
    std::vector<std::string> out;
    // The name is printed as stored, without changing its case, so comparisons of these lines also
    // check the spelling and order of the fields.
    for (const auto& f : r.headers) out.push_back(f.name.to_string() + ": " + f.value.to_string());
    return out;
}

// root/
//   file.txt ("hello world\n")  thousand.txt (1000 bytes)  data.unknownext  image.png  .env
//   dir/a.txt  "my dir"/  both/{index.html,index.htm}  htm/index.htm  dirindex/{index.html/,index.htm}
class Responder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal. Each test gets a directory of its own and can rewrite files
        // without disturbing another.
        char tmpl[] = "/tmp/tarnwick-responder-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        // Parents come before children: "dirindex" has to exist before "dirindex/index.html" can
        // be made inside it. The latter is a directory on purpose, although it has the name of an
        // index file.
        for (const char* d : {"dir", "my dir", "both", "htm", "dirindex", "dirindex/index.html"})
            ASSERT_EQ(::mkdir((base_ + "/" + d).c_str(), 0755), 0);
        put_file(base_ + "/file.txt", "hello world\n");
        put_file(base_ + "/thousand.txt", std::string(1000, 'x'));
        put_file(base_ + "/data.unknownext", "data");
        put_file(base_ + "/image.png", "png");
        put_file(base_ + "/.env", "SECRET=1");
        put_file(base_ + "/dir/a.txt", "a");
        put_file(base_ + "/both/index.html", "<p>html</p>");
        put_file(base_ + "/both/index.htm", "<p>htm</p>");
        put_file(base_ + "/htm/index.htm", "<p>htm only</p>");
        // A regular index.htm next to the directory named index.html. The request for /dirindex/
        // expects 403, so this file must not be picked as a fallback once index.html exists but is
        // no regular file.
        put_file(base_ + "/dirindex/index.htm", "<p>unused</p>");
    }
    void TearDown() override { std::filesystem::remove_all(base_); }

    // Opens the tree with the given policy and returns a responder with fixed test settings. The
    // configured extras include a Content-Type that must lose against the planned one, and an
    // x-frame-options field whose presence shows whether extras were added. EXPECT is used because
    // ASSERT needs a function returning void.
    StaticResponder responder(StaticPolicy policy = {}, ErrorPolicy errors = ErrorPolicy::Minimal,
                              std::uint64_t max_listing_bytes = 65536) {
        auto root = SecureRoot::open(base_, policy);
        EXPECT_TRUE(root.ok());
        return StaticResponder(std::move(root).value(), "text/x-default",
                               {{"x-frame-options", "DENY"}, {"Content-Type", "evil/type"}}, 100, max_listing_bytes,
                               errors);
    }

    // Path of the temporary tree without a trailing slash, so names are appended as "/file.txt".
    // It is set in SetUp, and TearDown removes everything below it.
    std::string base_;
};

// What a response must look like. The body is written in the notation of body_kind(), for example
// "file:12" for a file body of 12 bytes.
struct Expect {
    int status;
    std::vector<std::string> headers;  // the response's fields, exactly
    std::string body;
};

// One row for each routing or error decision. Policy and error style are fixed when a responder is
// constructed, so each row gets a new one, and no row depends on an earlier one.
TEST_F(Responder, RequestTable) {
    struct Case {
        const char* name;
        bool listing;
        bool dotfiles;
        ErrorPolicy errors;
        const char* method;
        std::string target;
        Headers headers;
        Expect expect;
    };
    // The type field expected first in the error responses that carry text. Under the Empty policy
    // there is no text, so that field is absent and only content-length: 0 and, for 405, allow
    // remain.
    const std::string text_error = "content-type: text/plain; charset=utf-8";
    // Lengths follow from the fixture and the error text. "hello world\n" is 12 bytes, hence
    // file:12; "<p>html</p>" is 11 and "<p>htm only</p>" is 15, which tells the two index files
    // apart. "403 Forbidden\n" is 14 bytes and "405 Method Not Allowed\n" is 23, newline included.
    // A HEAD row has the length of the matching GET, but as "omitted".
    const std::vector<Case> cases = {
        {"file", false, false, ErrorPolicy::Minimal, "GET", "/file.txt", {},
         {200, {}, "file:12"}},
        {"trailing slash after a file", false, false, ErrorPolicy::Minimal, "GET", "/file.txt/", {},
         {200, {}, "file:12"}},
        {"redirect", false, false, ErrorPolicy::Minimal, "GET", "/dir", {},
         {301, {"location: /dir/", "content-length: 0"}, "empty"}},
        {"redirect keeps the query", false, false, ErrorPolicy::Minimal, "GET", "/dir?x=1", {},
         {301, {"location: /dir/?x=1", "content-length: 0"}, "empty"}},
        {"redirect drops an empty query", false, false, ErrorPolicy::Minimal, "GET", "/dir?", {},
         {301, {"location: /dir/", "content-length: 0"}, "empty"}},
        {"redirect keeps the encoding", true, false, ErrorPolicy::Minimal, "GET", "/my%20dir", {},
         {301, {"location: /my%20dir/", "content-length: 0"}, "empty"}},
        {"redirect for HEAD", false, false, ErrorPolicy::Minimal, "HEAD", "/dir", {},
         {301, {"location: /dir/", "content-length: 0"}, "omitted:0"}},
        {"index.html first", false, false, ErrorPolicy::Minimal, "GET", "/both/", {},
         {200, {}, "file:11"}},
        {"index.htm alone", false, false, ErrorPolicy::Minimal, "GET", "/htm/", {},
         {200, {}, "file:15"}},
        {"index.html a directory", true, false, ErrorPolicy::Minimal, "GET", "/dirindex/", {},
         {403, {text_error, "content-length: 14"}, "bytes:403 Forbidden\n"}},
        {"listing off", false, false, ErrorPolicy::Minimal, "GET", "/dir/", {},
         {403, {text_error, "content-length: 14"}, "bytes:403 Forbidden\n"}},
        {"POST", false, false, ErrorPolicy::Minimal, "POST", "/file.txt", {},
         {405, {text_error, "allow: GET, HEAD", "content-length: 23"}, "bytes:405 Method Not Allowed\n"}},
        {"lower-case get", false, false, ErrorPolicy::Minimal, "get", "/file.txt", {},
         {405, {text_error, "allow: GET, HEAD", "content-length: 23"}, "bytes:405 Method Not Allowed\n"}},
        {"405 under the empty policy", false, false, ErrorPolicy::Empty, "DELETE", "/file.txt", {},
         {405, {"allow: GET, HEAD", "content-length: 0"}, "empty"}},
        {"traversal", false, false, ErrorPolicy::Minimal, "GET", "/../x", {},
         {403, {text_error, "content-length: 14"}, "bytes:403 Forbidden\n"}},
        {"NUL byte", false, false, ErrorPolicy::Minimal, "GET", "/a%00", {},
         {400, {text_error, "content-length: 16"}, "bytes:400 Bad Request\n"}},
        {"dot-file denied", false, false, ErrorPolicy::Minimal, "GET", "/.env", {},
         {403, {text_error, "content-length: 14"}, "bytes:403 Forbidden\n"}},
        {"dot-file allowed", false, true, ErrorPolicy::Minimal, "GET", "/.env", {},
         {200, {}, "file:8"}},
        {"missing", false, false, ErrorPolicy::Minimal, "GET", "/nope.txt", {},
         {404, {text_error, "content-length: 14"}, "bytes:404 Not Found\n"}},
        {"missing under the empty policy", false, false, ErrorPolicy::Empty, "GET", "/nope.txt", {},
         {404, {"content-length: 0"}, "empty"}},
        {"HEAD of a missing file", false, false, ErrorPolicy::Minimal, "HEAD", "/nope.txt", {},
         {404, {text_error, "content-length: 14"}, "omitted:14"}},
        {"range", false, false, ErrorPolicy::Minimal, "GET", "/file.txt", {{"Range", "bytes=0-3"}},
         {206, {}, "file:4"}},
        {"HEAD of a file", false, false, ErrorPolicy::Minimal, "HEAD", "/thousand.txt", {},
         {200, {}, "omitted:1000"}},
        {"HEAD of a range", false, false, ErrorPolicy::Minimal, "HEAD", "/thousand.txt", {{"range", "bytes=0-9"}},
         {206, {}, "omitted:10"}},
    };
    for (const Case& c : cases) {
        StaticPolicy policy;
        policy.directory_listing = c.listing;
        policy.allow_dotfiles = c.dotfiles;
        const StaticResponder r = responder(policy, c.errors);
        http::ServiceResult result = r.respond(make_request(c.method, c.target, c.headers));
        // The message is evaluated only when the check fails, so error() is not called on a
        // successful result.
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().display();
        const http::CanonicalResponse& response = result.value();
        EXPECT_EQ(response.status, c.expect.status) << c.name;
        EXPECT_EQ(body_kind(response), c.expect.body) << c.name;
        EXPECT_TRUE(response.normalized) << c.name;
        // An empty list means that the fields are not compared, not that there must be none. Rows
        // answered with file content use this, because their etag and last-modified differ from
        // run to run.
        if (!c.expect.headers.empty()) {
            EXPECT_EQ(header_lines(response), c.expect.headers) << c.name;
        }
    }
}

// What the planner and the extra headers leave on file and listing responses.
TEST_F(Responder, ContentTypesAndExtraHeaders) {
    struct stat st {};
    ASSERT_EQ(::stat((base_ + "/file.txt").c_str(), &st), 0);
    // Made by the same function the planner uses, from the file as it is now. The 304 rows hold
    // only as long as /file.txt is not rewritten after this stat.
    const std::string etag = planner::generate_etag(st).value();

    struct Case {
        const char* name;
        const char* target;
        Headers headers;
        int status;
        // nullopt means that the response must have no content-type at all, as for 304 and the
        // redirect.
        std::optional<std::string> content_type;
        bool framed;  // x-frame-options present
    };
    // In the row with "\xff" the first value is not valid UTF-8, so it is passed over and the
    // matching etag after it gives 304. In the next row the first value is valid but does not
    // match; it decides alone, so the answer is 200 although the second would have matched. Extras
    // show up on the 200 rows only, not on 206, 304, 301 or 404.
    const std::vector<Case> cases = {
        {"known type", "/file.txt", {}, 200, "text/plain; charset=utf-8", true},
        {"png whatever the default", "/image.png", {}, 200, "image/png", true},
        {"unknown type takes the default", "/data.unknownext", {}, 200, "text/x-default", true},
        {"listing", "/dir/", {}, 200, "text/html; charset=utf-8", true},
        {"range", "/file.txt", {{"range", "bytes=1-2"}}, 206, "text/plain; charset=utf-8", false},
        {"not modified", "/file.txt", {{"if-none-match", etag}}, 304, std::nullopt, false},
        {"first UTF-8 value counts", "/file.txt", {{"If-None-Match", "\xff"}, {"if-none-match", etag}}, 304,
         std::nullopt, false},
        {"later values ignored", "/file.txt", {{"if-none-match", "\"other\""}, {"if-none-match", etag}}, 200,
         "text/plain; charset=utf-8", true},
        {"redirect", "/dir", {}, 301, std::nullopt, false},
        {"not found", "/nope", {}, 404, "text/plain; charset=utf-8", false},
    };
    // Listing is turned on for the /dir/ row, which would otherwise be 403. The redirect row shows
    // that /dir without its slash is still sent to /dir/ first.
    StaticPolicy policy;
    policy.directory_listing = true;
    const StaticResponder r = responder(policy);
    for (const Case& c : cases) {
        http::ServiceResult result = r.respond(make_request("GET", c.target, c.headers));
        ASSERT_TRUE(result.ok()) << c.name;
        const http::CanonicalResponse& response = result.value();
        EXPECT_EQ(response.status, c.status) << c.name;
        // Counting catches a duplicate: the configured extra "Content-Type: evil/type" must not be
        // appended next to the planned type.
        EXPECT_EQ(response.headers.count("content-type"), c.content_type ? 1u : 0u) << c.name;
        if (c.content_type) {
            EXPECT_EQ(response.headers.get_first("content-type")->view(), *c.content_type) << c.name;
        }
        EXPECT_EQ(response.headers.contains("x-frame-options"), c.framed) << c.name;
    }
}

// Every field of a file response, exactly, with values short and long (a
// long content type or extra header outgrows the room a response's values
// start in), for GET, HEAD and a range.
TEST_F(Responder, FileResponseFieldsKeepEveryValue) {
    struct stat st {};
    // This extension has no known type, so the responder's configured content type ends up in the
    // response, and the rows can vary its length.
    ASSERT_EQ(::stat((base_ + "/data.unknownext").c_str(), &st), 0);
    const std::string etag = planner::generate_etag(st).value();
    // Only whole seconds of the modification time are used, because an HTTP date has no finer
    // unit.
    const std::string modified(http::format_http_date(static_cast<std::int64_t>(st.st_mtim.tv_sec))->view());
    // 7 + 300 = 307 characters, and the extra below has 400, so each of them alone is far longer
    // than the short values in the other rows.
    const std::string long_type = "text/x-" + std::string(300, 't');
    const std::string long_extra(400, 'e');
    struct Case {
        const char* name;
        std::string content_type;
        std::vector<HeaderPair> extra;
        const char* method;
        Headers headers;
        Expect expect;
    };
    // "data" is 4 bytes, so a full answer says content-length: 4 and the configured
    // "Content-Length: 9" is dropped. The extra " 2 " arrives as "2", without its padding. The
    // range 1-2 covers both ends, so it has 2 bytes and content-range 1-2/4, and its extra x-a is
    // left out.
    const std::vector<Case> cases = {
        {"short values", "text/x-d", {{"x-a", "1"}, {"Content-Length", "9"}}, "GET", {},
         {200,
          {"content-type: text/x-d", "accept-ranges: bytes", "x-content-type-options: nosniff",
           "last-modified: " + modified, "etag: " + etag, "x-a: 1", "content-length: 4"},
          "file:4"}},
        {"long content type and extra", long_type, {{"x-a", "1"}, {"x-long", long_extra}, {"x-b", " 2 "}}, "GET", {},
         {200,
          {"content-type: " + long_type, "accept-ranges: bytes", "x-content-type-options: nosniff",
           "last-modified: " + modified, "etag: " + etag, "x-a: 1", "x-long: " + long_extra, "x-b: 2",
           "content-length: 4"},
          "file:4"}},
        {"padded content type is trimmed", " text/x-p\t", {}, "GET", {},
         {200,
          {"content-type: text/x-p", "accept-ranges: bytes", "x-content-type-options: nosniff",
           "last-modified: " + modified, "etag: " + etag, "content-length: 4"},
          "file:4"}},
        {"HEAD", long_type, {{"x-long", long_extra}}, "HEAD", {},
         {200,
          {"content-type: " + long_type, "accept-ranges: bytes", "x-content-type-options: nosniff",
           "last-modified: " + modified, "etag: " + etag, "x-long: " + long_extra, "content-length: 4"},
          "omitted:4"}},
        {"range: no extra headers", long_type, {{"x-a", "1"}}, "GET", {{"range", "bytes=1-2"}},
         {206,
          {"content-type: " + long_type, "accept-ranges: bytes", "content-range: bytes 1-2/4",
           "x-content-type-options: nosniff", "last-modified: " + modified, "etag: " + etag, "content-length: 2"},
          "file:2"}},
    };
    for (const Case& c : cases) {
        // The root is moved into the responder below, so every row opens its own.
        auto root = SecureRoot::open(base_, {});
        ASSERT_TRUE(root.ok());
        const StaticResponder r(std::move(root).value(), c.content_type, c.extra, 100, 65536, ErrorPolicy::Minimal);
        http::ServiceResult result = r.respond(make_request(c.method, "/data.unknownext", c.headers));
        ASSERT_TRUE(result.ok()) << c.name;
        EXPECT_EQ(result.value().status, c.expect.status) << c.name;
        EXPECT_EQ(header_lines(result.value()), c.expect.headers) << c.name;
        EXPECT_EQ(body_kind(result.value()), c.expect.body) << c.name;
    }
}

// A file response's values stay as they were while it lives, whatever
// responses come after it on the same thread; and a response made after
// an earlier one ended, on this thread or another, has values of its own.
TEST_F(Responder, FileResponseValuesOutliveLaterResponses) {
    const StaticResponder r = responder();
    // Moves the response out of the result, so the caller owns it and decides how long it lives.
    // The test depends on that lifetime.
    const auto respond = [&r](const char* target) {
        http::ServiceResult result = r.respond(make_request("GET", target));
        EXPECT_TRUE(result.ok()) << target;
        return std::move(result).value();
    };
    // Stays alive through the loop below, while other responses are made and destroyed on this
    // thread.
    http::CanonicalResponse first = respond("/file.txt");
    const std::vector<std::string> first_lines = header_lines(first);
    ASSERT_EQ(first_lines.back(), "content-length: 12");
    std::vector<std::string> later_lines;
    // Each "later" ends with its iteration, so the second and third are made after an equal one
    // was released while "first" is still held. The first round records the expected lines; a
    // value overwritten in either response would show as a difference.
    for (int i = 0; i < 3; ++i) {
        const http::CanonicalResponse later = respond("/thousand.txt");
        if (i == 0) later_lines = header_lines(later);
        EXPECT_EQ(header_lines(later), later_lines);
        EXPECT_EQ(later_lines.back(), "content-length: 1000");
        EXPECT_EQ(header_lines(first), first_lines);
    }
    // The response is moved into the thread and destroyed there, so its memory is released on
    // another thread than the one that made it. The lambda is mutable because it moves from its
    // own capture, and join() makes sure that the release is over before the next request.
    std::thread([ending = std::move(first)]() mutable { const http::CanonicalResponse ended = std::move(ending); })
        .join();
    EXPECT_EQ(header_lines(respond("/file.txt")), first_lines);
    EXPECT_EQ(header_lines(respond("/thousand.txt")), later_lines);
}

// A responder keeps the fields of files asked for again: every answer made
// from kept fields is the one the planner makes (what a new responder
// answers), for GET and HEAD, after the file changed, with conditions that
// bypass them, and for responders of another configuration on the thread.
TEST_F(Responder, AnswersFromKeptFieldsAreThePlannedOnes) {
    struct Step {
        const char* name;
        const char* method;
        const char* target;
        Headers headers;
        const char* change;  // rewrites /file.txt with this text first, when set
        int responder;       // 0: the responder under test; 1: one with other extra headers
    };
    // The order matters, because the responders live through the whole list and each step builds
    // on what earlier ones left behind. A plain request is repeated until it can be answered from
    // kept fields, then something is varied. The two replacement texts are both 13 bytes long, so
    // after the second change only the modification time, not the size, shows that the file
    // differs.
    const std::vector<Step> steps = {
        {"first GET", "GET", "/file.txt", {}, nullptr, 0},
        {"second GET keeps", "GET", "/file.txt", {}, nullptr, 0},
        {"kept GET", "GET", "/file.txt", {}, nullptr, 0},
        {"kept HEAD", "HEAD", "/file.txt", {}, nullptr, 0},
        {"condition bypasses", "GET", "/file.txt", {{"if-none-match", "*"}}, nullptr, 0},
        {"range bypasses", "HEAD", "/file.txt", {{"range", "bytes=0-1"}}, nullptr, 0},
        {"other responder", "GET", "/file.txt", {}, nullptr, 1},
        {"other responder again", "GET", "/file.txt", {}, nullptr, 1},
        {"other responder kept", "HEAD", "/file.txt", {}, nullptr, 1},
        {"kept after the other", "GET", "/file.txt", {}, nullptr, 0},
        {"other type", "GET", "/data.unknownext", {}, nullptr, 0},
        {"other type again", "GET", "/data.unknownext", {}, nullptr, 0},
        {"other type kept", "GET", "/data.unknownext", {}, nullptr, 0},
        {"changed size", "GET", "/file.txt", {}, "longer text\n\n", 0},
        {"changed size again", "GET", "/file.txt", {}, nullptr, 0},
        {"changed size kept", "HEAD", "/file.txt", {}, nullptr, 0},
        {"changed time, same size", "GET", "/file.txt", {}, "LONGER TEXT\n\n", 0},
        {"changed time again", "GET", "/file.txt", {}, nullptr, 0},
        {"changed time kept", "GET", "/file.txt", {}, nullptr, 0},
    };
    // Both variants share the root directory and content type and differ only in their extra
    // headers. If one were given fields kept for the other, it would show as x-a in place of x-b
    // and x-c, or the reverse.
    const auto make = [&](int which) {
        auto root = SecureRoot::open(base_, {});
        EXPECT_TRUE(root.ok());
        const std::vector<HeaderPair> extra = which == 0 ? std::vector<HeaderPair>{{"x-a", "1"}}
                                                         : std::vector<HeaderPair>{{"x-b", "2"}, {"x-c", "3"}};
        return std::make_unique<StaticResponder>(std::move(root).value(), "text/x-d", extra, 100, 65536,
                                                 ErrorPolicy::Minimal);
    };
    // Both are held for the whole test so that what they keep survives from step to step; the
    // comparison responders below are made anew each time.
    const std::array<std::unique_ptr<StaticResponder>, 2> responders = {make(0), make(1)};
    std::vector<std::string> first_lines;
    // Optional because it is filled only at the third step; it then outlives both changes of the
    // file.
    std::optional<http::CanonicalResponse> first;
    int mtime_step = 0;
    for (const Step& s : steps) {
        if (s.change) {
            put_file(base_ + "/file.txt", s.change);
            // A time of its own, whatever the clock's granularity.
            const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000 + ++mtime_step, 5000}};
            // UTIME_OMIT leaves the access time alone. The modification time becomes 1,000,001
            // seconds at the first change and 1,000,002 at the second, so the two versions of
            // equal size never share a time.
            ASSERT_EQ(::utimensat(AT_FDCWD, (base_ + "/file.txt").c_str(), times, 0), 0);
        }
        http::ServiceResult kept = responders[s.responder]->respond(make_request(s.method, s.target, s.headers));
        // Made for this one request, so it has answered nothing before and has to plan the
        // response from the file's current state. That makes it the reference for the long-lived
        // responder.
        const auto fresh_responder = make(s.responder);
        http::ServiceResult planned = fresh_responder->respond(make_request(s.method, s.target, s.headers));
        ASSERT_TRUE(kept.ok() && planned.ok()) << s.name;
        EXPECT_EQ(kept.value().status, planned.value().status) << s.name;
        EXPECT_EQ(header_lines(kept.value()), header_lines(planned.value())) << s.name;
        EXPECT_EQ(body_kind(kept.value()), body_kind(planned.value())) << s.name;
        EXPECT_TRUE(kept.value().normalized) << s.name;
        // Picks the step "kept GET" by address, which works because the loop binds s by reference
        // to the element itself. The response is moved out here, so this has to come after the
        // comparisons above.
        if (&s == &steps[2]) {
            first_lines = header_lines(kept.value());
            first = std::move(kept).value();
        }
    }
    // Answers made from kept fields keep their values once other files took the entries over.
    for (int i = 0; i < 64; ++i) {
        const std::string name = "/many-" + std::to_string(i) + ".txt";
        // Sizes run from 0 to 63 bytes, so the first of these files is empty.
        put_file(base_ + name, std::string(static_cast<std::size_t>(i), 'm'));
        // Asked three times each, as in the steps above, so that these files get to be kept as
        // well and do not just pass through once.
        for (int again = 0; again < 3; ++again) ASSERT_TRUE(responders[0]->respond(make_request("GET", name)).ok());
    }
    // Taken when /file.txt was 12 bytes long. The file has since been rewritten twice at 13 bytes,
    // so the lines must still describe the old version.
    EXPECT_EQ(header_lines(*first), first_lines);
}

// The file and error responses come out marked normalised, without being
// normalised: normalising them again must change nothing, for every status
// the planner gives, GET and HEAD, both error policies. Configured headers
// that may be hop-by-hop are normalised away as in any response.
TEST_F(Responder, ResponsesMadeNormalisedAreWhatNormalisingMakes) {
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        Headers headers;
        ErrorPolicy errors;
        std::vector<HeaderPair> extra;
        int status;
    };
    const std::vector<HeaderPair> plain = {{"x-a", "1"}};
    // The connection field names x-a, so normalising removes x-a together with connection and
    // keep-alive. x-b is not named and has to remain.
    const std::vector<HeaderPair> hop = {{"connection", "x-a"}, {"x-a", "1"}, {"keep-alive", "5"}, {"x-b", "2"}};
    const std::vector<Case> cases = {
        {"file", "GET", "/file.txt", {}, ErrorPolicy::Minimal, plain, 200},
        {"HEAD of a file", "HEAD", "/file.txt", {}, ErrorPolicy::Minimal, plain, 200},
        {"empty file", "GET", "/empty.txt", {}, ErrorPolicy::Minimal, plain, 200},
        {"HEAD of an empty file", "HEAD", "/empty.txt", {}, ErrorPolicy::Minimal, {}, 200},
        {"range", "GET", "/file.txt", {{"range", "bytes=1-2"}}, ErrorPolicy::Minimal, plain, 206},
        {"HEAD of a range", "HEAD", "/file.txt", {{"range", "bytes=1-2"}}, ErrorPolicy::Minimal, plain, 206},
        {"not modified", "GET", "/file.txt", {{"if-none-match", "*"}}, ErrorPolicy::Minimal, plain, 304},
        {"HEAD not modified", "HEAD", "/file.txt", {{"if-none-match", "*"}}, ErrorPolicy::Minimal, plain, 304},
        {"precondition failed", "GET", "/file.txt", {{"if-match", "\"x\""}}, ErrorPolicy::Minimal, plain, 412},
        {"HEAD precondition failed", "HEAD", "/file.txt", {{"if-match", "\"x\""}}, ErrorPolicy::Minimal, {}, 412},
        {"unsatisfiable range", "GET", "/file.txt", {{"range", "bytes=99-"}}, ErrorPolicy::Minimal, plain, 416},
        {"HEAD unsatisfiable", "HEAD", "/file.txt", {{"range", "bytes=99-"}}, ErrorPolicy::Minimal, {}, 416},
        {"hop-by-hop extras", "GET", "/file.txt", {}, ErrorPolicy::Minimal, hop, 200},
        {"HEAD with hop-by-hop extras", "HEAD", "/file.txt", {}, ErrorPolicy::Minimal, hop, 200},
        {"missing", "GET", "/nope", {}, ErrorPolicy::Minimal, plain, 404},
        {"HEAD of a missing file", "HEAD", "/nope", {}, ErrorPolicy::Minimal, plain, 404},
        {"missing, empty errors", "GET", "/nope", {}, ErrorPolicy::Empty, plain, 404},
        {"HEAD missing, empty errors", "HEAD", "/nope", {}, ErrorPolicy::Empty, plain, 404},
        {"not allowed", "POST", "/file.txt", {}, ErrorPolicy::Minimal, plain, 405},
        {"not allowed, empty errors", "PUT", "/file.txt", {}, ErrorPolicy::Empty, plain, 405},
        {"forbidden", "GET", "/.env", {}, ErrorPolicy::Minimal, hop, 403},
    };
    // Not part of the fixture's tree, so it has to be written before the rows that ask for it.
    put_file(base_ + "/empty.txt", "");
    for (const Case& c : cases) {
        auto root = SecureRoot::open(base_, {});
        ASSERT_TRUE(root.ok());
        const StaticResponder r(std::move(root).value(), "text/x-d", c.extra, 100, 65536, c.errors);
        http::ServiceResult result = r.respond(make_request(c.method, c.target, c.headers));
        ASSERT_TRUE(result.ok()) << c.name;
        // A mutable reference, because the flag is cleared and the response normalised in place
        // below.
        http::CanonicalResponse& response = result.value();
        EXPECT_EQ(response.status, c.status) << c.name;
        ASSERT_TRUE(response.normalized) << c.name;
        // Fields and body are recorded before the response is touched; they are the expected
        // result of the second normalisation.
        const std::vector<std::string> lines = header_lines(response);
        const std::string body = body_kind(response);
        // Clearing the mark presents the response as one that has not been normalised yet.
        response.normalized = false;
        // normalize() is told whether the request was HEAD, as the treatment of the body depends
        // on it; the row's method decides.
        ASSERT_TRUE(response.normalize(std::string_view(c.method) == "HEAD").ok()) << c.name;
        EXPECT_EQ(header_lines(response), lines) << c.name;
        EXPECT_EQ(body_kind(response), body) << c.name;
        // The remaining checks apply only where the extras are added. The forbidden row also has
        // the hop-by-hop set, but an error response carries no extras, so x-b would be missing
        // there.
        if (c.extra != hop || c.status != 200) continue;
        for (std::string_view stripped : {"connection", "keep-alive", "x-a"})
            EXPECT_FALSE(response.headers.contains(stripped)) << c.name << ": " << stripped;
        EXPECT_TRUE(response.headers.contains("x-b")) << c.name;
    }
}

// The configured type is checked as any field value: one with a control
// character fails the response instead of reaching the head.
TEST_F(Responder, InvalidConfiguredContentTypeIsAnInternalError) {
    auto root = SecureRoot::open(base_, {});
    ASSERT_TRUE(root.ok());
    // The value holds CR and LF, which would end the field and begin a new one if written out as
    // it is. Construction accepts it; the error appears once a response needs the type, here for a
    // file whose extension has no known one.
    const StaticResponder r(std::move(root).value(), "text/x\r\nx-injected: 1", {}, 100, 65536, ErrorPolicy::Minimal);
    http::ServiceResult result = r.respond(make_request("GET", "/data.unknownext"));
    // The result itself is an error, unlike a 404 or 403, which arrives as an ordinary response in
    // a successful result.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              http::ServiceError::internal("invalid header: invalid header value (contains a control character)"));
}

// The path names an existing file that is otherwise served with 200, so the flag alone accounts
// for the 400. The refusal is a normal response, hence the check that the result is ok.
TEST_F(Responder, AbsoluteFormTargetIsRefused) {
    const StaticResponder r = responder();
    http::ServiceResult result = r.respond(make_request("GET", "/file.txt", {}, true));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().status, 400);
    EXPECT_EQ(body_kind(result.value()), "bytes:400 Bad Request\n");
}

// The directory holds a single short name, yet its page is longer than the 160 bytes allowed here.
// Going over the bound fails the whole result; the client gets no shortened listing.
TEST_F(Responder, ListingBeyondItsBoundIsAnInternalError) {
    StaticPolicy policy;
    policy.directory_listing = true;
    const StaticResponder r = responder(policy, ErrorPolicy::Minimal, 160);
    http::ServiceResult result = r.respond(make_request("GET", "/dir/"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), http::ServiceError::internal("directory listing exceeds configured bound"));
}

// A streamed body that never delivers; it records its release.
class PendingBody final : public http::RequestBodyStream {
public:
    // Keeps a reference to the caller's flag, which therefore has to outlive this object, since
    // the destructor writes to it.
    explicit PendingBody(bool& released) : released_(released) {}
    ~PendingBody() override { released_ = true; }
    std::optional<http::BodyItem> try_next() override { return std::nullopt; }
    // Completes at once although no data ever comes. A reader that looped over try_next() and this
    // call would find nothing each time.
    boost::asio::awaitable<void> wait_ready() override { co_return; }

private:
    bool& released_;
};

TEST_F(Responder, RequestIsReleasedBeforeRespondReturns) {
    const StaticResponder r = responder();
    bool released = false;
    // Shared with the body reader, so the test can still see how the body ended after the request
    // itself is gone.
    const auto lifecycle = http::RequestLifecycle::create();
    http::RequestBodyReader body(std::make_unique<PendingBody>(released), 10, 100, lifecycle, nullptr);
    http::CanonicalRequestHead head{http::CanonicalTarget(http::RawRequestTarget(std::string_view("/file.txt"))),
                                    http::Method::post(), http::HeaderBlock{}, std::nullopt,
                                    http::HttpVersion::Http11};
    // The body is moved into the request and the request is a temporary, so nothing in the test
    // keeps the stream alive after this statement. The result is still held when the flag is
    // checked, which shows that the response does not hold on to the request's body.
    http::ServiceResult result =
        r.respond(http::ServiceRequest::create(std::move(head), std::move(body), http::ConnectionMeta{}));
    EXPECT_TRUE(released);
    // The unread streamed body was dropped, not read.
    EXPECT_EQ(lifecycle->state(), http::RequestState::Abandoned);
    ASSERT_TRUE(result.ok());
    // POST is refused on its method, so the answer does not need the body's content.
    EXPECT_EQ(result.value().status, 405);
}

TEST_F(Responder, ServesThroughTheServiceInterface) {
    auto r = std::make_shared<StaticResponder>(responder());
    boost::asio::io_context io;
    // Called through the base interface, so the coroutine call() is exercised instead of
    // respond().
    std::shared_ptr<http::Service> service = r;
    auto future = boost::asio::co_spawn(io, service->call(make_request("GET", "/file.txt")), boost::asio::use_future);
    // co_spawn only queues the coroutine; it runs here, on this thread. Calling get() on the
    // future before run() would block for good, as no other thread drives the io_context.
    io.run();
    const http::ServiceResult result = future.get();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().status, 200);
    EXPECT_EQ(body_kind(result.value()), "file:12");
}

// Plans made by hand reach states that requests for files do not: a status of 600 and a field name
// with a space. Both have to come back as errors. The first check reads display(), which includes
// the "internal error: " prefix, the second the bare message.
TEST(FinishResponse, InvalidPlansBecomeInternalErrors) {
    ResponsePlan bad_status;
    bad_status.status = 600;
    auto r1 = StaticResponder::finish_response(std::move(bad_status), http::BodySource::empty(), false);
    ASSERT_FALSE(r1.ok());
    EXPECT_EQ(r1.error().display(), "internal error: static planner returned invalid status");

    ResponsePlan bad_header;
    bad_header.headers.emplace_back("bad name", "x");
    auto r2 = StaticResponder::finish_response(std::move(bad_header), http::BodySource::empty(), false);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().message, "invalid header: invalid header name");
}

// For HEAD the length comes from the planned Content-Length, as the body source given here is
// empty. 42 becomes omitted:42 for HEAD but stays empty for GET. Status 204 has no body, so
// nothing is announced. "4x" is not a number and counts as 0, not as its leading 4.
TEST(FinishResponse, HeadAnnouncesThePlannedLength) {
    struct Case {
        std::uint16_t status;
        const char* content_length;
        bool is_head;
        std::string body;
    };
    const std::vector<Case> cases = {
        {200, "42", true, "omitted:42"},
        {200, "42", false, "empty"},
        {204, "42", true, "empty"},
        {200, "4x", true, "omitted:0"},
    };
    for (const Case& c : cases) {
        ResponsePlan plan;
        plan.status = c.status;
        plan.headers.emplace_back("Content-Length", c.content_length);
        auto r = StaticResponder::finish_response(std::move(plan), http::BodySource::empty(), c.is_head);
        // Reports the failure and goes on with the next row, where an ASSERT would end the test.
        if (!r.ok()) {
            ADD_FAILURE() << c.status << " " << c.content_length << ": " << r.error().display();
            continue;
        }
        EXPECT_EQ(body_kind(r.value()), c.body) << c.status << " " << c.content_length;
    }
}

// Extras are checked, ignoring case, against the names the plan held at the start, not against
// each other. Content-Type and ETAG are therefore skipped, while X-A and x-a are both appended
// although they name the same field.
TEST(ApplyExtraHeaders, SkipsNamesThePlanHolds) {
    ResponsePlan plan;
    plan.headers = {{"content-type", "text/plain"}, {"etag", "\"x\""}};
    const std::vector<HeaderPair> extra = {
        {"Content-Type", "evil"}, {"X-A", "1"}, {"x-a", "2"}, {"ETAG", "y"}, {"cache-control", "no-store"}};
    StaticResponder::apply_extra_headers(extra, plan);
    const std::vector<HeaderPair> expected = {{"content-type", "text/plain"}, {"etag", "\"x\""}, {"X-A", "1"},
                                              {"x-a", "2"},                   {"cache-control", "no-store"}};
    // Comparing the whole vectors also fixes the order: planned fields first, then the extras in
    // configured order and with their own spelling.
    EXPECT_EQ(plan.headers, expected);
}

}  // namespace
}  // namespace tarnwick::staticfiles
