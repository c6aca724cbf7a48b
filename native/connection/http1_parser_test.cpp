#include "connection/http1_parser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tarnwick::connection {
namespace {

struct Fed {
    std::size_t used = 0;
    std::string body;
    std::optional<ParseFailure> failure;
};

// Feeds the input in pieces of `step` bytes (0: all at once), as a read loop would.
Fed feed_all(Http1Parser& p, std::string_view input, std::size_t step = 0) {
    Fed out;
    std::string buffered;
    std::size_t pos = 0;
    while (!p.message_done() && !p.failure()) {
        const std::size_t take = step == 0 ? input.size() - pos : std::min(step, input.size() - pos);
        buffered.append(input.substr(pos, take));
        pos += take;
        const std::size_t n = p.feed(buffered);
        out.used += n;
        buffered.erase(0, n);
        for (auto& d : p.take_data()) out.body += d.view();
        if (n == 0 && pos == input.size()) break;
    }
    out.failure = p.failure();
    return out;
}

TEST(Http1Parser, ReadsHeadFieldsAndFraming) {
    Http1Parser p(8192, 100);
    const std::string in = "POST /up?x=1 HTTP/1.1\r\nHost: a\r\nX-Two:  b c \r\nContent-Length: 5\r\n\r\nhelloGET";
    Fed f = feed_all(p, in);
    ASSERT_FALSE(f.failure);
    EXPECT_TRUE(p.message_done());
    EXPECT_EQ(f.used, in.size() - 3);  // the next request's bytes stay unread
    EXPECT_EQ(p.method(), "POST");
    EXPECT_EQ(p.target(), "/up?x=1");
    EXPECT_EQ(p.version(), http::HttpVersion::Http11);
    EXPECT_EQ(p.framing(), BodyFraming::ContentLength);
    EXPECT_EQ(p.declared_length(), 5u);
    EXPECT_EQ(f.body, "hello");
    auto fields = p.take_fields();
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[1].name, "X-Two");
    EXPECT_EQ(fields[1].value.view(), "b c");
}

// A head parsed into the list of an earlier request holds its own fields
// only, in that list's room.
TEST(Http1Parser, ReusedFieldListHoldsOnlyTheNewHead) {
    std::vector<http::HeaderField> earlier;
    earlier.reserve(24);
    earlier.push_back({http::HeaderName("X-Old"), SharedBytes::copy("stale")});
    const http::HeaderField* room = earlier.data();
    Http1Parser p(8192, 100);
    p.reuse_fields(std::move(earlier));
    Fed f = feed_all(p, "GET / HTTP/1.1\r\nHost: a\r\nAccept: b\r\n\r\n");
    ASSERT_FALSE(f.failure);
    auto fields = p.take_fields();
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].name, "Host");
    EXPECT_EQ(fields[1].value.view(), "b");
    EXPECT_EQ(fields.data(), room);
}

// The feed that ends a head takes none of the body's bytes read with it: they
// go on with the rest of the body, as slices of the buffer that holds them.
TEST(Http1Parser, HeadFeedLeavesTheBodyToItsBuffer) {
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    for (const std::string body_start : {"", "hel", "helloworld"}) {
        Http1Parser p(8192, 100);
        EXPECT_EQ(p.feed(head + body_start), head.size()) << body_start;
        ASSERT_TRUE(p.head_done());
        EXPECT_TRUE(p.take_data().empty()) << body_start;
        const SharedBytes block = SharedBytes::copy(std::string(body_start) + "helloworld");
        const std::string_view rest = block.view().substr(0, 10);
        ASSERT_EQ(p.feed(rest, &block), 10u) << body_start;
        EXPECT_TRUE(p.message_done());
        const auto data = p.take_data();
        ASSERT_EQ(data.size(), 1u) << body_start;
        EXPECT_EQ(data[0].data(), block.data()) << body_start;  // shared, not copied
        EXPECT_EQ(data[0].view(), rest);
    }
}

TEST(Http1Parser, ChunkedBodyWithTrailersInPieces) {
    for (std::size_t step : {0u, 1u, 7u}) {
        Http1Parser p(8192, 100);
        const std::string in =
            "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\nContent-Length: 3\r\n\r\n";
        Fed f = feed_all(p, in, step);
        // A framing field in the trailer section is refused by the tokeniser;
        // it never reaches the head.
        ASSERT_TRUE(f.failure) << step;
        EXPECT_EQ(f.failure->kind, ParseFailure::Kind::Trailers) << step;
        EXPECT_EQ(f.failure->text, "forbidden trailer field: content-length") << step;
        EXPECT_EQ(p.framing(), BodyFraming::Chunked);
        EXPECT_EQ(f.body, "hello world");
    }
    Http1Parser p(8192, 100);
    const std::string in =
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\nConnection: close\r\n\r\n";
    Fed f = feed_all(p, in, 3);
    ASSERT_FALSE(f.failure);
    EXPECT_EQ(f.body, "hello");
    EXPECT_FALSE(p.wants_close());  // trailers never change the head's meaning
    auto t = p.take_trailers();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 2u);
    EXPECT_EQ((*t)[0].name, "X-Sum");
    EXPECT_EQ((*t)[0].value.view(), "1");
    EXPECT_EQ(p.take_fields().size(), 1u);
}

