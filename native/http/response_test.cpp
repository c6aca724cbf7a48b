// Response building and the one normalisation before the head is written.
#include <gtest/gtest.h>

#include "http/response.hpp"
#include "http/test_files.hpp"

namespace tarnwick::http {
namespace {

using testing::fd_is_open;
using testing::temp_file_with;

// Records its own release.
class FlagProducer : public ChunkProducer {
public:
    // Keeps the address of the caller's flag, which must outlive the producer; in Finalize the
    // Made is declared before the result, so the flag still exists when a kept stream is destroyed
    // with that result.
    explicit FlagProducer(bool* released) : released_(released) {}
    ~FlagProducer() override { *released_ = true; }
    ChunkPoll poll_next(const Waker&) override { return ChunkPoll::end(); }

private:
    bool* released_;
};

// The body a case starts with. The number in a name is its length: Bytes5 is "hello", File1000 a
// file of 1000 bytes, and Stream7 only declares 7, as its producer yields no data.
enum class Body { Taken, Empty, Bytes5, File1000, Stream7, StreamUnknown, Omitted12 };

// Filled in place by make and not moved afterwards, because a stream's producer holds the address
// of producer_released. fd is only a number for asking whether the file is open; the response owns
// the descriptor.
struct Made {
    CanonicalResponse response;
    int fd = -1;                  // the file body's descriptor
    bool producer_released = false;
};

// Returns void because the ASSERT macros of GoogleTest leave the function with a plain return.
// Fields are appended one by one, so a case can carry the same name twice and in a chosen order.
void make(Made& m, std::uint16_t status, Body body, const std::vector<std::pair<std::string, std::string>>& headers) {
    m.response.status = status;
    for (const auto& [n, v] : headers) ASSERT_TRUE(m.response.headers.try_append(n, v));
    auto stream = [&m](std::optional<std::uint64_t> len) {
        StreamBody s;
        s.declared_length = len;
        s.producer = std::make_unique<FlagProducer>(&m.producer_released);
        return ResponseBody::stream(std::move(s));
    };
    switch (body) {
        // Leaves the optional without a value, the state that take_body leaves behind.
        case Body::Taken: break;
        case Body::Empty: m.response.body = ResponseBody::empty(); break;
        case Body::Bytes5: m.response.body = ResponseBody::bytes("hello"); break;
        case Body::File1000: {
            UniqueFd fd = temp_file_with(std::string(1000, 'f'));
            ASSERT_TRUE(fd);
            // Noted before the move below, which hands the descriptor to the body source.
            m.fd = fd.get();
            m.response.body = ResponseBody::file(BodySource::file_full(std::move(fd), 1000, "text/plain"));
            break;
        }
        case Body::Stream7: m.response.body = stream(7); break;
        case Body::StreamUnknown: m.response.body = stream(std::nullopt); break;
        case Body::Omitted12: m.response.body = ResponseBody::omitted(12); break;
    }
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Runs each row through normalisation from a fresh response and checks whether it succeeds, which
// body form remains, that a dropped body was released, and the exact fields in order.
TEST(CanonicalResponse, Finalize) {
    using K = ResponseBody::Kind;
    struct Case {
        const char* label;
        std::uint16_t status;
        bool head;
        Body body;
        Fields headers;
        std::optional<K> kind;  // nothing: finalize fails
        std::optional<std::uint64_t> omitted;
        // Names are compared as spelled, so a length given as Content-Length must come out in
        // lower case, and a recomputed one stands at the end.
        Fields expected;        // fields after finalize, in order
    };
    // With "hello", a length of 99 ahead of x-a is removed and 5 is added after it. A 304 loses
    // its body but may keep a length that matches it: against 1000, "+1000" parses as equal and is
    // written back as 1000, while 999, 1e3 and ++1000 are dropped. Two length fields fail on a 304
    // even when both say 1000, but are simply dropped when the body's length is unknown. In the
    // Taken row kind only marks success, since there is no body to compare.
    const Case cases[] = {
        {"service length replaced", 200, false, Body::Bytes5, {{"Content-Length", "99"}, {"x-a", "1"}}, K::Bytes,
         {}, {{"x-a", "1"}, {"content-length", "5"}}},
        {"a right length last stays", 200, false, Body::Bytes5, {{"x-a", "1"}, {"content-length", "5"}}, K::Bytes,
         {}, {{"x-a", "1"}, {"content-length", "5"}}},
        {"a wrong length last is replaced", 200, false, Body::Bytes5, {{"x-a", "1"}, {"content-length", "6"}},
         K::Bytes, {}, {{"x-a", "1"}, {"content-length", "5"}}},
        {"a right length last with another before", 200, false, Body::Bytes5,
         {{"Content-Length", "5"}, {"x-a", "1"}, {"content-length", "5"}}, K::Bytes, {},
         {{"x-a", "1"}, {"content-length", "5"}}},
        {"a right length last in other case", 200, false, Body::Bytes5, {{"Content-Length", "5"}}, K::Bytes, {},
         {{"content-length", "5"}}},
        {"a right length last named by connection", 200, false, Body::Bytes5,
         {{"connection", "content-length"}, {"content-length", "5"}}, K::Bytes, {}, {{"content-length", "5"}}},
        {"a length last on a bodiless status", 204, false, Body::Empty, {{"content-length", "0"}}, K::Empty, {}, {}},
        {"HEAD file keeps its length", 200, true, Body::File1000, {}, K::Omitted, 1000,
         {{"content-length", "1000"}}},
        {"HEAD stream without length", 200, true, Body::StreamUnknown, {}, K::Empty, {}, {}},
        {"stream without length is chunked", 200, false, Body::StreamUnknown, {{"content-length", "3"}}, K::Stream,
         {}, {}},
        {"stream with length", 200, false, Body::Stream7, {}, K::Stream, {}, {{"content-length", "7"}}},
        {"HEAD stream with length", 200, true, Body::Stream7, {}, K::Omitted, 7, {{"content-length", "7"}}},
        {"HEAD error bytes", 404, true, Body::Bytes5, {}, K::Omitted, 5, {{"content-length", "5"}}},
        {"taken body counts 0", 200, false, Body::Taken, {}, K::Empty, {}, {{"content-length", "0"}}},
        {"empty body", 200, false, Body::Empty, {}, K::Empty, {}, {{"content-length", "0"}}},
        {"omitted body", 200, false, Body::Omitted12, {}, K::Omitted, 12, {{"content-length", "12"}}},
        {"204 drops body and length", 204, false, Body::Bytes5, {{"content-length", "5"}}, K::Empty, {}, {}},
        {"100", 100, false, Body::File1000, {}, K::Empty, {}, {}},
        {"101 HEAD", 101, true, Body::Bytes5, {{"upgrade", "websocket"}}, K::Empty, {}, {}},
        {"199", 199, false, Body::Stream7, {}, K::Empty, {}, {}},
        {"205 without length", 205, false, Body::Bytes5, {{"x-a", "1"}}, K::Empty, {}, {{"x-a", "1"}}},
        {"205 with length", 205, false, Body::File1000, {{"Content-Length", "0"}}, std::nullopt, {}, {}},
        {"304 keeps a matching length", 304, false, Body::File1000, {{"content-length", "1000"}, {"etag", "\"e\""}},
         K::Empty, {}, {{"etag", "\"e\""}, {"content-length", "1000"}}},
        {"304 plus sign", 304, false, Body::File1000, {{"content-length", "+1000"}}, K::Empty, {},
         {{"content-length", "1000"}}},
        {"304 HEAD", 304, true, Body::File1000, {{"content-length", "1000"}}, K::Empty, {},
         {{"content-length", "1000"}}},
        {"304 other length", 304, false, Body::File1000, {{"content-length", "999"}}, K::Empty, {}, {}},
        {"304 unparsable", 304, false, Body::File1000, {{"content-length", "1e3"}}, K::Empty, {}, {}},
        {"304 two signs", 304, false, Body::File1000, {{"content-length", "++1000"}}, K::Empty, {}, {}},
        {"304 no field", 304, false, Body::File1000, {}, K::Empty, {}, {}},
        {"304 two fields", 304, false, Body::File1000, {{"content-length", "1000"}, {"Content-Length", "1000"}},
         std::nullopt, {}, {}},
        {"304 unknown length drops fields", 304, false, Body::StreamUnknown,
         {{"content-length", "1"}, {"content-length", "2"}}, K::Empty, {}, {}},
        {"hop-by-hop and named fields go", 200, false, Body::Empty,
         {{"Connection", "x-secret"}, {"X-Secret", "s"}, {"Transfer-Encoding", "chunked"}, {"Trailer", "x"},
          {"keep-alive", "5"}, {"x-keep", "k"}},
         K::Empty, {}, {{"x-keep", "k"}, {"content-length", "0"}}},
    };
    // Each case both ways: consumed by finalize, and normalised in place by a
    // caller that then keeps the response (or drops it on failure).
    for (const bool in_place : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (in_place ? " (in place)" : ""));
            Made m;
            make(m, c.status, c.body, c.headers);
            // Brings both ways to one result. In place, the response is moved out of m before the
            // outcome is looked at, so that after a failure kept is destroyed on return and its
            // file or producer is released; left in m, a half-normalised body could still hold the
            // descriptor open at the check below.
            auto finish = [&]() -> Result<CanonicalResponse, ResponseError> {
                if (!in_place) return std::move(m.response).finalize(c.head);
                auto done = m.response.normalize(c.head);
                CanonicalResponse kept = std::move(m.response);
                if (!done) return Err{std::move(done).error()};
                return kept;
            };
            auto r = finish();
            const bool file_kept = r && r.value().body && r.value().body->kind() == K::File;
            if (m.fd >= 0) {
                // Checked while r is still alive, so a closed descriptor cannot be put down to the
                // end of r. No row here ends with a File body: HEAD, 100, 205 and 304 each give it
                // up.
                EXPECT_EQ(fd_is_open(m.fd), file_kept);  // every replaced or failed body is closed
            }
            const bool stream_kept = r && r.value().body && r.value().body->kind() == K::Stream;
            if (c.body == Body::Stream7 || c.body == Body::StreamUnknown) {
                // The producer's destructor sets the flag, so it must be set exactly when the
                // stream was dropped: a plain 200 keeps it, while HEAD, 199 and 304 release it.
                EXPECT_EQ(m.producer_released, !stream_kept);
            }
            ASSERT_EQ(r.ok(), c.kind.has_value());
            if (!c.kind) {
                // The failing rows, the 205 with a length and the 304 with two, share this error;
                // its name is in lower case though the 205 row spells the field Content-Length.
                EXPECT_EQ(r.error().display(), "forbidden framing header: content-length");
                EXPECT_EQ(r.error().debug(), "ForbiddenFramingHeader(\"content-length\")");
                continue;
            }
            const CanonicalResponse& out = r.value();
            EXPECT_TRUE(out.normalized);
            if (c.body == Body::Taken) {
                EXPECT_FALSE(out.body);  // a taken body stays taken
            } else {
                ASSERT_TRUE(out.body);
                EXPECT_EQ(out.body->kind(), *c.kind);
            }
            if (c.omitted) {
                EXPECT_EQ(out.body->as_omitted()->length, *c.omitted);
            }
            Fields got;
            for (const HeaderField& f : out.headers) got.emplace_back(f.name, f.value.to_string());
            EXPECT_EQ(got, c.expected);
        }
    }
}

// The second call asks for a HEAD response, which on a fresh response would turn the bytes into an
// omitted length, strip connection and drop the 77. None of that may happen, because the first
// call has already set normalized.
TEST(CanonicalResponse, FinalizeTwiceChangesNothing) {
    Made m;
    make(m, 200, Body::Bytes5, {});
    CanonicalResponse once = std::move(m.response).finalize(false).value();
    ASSERT_TRUE(once.headers.try_append("connection", "close"));
    ASSERT_TRUE(once.headers.try_append("content-length", "77"));
    CanonicalResponse twice = std::move(once).finalize(true).value();
    EXPECT_EQ(twice.headers.size(), 3u);
    EXPECT_EQ(twice.headers.get_all("content-length").size(), 2u);
    EXPECT_EQ(twice.body->kind(), ResponseBody::Kind::Bytes);
}

TEST(ResponseBuilder, BuildAndHeaderErrors) {
    // header and build are called on an rvalue: each consumes the builder, and the result of
    // header carries it on. The blanks around /x are trimmed from the stored value.
    auto ok = ResponseBuilder(201).header("Location", " /x ");
    ASSERT_TRUE(ok);
    auto built = std::move(ok).value().build(ResponseBody::bytes("b"));
    ASSERT_TRUE(built);
    EXPECT_EQ(built.value().status, 201);
    EXPECT_FALSE(built.value().normalized);
    EXPECT_EQ(*built.value().headers.get_first("location"), "/x");

    auto bad = ResponseBuilder(200).header("bad name", "v");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "invalid header: invalid header name");
    EXPECT_EQ(bad.error().debug(), "InvalidHeader(InvalidName)");
    // A line break in a value is refused, as it would otherwise start a new line in the written
    // head.
    auto bad_value = ResponseBuilder(200).header("x", "a\r\nb");
    EXPECT_EQ(bad_value.error().display(), "invalid header: invalid header value (contains a control character)");

