/*
 * Pins down, mostly as exact text, what goes out for a response: heads with their framing, chunk
 * lines and trailers, ready-made error responses, and the policy and conversion steps that shape a
 * response before its head is written. Tables of cases drive most tests: block builds the fields,
 * hc the request's side, and serialize_head runs the writer into a fresh buffer. Http1Response
 * objects go the other way, read back as text by fields_text and drain. The last test follows a
 * permit instead, to show when a body lets it go.
 */
#include "connection/response_writer.hpp"

#include <gtest/gtest.h>

#include "connection/error_responses.hpp"
#include "http/test_files.hpp"

namespace tarnwick::connection {
namespace {

// A body whose size is not known in advance.
class UnsizedBody final : public ResponseBodyStream {
public:
    // The writer takes its body as a const pointer, so it cannot poll; the framing tests depend on
    // the two const methods below, not on this frame.
    ResponseFrame poll_frame(const http::Waker&) override { return ResponseFrame::end(); }
    // False although the first poll ends the body: nothing known beforehand may mark it as empty,
    // or the chunked and until-close rows would not be reached.
    bool is_end_stream() const override { return false; }
    SizeHint size_hint() const override { return {}; }
};

// A final head written into a buffer of its own, with its text.
struct SerializedHead : HeadFraming {
    // A copy, because the text of a HeadBuffer is a view into room that goes away with the buffer
    // in serialize_head.
    std::string bytes;
};
// Gives each call a buffer of its own, so a case cannot be affected by a head written earlier.
// Tests about reusing the room call write_head directly instead.
SerializedHead serialize_head(std::uint16_t status, const http::HeaderBlock& headers, const ResponseBodyStream* body,
                              const HeadContext& ctx) {
    HeadBuffer buffer;
    SerializedHead head;
    // Assigns only the base part: write_head returns the framing, and the text is filled in
    // separately on the next line.
    static_cast<HeadFraming&>(head) = write_head(buffer, status, headers, body, ctx);
    head.bytes.assign(buffer.text());
    return head;
}

// Appends in the order given and keeps duplicates, which the tests on repeated content-length and
// x-secret fields need. A refused field marks the test as failed, but the block is still returned
// without it.
http::HeaderBlock block(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    http::HeaderBlock b;
    for (auto [n, v] : fields) EXPECT_TRUE(b.try_append(n, v));
    return b;
}

// The whole body of a response whose frames are ready at once.
std::string drain(Http1Response& r) {
    // A missing body and an empty one both give an empty string, so callers that care about the
    // difference check r.body themselves.
    std::string out;
    if (!r.body) return out;
    // The bound keeps a body that never ends from hanging the test. There is no waker to call
    // back, so a frame that is not ready is simply polled again, up to 100 times.
    for (int i = 0; i < 100; ++i) {
        ResponseFrame f = r.body->poll_frame(nullptr);
        if (f.kind == ResponseFrame::Kind::Data) out += f.data.view();
        // A failure stops the loop just as the end does; it shows up only as text shorter than
        // expected.
        if (f.kind == ResponseFrame::Kind::End || f.kind == ResponseFrame::Kind::Failed) break;
    }
    return out;
}

// Names come out in the case they are stored in and in field order, so a comparison also catches a
// field that moved or was rewritten. Lines end in a bare newline, unlike a head on the wire.
std::string fields_text(const http::HeaderBlock& b) {
    std::string out;
    for (const auto& f : b) out += f.name.to_string() + ": " + f.value.to_string() + "\n";
    return out;
}

// Leaves current_date at false, so a head without an explicit date gets none and the expected text
// does not depend on the clock.
HeadContext hc(http::HttpVersion v = http::HttpVersion::Http11, bool head = false, bool connect = false,
               bool keep_alive = true, std::optional<std::string_view> date = std::nullopt) {
    HeadContext c;
    c.version = v;
    c.head_request = head;
    c.connect_request = connect;
    c.keep_alive = keep_alive;
    c.date = date;
    return c;
}

// Crosses status, request version, method and kind of body. The close flag must agree with the
// text: an unsized body on HTTP/1.0 can only be ended by closing, so its row expects both
// "connection: close" and close set to true.
TEST(ResponseHead, FramingMatrix) {
    enum Body { None, Sized, Unsized };
    struct Case {
        std::string name;
        std::uint16_t status;
        http::HeaderBlock headers;
        Body body;
        HeadContext ctx;
        std::string expected;
        BodyMode mode;
        bool close;
    };
    const auto v10 = http::HttpVersion::Http10;
    // The expected text also fixes where added fields go: after the given ones, length first, then
    // connection or date. For example "Connection: foo, Close" stays in its place and sets close
    // without a second connection field, while "003" is read as 3 and written again as a number at
    // the end. A given transfer-encoding of gzip vanishes in favour of chunked.
    const Case cases[] = {
        {"declared length", 200, block({{"content-type", "x"}, {"content-length", "3"}}), Sized, hc(),
         "HTTP/1.1 200 OK\r\ncontent-type: x\r\ncontent-length: 3\r\n\r\n", BodyMode::Fixed, false},
        {"length from body", 200, {}, Sized, hc(), "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n", BodyMode::Fixed, false},
        // A declared length goes out as the number it reads as.
        {"declared length with leading zeros", 200, block({{"content-length", "003"}}), Sized, hc(),
         "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n", BodyMode::Fixed, false},
        {"declared zero written once", 200, block({{"content-length", "00"}}), None, hc(),
         "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", BodyMode::Fixed, false},
        {"first declared length wins", 200, block({{"content-length", "3"}, {"content-length", "4"}}), Sized, hc(),
         "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n", BodyMode::Fixed, false},
        {"304 length with leading zeros", 304, block({{"content-length", "0010"}}), None, hc(),
         "HTTP/1.1 304 Not Modified\r\ncontent-length: 10\r\n\r\n", BodyMode::None, false},
        {"no body", 404, {}, None, hc(), "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n", BodyMode::Fixed, false},
        {"chunked", 200, block({{"Transfer-Encoding", "gzip"}}), Unsized, hc(),
         "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", BodyMode::Chunked, false},
        {"until close on 1.0", 200, {}, Unsized, hc(v10),
         "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n", BodyMode::UntilClose, true},
        {"kept alive 1.0", 200, {}, Sized, hc(v10),
         "HTTP/1.1 200 OK\r\ncontent-length: 3\r\nconnection: keep-alive\r\n\r\n", BodyMode::Fixed, false},
        {"204 drops length", 204, block({{"content-length", "5"}}), Sized, hc(), "HTTP/1.1 204 No Content\r\n\r\n",
         BodyMode::None, false},
        {"304 keeps length", 304, block({{"etag", "\"a\""}, {"content-length", "10"}}), None, hc(),
         "HTTP/1.1 304 Not Modified\r\netag: \"a\"\r\ncontent-length: 10\r\n\r\n", BodyMode::None, false},
        {"205", 205, block({{"content-length", "0"}}), None, hc(), "HTTP/1.1 205 Reset Content\r\ncontent-length: 0\r\n\r\n",
         BodyMode::None, false},
        {"HEAD keeps length", 200, block({{"content-length", "10"}}), None, hc(http::HttpVersion::Http11, true),
         "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n", BodyMode::None, false},
        {"HEAD unsized", 200, {}, Unsized, hc(http::HttpVersion::Http11, true), "HTTP/1.1 200 OK\r\n\r\n", BodyMode::None,
         false},
        {"101", 101, block({{"upgrade", "ws"}, {"connection", "upgrade"}, {"content-length", "0"}}), None, hc(),
         "HTTP/1.1 101 Switching Protocols\r\nupgrade: ws\r\nconnection: upgrade\r\n\r\n", BodyMode::None, false},
        {"2xx to CONNECT", 200, block({{"content-length", "0"}}), None, hc(http::HttpVersion::Http11, false, true),
         "HTTP/1.1 200 OK\r\n\r\n", BodyMode::None, false},
        {"non-2xx to CONNECT", 403, {}, None, hc(http::HttpVersion::Http11, false, true),
         "HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n", BodyMode::Fixed, false},
        {"closing", 200, {}, None, hc(http::HttpVersion::Http11, false, false, false),
         "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: close\r\n\r\n", BodyMode::Fixed, true},
        {"service asks to close", 200, block({{"Connection", "foo, Close"}}), None, hc(),
         "HTTP/1.1 200 OK\r\nConnection: foo, Close\r\ncontent-length: 0\r\n\r\n", BodyMode::Fixed, true},
        {"status without phrase, date", 420, {}, None,
         hc(http::HttpVersion::Http11, false, false, true, "Sun, 06 Nov 1994 08:49:37 GMT"),
         "HTTP/1.1 420 \r\ncontent-length: 0\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", BodyMode::Fixed, false},
        {"date kept", 200, block({{"Date", "x"}}), None,
         hc(http::HttpVersion::Http11, false, false, true, "Sun, 06 Nov 1994 08:49:37 GMT"),
         "HTTP/1.1 200 OK\r\nDate: x\r\ncontent-length: 0\r\n\r\n", BodyMode::Fixed, false},
    };
    // Bodies are made anew for each case, and the row's enum picks which one the writer sees; None
    // passes a null pointer.
    for (const auto& c : cases) {
        FullBody sized(std::string("abc"));
        UnsizedBody unsized;
        // The cast gives the conditional a common type, since pointers to the two body classes do
        // not convert to each other.
        const ResponseBodyStream* body = c.body == Sized ? static_cast<const ResponseBodyStream*>(&sized)
                                         : c.body == Unsized ? &unsized
                                                             : nullptr;
        SerializedHead head = serialize_head(c.status, c.headers, body, c.ctx);
        EXPECT_EQ(head.bytes, c.expected) << c.name;
        EXPECT_EQ(head.mode, c.mode) << c.name;
        EXPECT_EQ(head.close, c.close) << c.name;
        // The length has a meaning only for a Fixed body. The 304 row with "0010" writes 10 in its
        // head but has mode None, so its length is not compared.
        if (c.mode == BodyMode::Fixed) {
            EXPECT_EQ(head.length, c.body == Sized ? 3u : 0u) << c.name;
        }
    }
}

// The head is written into room counted before: every field the serializer
// adds, each at its longest, must fit it.
TEST(ResponseHead, LongestAddedFieldsFitTheirRoom) {
    // Far longer than a real HTTP date of 29 characters, so room counted for a usual date would
    // not do.
    const std::string date(300, 'd');
    // Every part is at its widest: 65535 is the largest 16-bit status, the length is 2^64 - 1 with
    // 20 digits, and HTTP/1.0 with keep-alive adds "connection: keep-alive", which is longer than
    // the closing form. With no body passed, the declared length is still taken as it stands.
    const SerializedHead head = serialize_head(65535, block({{"content-length", "18446744073709551615"}}), nullptr,
                                               hc(http::HttpVersion::Http10, false, false, true, date));
    EXPECT_EQ(head.bytes, "HTTP/1.1 65535 \r\ncontent-length: 18446744073709551615\r\nconnection: keep-alive\r\ndate: " +
                              date + "\r\n\r\n");
    EXPECT_EQ(head.mode, BodyMode::Fixed);
    EXPECT_EQ(head.length, 18446744073709551615u);
    // The opposite end: no given fields, no date and no connection field, only the length the
    // writer adds.
    const SerializedHead bare = serialize_head(200, {}, nullptr, hc());
    EXPECT_EQ(bare.bytes, "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
}

// Heads written one after another into one buffer, as the engine writes
// them: a head longer than the room left grows it in the middle of a field
// without losing what came before, and a shorter head after a long one is
// written over it whole, with nothing of the longer one left behind.
TEST(ResponseHead, HeadsInARowShareOneBuffer) {
    // The order of the cases matters: 3000 bytes follow a tiny head, a short head follows those,
    // and the last growth needs over 12000 bytes for two values together.
    const std::string long_value(3000, 'v');
    const std::string longer_value(9000, 'w');
    struct Case {
        const char* name;
        http::HeaderBlock headers;
    };
    const Case cases[] = {
        {"small first", block({{"x-a", "1"}})},
        {"grows in a field", block({{"x-a", "1"}, {"x-long", long_value}, {"x-b", "2"}})},
        {"shorter after a long one", block({{"etag", "\"e\""}})},
        {"grows again", block({{"x-longer", longer_value}, {"x-long", long_value}})},
        {"empty after all", {}},
    };
    // Declared outside the loop so that each head meets the room and the size left by the one
    // before.
    HeadBuffer buffer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HeadContext ctx = hc(http::HttpVersion::Http11, false, false, true, "Sun, 06 Nov 1994 08:49:37 GMT");
        std::string expected = "HTTP/1.1 200 OK\r\n";
        for (const auto& f : c.headers) expected += f.name.to_string() + ": " + f.value.to_string() + "\r\n";
        expected += "content-length: 0\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n";
        const HeadFraming framing = write_head(buffer, 200, c.headers, nullptr, ctx);
        // The view is compared before the next write, which goes over the same room.
        EXPECT_EQ(buffer.text(), expected);
        EXPECT_EQ(framing.mode, BodyMode::Fixed);
        EXPECT_FALSE(framing.close);
    }
}

// Names and values of every length from 0 to 70 are written whole: short
// ones are copied in overlapping pieces, long ones in one copy.
TEST(ResponseHead, FieldsOfEveryLength) {
    // One buffer serves all 71 heads. Each is a little longer than the last, so the end of the
    // room falls at changing places in the head.
    HeadBuffer buffer;
    const HeadContext ctx = hc(http::HttpVersion::Http11, false, false, true, "Sun, 06 Nov 1994 08:49:37 GMT");
    for (std::size_t n = 0; n <= 70; ++n) {
        SCOPED_TRACE(n);
        // The leading x keeps the name from being empty when n is 0. Names are therefore 1 to 71
        // characters long, while values run from 0 to 70.
        std::string name = "x";
        std::string value;
        for (std::size_t i = 0; i < n; ++i) {
            name += static_cast<char>('a' + i % 26);
            // Steps of 7 through the alphabet give A, H, O, V, C and so on. Since 7 and 26 share
            // no factor, all 26 letters come up before one repeats, so a piece copied to a wrong
            // offset shows in the comparison.
            value += static_cast<char>('A' + (i * 7) % 26);
        }
        http::HeaderBlock headers;
        ASSERT_TRUE(headers.try_append(name, value));
        write_head(buffer, 200, headers, nullptr, ctx);
        EXPECT_EQ(buffer.text(), "HTTP/1.1 200 OK\r\n" + name + ": " + value +
                                     "\r\ncontent-length: 0\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
    }
}

// Sizes are in lower-case hex without leading zeros: 255 is 15 * 16 + 15, hence ff. The chunked
// end needs its empty line even without trailers, and a refusal without a date simply leaves that
// field out.
TEST(ResponseHead, InterimChunksAndRefusal) {
    EXPECT_EQ(serialize_interim({103, block({{"link", "</a>"}})}), "HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n");
    EXPECT_EQ(chunk_size_line(255), "ff\r\n");
    EXPECT_EQ(chunk_size_line(1), "1\r\n");
    auto t = block({{"x-sum", "1"}, {"x-b", "2"}});
    EXPECT_EQ(chunked_end(&t), "0\r\nx-sum: 1\r\nx-b: 2\r\n\r\n");
    EXPECT_EQ(chunked_end(nullptr), "0\r\n\r\n");
    EXPECT_EQ(serialize_refusal(431, std::nullopt),
              "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
}

// The flag passed to each maker is the empty-errors choice: false gives the plain text body, true
// drops both the text and its content-type but keeps the status and a zero length. The counted
// length includes the newline, so "400 Bad Request\n" is 16.
TEST(ErrorResponses, FixedResponses) {
    struct Case {
        Http1Response (*make)(bool);
        std::uint16_t status;
        std::string body;
    } cases[] = {
        {bad_request, 400, "400 Bad Request\n"},
        {expectation_failed, 417, "417 Expectation Failed\n"},
        {internal_error, 500, "500 Internal Server Error\n"},
        {service_unavailable, 503, "503 Service Unavailable\n"},
    };
    for (const auto& c : cases) {
        Http1Response minimal = c.make(false);
        EXPECT_EQ(minimal.status, c.status);
        EXPECT_EQ(fields_text(minimal.headers), "content-type: text/plain; charset=utf-8\ncontent-length: " +
                                                    std::to_string(c.body.size()) + "\n");
        EXPECT_EQ(drain(minimal), c.body);
        Http1Response empty = c.make(true);
        EXPECT_EQ(empty.status, c.status);
        EXPECT_EQ(fields_text(empty.headers), "content-length: 0\n");
        EXPECT_EQ(drain(empty), "");
    }
}

// Statuses outside the usable range, 99 and 600 here, are sent as 500. 420 has no reason phrase
// and so no text, yet keeps its content-type with length 0. 405 carries allow even when errors are
// empty, and 204 has no content-length at all.
TEST(ErrorResponses, AnyStatus) {
    struct Case {
        std::uint16_t status;
        bool head, empty;
        std::uint16_t sent;
        std::string fields, body;
    } cases[] = {
        {404, false, false, 404, "content-type: text/plain; charset=utf-8\ncontent-length: 14\n", "404 Not Found\n"},
        {405, false, false, 405, "content-type: text/plain; charset=utf-8\nallow: GET, HEAD\ncontent-length: 23\n",
         "405 Method Not Allowed\n"},
        {405, false, true, 405, "allow: GET, HEAD\ncontent-length: 0\n", ""},
        {99, false, false, 500, "content-type: text/plain; charset=utf-8\ncontent-length: 26\n",
         "500 Internal Server Error\n"},
        {600, false, false, 500, "content-type: text/plain; charset=utf-8\ncontent-length: 26\n",
         "500 Internal Server Error\n"},
        {420, false, false, 420, "content-type: text/plain; charset=utf-8\ncontent-length: 0\n", ""},
        {404, true, false, 404, "content-type: text/plain; charset=utf-8\ncontent-length: 0\n", ""},
        {204, false, false, 204, "content-type: text/plain; charset=utf-8\n", ""},
        {413, false, false, 413, "content-type: text/plain; charset=utf-8\ncontent-length: 22\n",
         "413 Payload Too Large\n"},
    };
    for (const auto& c : cases) {
        Http1Response r = error_response(c.status, c.head, c.empty);
        EXPECT_EQ(r.status, c.sent) << c.status;
        EXPECT_EQ(fields_text(r.headers), c.fields) << c.status;
        EXPECT_EQ(drain(r), c.body) << c.status;
    }
    // A rejection brings its own status, which is used when it is in range and becomes 500
    // otherwise; a timeout gives 504 and a panic 500.
    EXPECT_EQ(service_failure_status(ServiceFailure::TimedOut, 0), 504);
    EXPECT_EQ(service_failure_status(ServiceFailure::Panicked, 0), 500);
    EXPECT_EQ(service_failure_status(ServiceFailure::Rejected, 405), 405);
    EXPECT_EQ(service_failure_status(ServiceFailure::Rejected, 600), 500);
}

// Both arrays are indexed by the numeric error kind, so their order must match it. The status
// alone does not decide closing: kinds 9, 10, 11 and 13 all give 500, but only 11 closes.
TEST(ErrorResponses, BodyErrorKinds) {
    const std::uint16_t status[] = {413, 413, 413, 408, 400, 400, 400, 499, 499, 500, 500, 500, 400, 500};
    const bool closes[] = {true, true, true, true, true, true, true, true, true, false, false, true, true, false};
    for (std::uint8_t k = 0; k < 14; ++k) {
        // The kind is printed as an int because a std::uint8_t would be streamed as a character.
        EXPECT_EQ(body_error_status(k), status[k]) << int(k);
        EXPECT_EQ(body_error_closes(k), closes[k]) << int(k);
    }
    // Kind 8 has status 499 in the table above, but the response built for it carries 500; kind 3
    // keeps its 408.
    EXPECT_EQ(body_error_response(8, false, false).status, 500);
    EXPECT_EQ(body_error_response(3, false, false).status, 408);
}

// The fixed clock stands at 08:49:37, so one second later is dropped while the same second is
// kept. A value that is no date cannot be later and stays, and kept values come back as written.
TEST(ResponsePolicyTest, StripsServerDateAndLateLastModified) {
    const auto clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(784111777)); };
    struct Case {
        std::string last_modified;
        bool kept;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:38 GMT", false},  // later than the date
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Sunday, 06-Nov-94 08:49:36 GMT", true},
        {"not a date", true},
    };
    for (const auto& c : cases) {
        Http1Response r;
        r.headers = block({{"X-Secret", "1"}, {"Server", "theirs"}, {"Date", "old"}, {"Last-Modified", c.last_modified},
                           {"x-secret", "2"}});
        // Stripping ignores case and removes both x-secret fields. "bad name" holds a space and so
        // can match no field; it must not disturb the rest.
        apply_response_policy(r, ResponsePolicy{{"x-secret", "bad name"}, "tarnwick", true, clock});
        std::string expected = c.kept ? "Last-Modified: " + c.last_modified + "\n" : "";
        // Server and date stood before Last-Modified in the input but come after it here: the old
        // fields are removed and the new ones appended.
        expected += "server: tarnwick\ndate: Sun, 06 Nov 1994 08:49:37 GMT\n";
        EXPECT_EQ(fields_text(r.headers), expected) << c.last_modified;
    }
    Http1Response r;
    r.headers = block({{"Server", "theirs"}, {"Date", "old"}});
    // With no identification and no system date, the service's own fields are still removed and
    // nothing takes their place, even though a clock is given.
    apply_response_policy(r, ResponsePolicy{{}, std::nullopt, false, clock});
    EXPECT_EQ(fields_text(r.headers), "");
    apply_close(r, true);
    // Passing false is no reset: the field and the flag set by the call before must both survive
    // it.
    apply_close(r, false);
    EXPECT_EQ(fields_text(r.headers), "connection: close\n");
    EXPECT_TRUE(r.close);
}

// Covers a status beyond 999, which gives an error rather than a response, then the trailer field
// in its allowed and forbidden cases, then a status that may not carry the stream.
TEST(ResponseConversion, BodiesLimitsAndTrailers) {
    // Status out of range.
    EXPECT_EQ(build_http_response(http::CanonicalResponse(1000, {}, http::ResponseBody::bytes("x")), {}).error().kind,
              http::ResponseError::Kind::InvalidStatus);

    // A stream with declared trailers: content-length gives way to trailer.
    struct Producer : http::ChunkProducer {
        bool* released;
        explicit Producer(bool* r) : released(r) {}
        // Writes through the pointer, so the flag must outlive any response that still holds the
        // producer.
        ~Producer() override { *released = true; }
        http::ChunkPoll poll_next(const http::Waker&) override { return http::ChunkPoll::end(); }
    };
    struct Source : http::TrailerSource {
        http::TrailerPoll poll_trailers(const http::Waker&) override { return http::TrailerPoll::none(); }
    };
    // Each call builds a new stream, because converting a response consumes it. The stale
    // "trailer: old" field shows whether the service's own value is replaced or removed.
    auto stream_response = [](std::uint16_t status, bool* released) {
        http::StreamBody s;
        s.declared_length = 0;
        s.trailer_names = std::vector<std::string>{"x-a", "x-b"};
        s.producer = std::make_unique<Producer>(released);
        s.trailer_source = std::make_unique<Source>();
        return http::CanonicalResponse(status, block({{"trailer", "old"}}), http::ResponseBody::stream(std::move(s)));
    };
    // Declared before the responses, so it is destroyed after them and their producers can still
    // write to it.
    bool released = false;
    Http1Response with = prepare_service_response(stream_response(200, &released), false, true, {}, false);
    EXPECT_EQ(fields_text(with.headers), "trailer: x-a, x-b\n");
    ASSERT_TRUE(with.body);
    // Only the trailers_allowed argument differs from the call above. The names are not announced,
    // and the old field has to go too.
    Http1Response without = prepare_service_response(stream_response(200, &released), false, false, {}, false);
    EXPECT_FALSE(without.headers.contains("trailer"));

    // 304 with a stream: no body, the producer is released.
    released = false;
    // The two earlier responses are still in scope and keep their bodies, so only the producer of
    // this 304 can set the flag again.
    Http1Response not_modified = prepare_service_response(stream_response(304, &released), false, false, {}, false);
    EXPECT_EQ(not_modified.status, 304);
    EXPECT_FALSE(not_modified.body);
    EXPECT_TRUE(released);
}

// The end given to the conversion is made with the body, whatever its kind,
// and is found there again; it lets its permit go only when the body ends
// or is dropped.
// A response without a body drops it at once.
TEST(ResponseConversion, EndGoesWithTheBody) {
    // With a single permit, available() reads directly as held (0) or given back (1).
    concurrency::PermitPool pool(1);
    const auto body_of = [](int kind) {
        switch (kind) {
            case 0: return http::ResponseBody::bytes("abc");
            case 1: return http::ResponseBody::file(
                        http::BodySource::file_full(http::testing::temp_file_with("abc"), 3, "text/plain"));
            default: return http::ResponseBody::empty();
        }
    };
    for (int kind : {0, 1, 2}) {
        // Also checks the round before: it succeeds only if that round returned the permit.
        auto permit = pool.try_acquire();
        ASSERT_TRUE(permit);
        // The permit moves into the end, so from here the response alone decides when it returns
        // to the pool.
        Http1Response r = convert_response(http::CanonicalResponse(200, {}, body_of(kind)), {}, false,
                                           ResponseEnd{std::move(*permit), nullptr});
        if (kind == 2) {
            EXPECT_EQ(response_end(r), nullptr);
            EXPECT_EQ(pool.available(), 1u);
            continue;
        }
        ASSERT_NE(response_end(r), nullptr) << kind;
        EXPECT_EQ(pool.available(), 0u);
        // The two ways of letting go: the bytes body is read to its end while the response still
        // holds it, and the file body is destroyed without being polled.
        if (kind == 0) {
            EXPECT_EQ(drain(r), "abc");  // ended
        } else {
            r.body.reset();  // dropped
        }
        EXPECT_EQ(pool.available(), 1u) << kind;
    }
    // A body tracked afterwards is found the same way.
    Http1Response bare;
    // Without a body the tracker is made together with a FullBody; the case below wraps an
    // existing body instead. These are two different tracker types, and response_end must
    // recognise both.
    track_writes(bare, ResponseEnd{});
    EXPECT_NE(response_end(bare), nullptr);
    Http1Response wrapped;
    wrapped.body = std::make_unique<UnsizedBody>();
    EXPECT_EQ(response_end(wrapped), nullptr);
    track_writes(wrapped, ResponseEnd{});
    EXPECT_NE(response_end(wrapped), nullptr);
}

}  // namespace
}  // namespace tarnwick::connection