// Complete chunked messages read alike however the bytes arrive; the bytes
// after the message stay unread.
TEST(Http1Parser, ChunkedMessagesInAnyPieces) {
    const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string chunks, body;
        std::size_t trailers;
    } cases[] = {
        {"5\r\nhello\r\n0\r\nX-A: 1\r\n\r\n", "hello", 1},
        // An empty body's last chunk line is shorter than a last chunk line
        // after data; the tokeniser asserted on it when the trailer section
        // came in a later read (found by fuzzing).
        {"0\r\nX-A: 1\r\nX-B: 2\r\n\r\n", "", 2},
        {"0\r\nX:\r\n\r\n", "", 1},
        {"00\r\n\r\n", "", 0},
        {"0\r\n\r\n", "", 0},
        {"01\r\nx\r\n0\r\n\r\n", "x", 0},
        {"1\r\n0\r\n0\r\n\r\n", "0", 0},
    };
    for (const auto& c : cases) {
        const std::string message = head + c.chunks;
        for (std::size_t step : {0u, 1u, 2u, 3u, 4u, 5u, 7u}) {
            Http1Parser p(8192, 100);
            Fed f = feed_all(p, message + "GET / HTTP/1.1\r\n\r\n", step);
            ASSERT_FALSE(f.failure) << c.chunks << " step " << step << ": " << f.failure->text;
            ASSERT_TRUE(p.message_done()) << c.chunks << " step " << step;
            EXPECT_EQ(f.used, message.size()) << c.chunks << " step " << step;
            EXPECT_EQ(f.body, c.body) << c.chunks << " step " << step;
            const auto trailers = p.take_trailers();
            EXPECT_EQ(trailers ? trailers->size() : 0u, c.trailers) << c.chunks << " step " << step;
        }
    }
}