    // Without a status the body is released, closing its file.
    UniqueFd fd = temp_file_with("abc");
    const int raw = fd.get();
    auto no_status = ResponseBuilder().build(ResponseBody::file(BodySource::file_full(std::move(fd), 3, "")));
    ASSERT_FALSE(no_status);
    EXPECT_FALSE(fd_is_open(raw));
    // Compares every field of the error, not only its kind, through the defaulted operator==.
    EXPECT_EQ(no_status.error(), ResponseError::invalid_status(0));
    EXPECT_EQ(no_status.error().display(), "invalid status code: 0");
    EXPECT_EQ(no_status.error().debug(), "InvalidStatus(0)");
}

TEST(ResponseError, Texts) {
    EXPECT_EQ(ResponseError::invalid_status(1000).display(), "invalid status code: 1000");
    EXPECT_EQ(ResponseError::body_already_consumed().display(), "response body already consumed");
    EXPECT_EQ(ResponseError::content_length_mismatch(5, 4).display(), "content-length mismatch: declared 5, actual 4");
    EXPECT_EQ(ResponseError::content_length_mismatch(5, 4).debug(), "ContentLengthMismatch { declared: 5, actual: 4 }");
    EXPECT_EQ(ResponseError::file_stream_limit().display(), "file stream admission limit reached");
    // Pins the number as well as the texts, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(ResponseError::Kind::FileStreamLimit), 5);
}

TEST(ReasonPhrase, Table) {
    int listed = 0;
    // Counting over the range catches an entry added or lost that the samples below do not name.
    for (int s = 0; s <= 1000; ++s)
        if (response::reason_phrase(static_cast<std::uint16_t>(s))) ++listed;
    EXPECT_EQ(listed, 62);
    const std::pair<std::uint16_t, const char*> cases[] = {
        {100, "Continue"}, {103, "Early Hints"},  {200, "OK"},
        {203, "Non-Authoritative Information"},   {226, "IM Used"},
        {308, "Permanent Redirect"},              {413, "Payload Too Large"},
        {418, "I'm a teapot"},                    {422, "Unprocessable Content"},
        {451, "Unavailable For Legal Reasons"},   {505, "HTTP Version Not Supported"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [status, phrase] : cases) EXPECT_EQ(response::reason_phrase(status), phrase) << status;
    // Holds gaps between listed codes, such as 306 and 427, and values outside 100 to 599, up to
    // the largest 16-bit number.
    for (std::uint16_t none : {0, 99, 306, 419, 420, 427, 430, 432, 450, 499, 509, 600, 65535})
        EXPECT_EQ(response::reason_phrase(none), std::nullopt) << none;
}

}  // namespace
}  // namespace tarnwick::http