TEST(Http1Parser, HeadFlags) {
    struct Case {
        std::string in;
        bool close, keep_alive, upgrade, expect;
    } cases[] = {
        {"GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: ws\r\n\r\n", false, true, true, false},
        {"GET / HTTP/1.1\r\nConnection: CLOSE\r\n\r\n", true, false, false, false},
        {"POST / HTTP/1.1\r\nExpect:  100-Continue \r\nContent-Length: 1\r\n\r\n", false, false, false, true},
        {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", false, false, false, false},
    };
    for (const auto& c : cases) {
        Http1Parser p(8192, 100);
        p.feed(c.in);
        ASSERT_TRUE(p.head_done()) << c.in;
        EXPECT_EQ(p.wants_close(), c.close) << c.in;
        EXPECT_EQ(p.wants_keep_alive(), c.keep_alive) << c.in;
        EXPECT_EQ(p.connection_upgrade() && p.has_upgrade_field(), c.upgrade) << c.in;
        EXPECT_EQ(p.expects_continue(), c.expect) << c.in;
    }
}

TEST(Http1Parser, RefusesHostileHeads) {
    const std::string many = [] {
        std::string s = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < 4; ++i) s += "A" + std::to_string(i) + ": v\r\n";
        return s + "\r\n";
    }();
    struct Case {
        std::string in;
        ParseFailure::Kind kind;
        std::string text;
        std::uint16_t status;
    } cases[] = {
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", ParseFailure::Kind::UnsupportedVersion, "unsupported HTTP version", 505},
        {"GET / HTTP/1.2\r\n\r\n", ParseFailure::Kind::UnsupportedVersion, "unsupported HTTP version", 505},
        {"GET / HTTQ/1.1\r\n\r\n", ParseFailure::Kind::Head, "invalid HTTP version", 400},
        // Only the version part of the request line can make it 505: not a later line
        // after a bare CR, not a last word after extra spaces (found by fuzzing: the
        // status depended on how much of the head had arrived).
        {"GET / HTTP/1.1\rX HTTP/1.0\r\n\r\n", ParseFailure::Kind::Head, "invalid HTTP version", 400},
        {"GET /a b HTTP/2.0\r\n\r\n", ParseFailure::Kind::Head, "invalid HTTP version", 400},
        {"GET / HTTP/1.1\r\xff\n\r\n\r\n", ParseFailure::Kind::Head, "invalid HTTP version", 400},
        {"G(T / HTTP/1.1\r\n\r\n", ParseFailure::Kind::Head, "invalid HTTP method", 400},
        {"GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", ParseFailure::Kind::Head, "invalid header name", 400},
        {"GET / HTTP/1.1\r\nA: \x01\r\n\r\n", ParseFailure::Kind::Head, "invalid header value", 400},
        {many, ParseFailure::Kind::TooManyHeaders, "too many headers", 431},
        {"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nhello", ParseFailure::Kind::Head, "invalid content-length",
         400},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", ParseFailure::Kind::Head,
         "conflicting Content-Length headers", 400},
        {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", ParseFailure::Kind::Head, "invalid content-length", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", ParseFailure::Kind::Head, "invalid transfer-encoding",
         400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", ParseFailure::Kind::Head,
         "invalid transfer-encoding", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", ParseFailure::Kind::Head,
         "invalid transfer-encoding", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         ParseFailure::Kind::Head, "invalid transfer-encoding", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n", ParseFailure::Kind::Head, "invalid transfer-encoding", 400},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", ParseFailure::Kind::Head,
         "transfer-encoding on an HTTP/1.0 request", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", ParseFailure::Kind::Head,
         "conflicting Transfer-Encoding and Content-Length", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", ParseFailure::Kind::Head,
         "conflicting Transfer-Encoding and Content-Length", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", ParseFailure::Kind::Head,
         "conflicting Transfer-Encoding and Content-Length", 400},
        // Only chunked is decoded: any other coding before it is not implemented.
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", ParseFailure::Kind::NotImplemented,
         "unsupported transfer coding", 501},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: identity, chunked\r\n\r\n", ParseFailure::Kind::NotImplemented,
         "unsupported transfer coding", 501},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: foo\r\nTransfer-Encoding: chunked\r\n\r\n",
         ParseFailure::Kind::NotImplemented, "unsupported transfer coding", 501},
        // A coding is a bare token: chunked with a parameter is refused, not read as chunked.
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked;q=1\r\n\r\n", ParseFailure::Kind::Head,
         "invalid transfer-encoding", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked ;\"\r\n\r\n", ParseFailure::Kind::Head,
         "invalid transfer-encoding", 400},
        // A fold never joins a framing field.
        {"POST / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", ParseFailure::Kind::Head,
         "obsolete line folding in a framing field", 400},
        {"POST / HTTP/1.1\r\nContent-Length:\r\n 1\r\n\r\n", ParseFailure::Kind::Head,
         "obsolete line folding in a framing field", 400},
        {"GET / HTTP/1.1\nHost: h\r\n\r\n", ParseFailure::Kind::Head, "invalid line ending", 400},
        {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", ParseFailure::Kind::HeadTooLarge,
         "message head is too large", 431},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", ParseFailure::Kind::Body,
         "malformed chunk line", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n", ParseFailure::Kind::Body,
         "malformed chunk line", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nw\r\n0\r\nTransfer-Encoding: x\r\n\r\n",
         ParseFailure::Kind::Trailers, "forbidden trailer field: transfer-encoding", 400},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {0u, 1u}) {
            Http1Parser p(256, 3);
            Fed f = feed_all(p, c.in, step);
            ASSERT_TRUE(f.failure) << c.in << " step " << step;
            EXPECT_EQ(f.failure->kind, c.kind) << c.in;
            EXPECT_EQ(f.failure->text, c.text) << c.in;
            EXPECT_EQ(f.failure->status(), c.status) << c.in;
            EXPECT_EQ(p.head_done(), f.failure->in_body()) << c.in;
        }
    }
}

// A refused head gets the same status wherever its first read ends.
TEST(Http1Parser, RefusalStatusWhereverTheFirstReadEnds) {
    struct Case {
        std::string in;
        std::uint16_t status;
    } cases[] = {
        {"GET / HTTP/1.2\r\n\r\n", 505},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
        // A read that ends right after a well-formed version does not settle
        // it: the byte after it does (found by fuzzing).
        {"GET / HTTP/0.1`M\r\n\r\n", 400},
        {"GET / HTTP/1.2\nHost: a\r\n\r\n", 400},
        {"GET / HTTP/1.1\rX HTTP/1.0\r\n\r\n", 400},
        {"GET /a b HTTP/2.0\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        for (std::size_t cut = 1; cut <= c.in.size(); ++cut) {
            Http1Parser p(256, 3);
            std::string buffered = c.in.substr(0, cut);
            buffered.erase(0, p.feed(buffered));
            if (!p.failure()) {
                buffered += c.in.substr(cut);
                p.feed(buffered);
            }
            ASSERT_TRUE(p.failure()) << c.in << " cut " << cut;
            EXPECT_EQ(p.failure()->status(), c.status) << c.in << " cut " << cut;
        }
    }
}

TEST(Http1Parser, HeadSizeCountsEveryPiece) {
    // A head fed field by field still meets the ceiling as a whole.
    Http1Parser p(64, 100);
    std::string in = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 10; ++i) in += "F" + std::to_string(i) + ": 0123456789\r\n";
    in += "\r\n";
    Fed f = feed_all(p, in, 5);
    ASSERT_TRUE(f.failure);
    EXPECT_EQ(f.failure->kind, ParseFailure::Kind::HeadTooLarge);

    // The answer to a head depends on its size alone, not on where the feeds
    // end: one that ends in a later feed is still measured whole, and the
    // request line does not earn the fields a room of their own.
    const std::string line = "GET / HTTP/1.1\r\n";
    const std::string field = "A: " + std::string(27, 'v') + "\r\n";  // 32 bytes
    struct Case {
        std::string head;
        bool fits;
    } cases[] = {
        {line + field + "\r\n", true},
        {line + field + field + "\r\n", false},
        {line + field + "B: " + std::string(9, 'v') + "\r\n\r\n", true},  // exactly 64 bytes
        {line + field + "B: " + std::string(10, 'v') + "\r\n\r\n", false},
        {"GET /" + std::string(40, 't') + " HTTP/1.1\r\n" + field + "\r\n", false},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}, line.size() + field.size()}) {
            Http1Parser q(64, 100);
            const Fed fed = feed_all(q, c.head, step);
            EXPECT_EQ(q.head_done(), c.fits) << c.head.size() << " bytes fed in steps of " << step;
            if (!c.fits) {
                ASSERT_TRUE(fed.failure) << c.head.size() << " bytes fed in steps of " << step;
                EXPECT_EQ(fed.failure->kind, ParseFailure::Kind::HeadTooLarge) << c.head.size() << " bytes fed in steps of " << step;
            }
        }
    }

    // A version that ends a read filling the head's room is settled there:
    // no byte after it can come.
    Http1Parser full(14, 100);
    EXPECT_EQ(full.feed("GET / HTTP/0.1"), 0u);
    ASSERT_TRUE(full.failure());
    EXPECT_EQ(full.failure()->status(), 505);
}

// The engine sends "100 Continue" for the expectation the pipeline checked:
// the first Expect field, as visible text, trimmed.
TEST(Http1Parser, TheFirstExpectFieldDecides) {
    struct Case {
        std::string fields;
        bool expects;
    } cases[] = {
        {"Expect: 100-continue\r\n", true},
        {"Expect:   100-Continue  \r\n", true},
        {"Expect: 100-continue\r\nExpect: other\r\n", true},
        {"Expect: other\r\nExpect: 100-continue\r\n", false},
        {"Expect:\r\nExpect: 100-continue\r\n", false},
        {"Expect: \x80\r\nExpect: 100-continue\r\n", false},
        {"Expect: 100-continue, x\r\n", false},
    };
    for (const auto& c : cases) {
        Http1Parser p(8192, 100);
        const std::string in = "POST / HTTP/1.1\r\n" + c.fields + "Content-Length: 2\r\n\r\nhi";
        p.feed(in);
        ASSERT_TRUE(p.head_done()) << c.fields;
        EXPECT_EQ(p.expects_continue(), c.expects) << c.fields;
    }
}

TEST(Http1Parser, NoBodyWithoutFraming) {
    Http1Parser p(8192, 100);
    p.feed("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(p.message_done());
    EXPECT_EQ(p.framing(), BodyFraming::None);
    EXPECT_EQ(p.declared_length(), 0u);
}

TEST(Http1Parser, MutatedInputNeverOverrunsOrHangs) {
    const std::string base =
        "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n0\r\nT: 1\r\n\r\n";
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        std::string in = base;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = rng() % in.size();
            switch (rng() % 3) {
                case 0: in[at] = static_cast<char>(rng() % 256); break;
                case 1: in.erase(at, 1); break;
                default: in.insert(at, 1, static_cast<char>(rng() % 256)); break;
            }
        }
        Http1Parser p(256, 8);
        Fed f = feed_all(p, in, 1 + rng() % 9);
        EXPECT_LE(f.used, in.size());
        EXPECT_TRUE(p.message_done() || f.failure || f.used <= in.size()) << round;
        if (p.message_done()) {
            EXPECT_FALSE(f.failure) << round;
        }
        if (f.failure && !f.failure->in_body()) {
            EXPECT_FALSE(p.head_done()) << round;
        }
    }
}

}  // namespace
}  // namespace tarnwick::connection
