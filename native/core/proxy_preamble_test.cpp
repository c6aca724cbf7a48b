// PROXY preamble detection, version 2 decoding and the reader over a stream
// that delivers scripted segments one read at a time.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "core/proxy_preamble.hpp"

namespace tarnwick::core {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::make_address;
using asio::ip::tcp;
using http::ForwardingSource;
using http::ProxyHeader;

// The explicit length of 12 is needed because the fifth byte is NUL. Built from the bare literal,
// the string would end after the first four bytes.
const std::string SIG("\r\n\r\n\0\r\nQUIT\n", 12);

// High byte first, as the port and length fields expect: 443 becomes 01 BB. Bits above the low 16
// are dropped, so callers keep values at or below 65535.
std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// Fixed part plus block; the address length is the block's unless given.
std::string v2(unsigned char ver_cmd, unsigned char fam_proto, const std::string& block,
               std::optional<unsigned> declared = std::nullopt) {
    // With INET as the block this gives 12 + 1 + 1 + 2 + 12 = 28 bytes. A declared length that
    // differs from the block lets a case promise more bytes than it carries.
    return SIG + static_cast<char>(ver_cmd) + static_cast<char>(fam_proto) +
           be16(declared.value_or(static_cast<unsigned>(block.size()))) + block;
}

// Gives 4 bytes for IPv4 and 16 for IPv6, in network order. Malformed text makes make_address
// throw, so a typing error in a test address can't pass unnoticed.
std::string ip_bytes(const char* text) {
    auto ip = make_address(text);
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        return {b.begin(), b.end()};
    }
    auto b = ip.to_v6().to_bytes();
    return {b.begin(), b.end()};
}

// Both addresses come before both ports, source first each time. The block is therefore 12 bytes
// for IPv4 and 36 for IPv6, and the "too short" cases cut one byte from these sizes. Both texts
// must belong to the same family.
std::string addr_block(const char* src, const char* dst, unsigned sport, unsigned dport) {
    return ip_bytes(src) + ip_bytes(dst) + be16(sport) + be16(dport);
}

ProxyHeader addressed(const char* src, unsigned short sport, const char* dst, unsigned short dport,
                      ForwardingSource kind) {
    return {tcp::endpoint(make_address(src), sport), tcp::endpoint(make_address(dst), dport), kind};
}

// Expected when a header is accepted but yields no endpoints; the version that carried it is still
// part of the comparison.
const ProxyHeader NO_ADDR_V1{std::nullopt, std::nullopt, ForwardingSource::ProxyV1};
const ProxyHeader NO_ADDR_V2{std::nullopt, std::nullopt, ForwardingSource::ProxyV2};

// These constants are built during static initialization by the helpers above. The four differing
// port values make a swapped source and destination show up, and 65535 covers the top of the port
// range.
const std::string INET = addr_block("192.0.2.1", "198.51.100.2", 51000, 443);
const std::string INET6 = addr_block("2001:db8::1", "2001:db8::2", 65535, 8443);
const ProxyHeader INET_HDR = addressed("192.0.2.1", 51000, "198.51.100.2", 443, ForwardingSource::ProxyV2);
const ProxyHeader INET6_HDR = addressed("2001:db8::1", 65535, "2001:db8::2", 8443, ForwardingSource::ProxyV2);

// Each predicate asks whether the bytes so far can still grow into a preamble, so a proper prefix
// counts as true. The empty buffer is what tells could_be_v2 from could_be_v2_or_empty. Rejection
// must come at the first wrong byte: "PROXY" is still possible, but "PROXY\r\n" is not, because
// the sixth byte has to be a space. The match is case-sensitive, and bytes after a full signature
// or after "PROXY " don't change the answer.
TEST(PreambleDetection, Tests) {
    struct Case {
        std::string buffered;
        bool v2, v2_or_empty, preamble;
    };
    const Case cases[] = {
        {"", false, true, true},
        {"\r", true, true, true},
        {SIG.substr(0, 5), true, true, true},
        {SIG.substr(0, 11), true, true, true},
        {SIG, true, true, true},
        {SIG + "\x21\x11", true, true, true},
        {SIG.substr(0, 11) + "X", false, false, false},
        {"\r\n\r\n\x01", false, false, false},
        {"P", false, false, true},
        {"PROXY", false, false, true},
        {"PROXY ", false, false, true},
        {"PROXY TCP4 anything", false, false, true},
        {"PROXY\r\n", false, false, false},
        {"PRO\r\n", false, false, false},
        {"proxy ", false, false, false},
        {"GET / HTTP/1.1\r\n", false, false, false},
        {"\x16\x03\x01", false, false, false},
    };
    // PrintToString escapes the control bytes, which keeps a failure message readable and
    // identifies the case.
    for (const auto& c : cases) {
        EXPECT_EQ(proxy::could_be_v2(c.buffered), c.v2) << ::testing::PrintToString(c.buffered);
        EXPECT_EQ(proxy::could_be_v2_or_empty(c.buffered), c.v2_or_empty) << ::testing::PrintToString(c.buffered);
        EXPECT_EQ(proxy::could_be_preamble(c.buffered), c.preamble) << ::testing::PrintToString(c.buffered);
    }
}

// The result is the index of the CR in the first complete pair. In "a\r\r\n" the CR at 1 is
// followed by another CR, so the search has to reconsider that second one and answer 2. In
// "ab\rc\r\nd\r\n" the lone CR at 2 is passed over and 4 wins over the later pair.
TEST(PreambleDetection, FindCrlf) {
    const std::pair<std::string, std::optional<std::size_t>> cases[] = {
        {"", std::nullopt},          {"\r", std::nullopt},   {"\n\r", std::nullopt}, {"a\r\r\n", 2},
        {"\r\n", 0},                 {"ab\rc\r\nd\r\n", 4},   {"abc\n", std::nullopt},
    };
    for (const auto& [text, pos] : cases) EXPECT_EQ(proxy::find_crlf(text), pos) << ::testing::PrintToString(text);
}

TEST(PreambleError, Texts) {
    EXPECT_EQ(PreambleError(PreambleError::Timeout).as_str(), "timeout");
    EXPECT_EQ(PreambleError(PreambleError::TooLong).as_str(), "too_long");
    EXPECT_EQ(PreambleError(PreambleError::Invalid).as_str(), "invalid");
    EXPECT_EQ(PreambleError(PreambleError::Io).display(), "io");
}

// The error kind is compared only when expected is empty, so rows that succeed leave it at its
// default.
struct DecodeCase {
    const char* name;
    std::string header;
    std::optional<ProxyHeader> expected;  // nullopt: fails
    PreambleError::Kind error = PreambleError::Invalid;
};

TEST(DecodeV2Header, Table) {
    // Eighteen bytes after the 12 address bytes make the declared length 30; the decoder has to
    // accept them and still return the same endpoints.
    const std::string tlv(18, '\x07');
    // The byte after the signature holds the version in its high half and the command in its low
    // half; the next holds family and protocol the same way. Short blocks sit one byte under the
    // minimum: 11 of 12, 35 of 36, 215 of 216. With the local command the addresses are ignored,
    // yet an unknown family still fails. The last row also has a wrong signature and version but
    // expects TooLong, which fixes the order: the length limit is tested before either of them.
    const DecodeCase cases[] = {
        {"ipv4 stream", v2(0x21, 0x11, INET), INET_HDR},
        {"ipv4 with extensions skipped", v2(0x21, 0x11, INET + tlv), INET_HDR},
        {"ipv4 block too short", v2(0x21, 0x11, INET.substr(0, 11)), std::nullopt},
        {"ipv6 stream", v2(0x21, 0x21, INET6), INET6_HDR},
        {"ipv6 block too short", v2(0x21, 0x21, INET6.substr(0, 35)), std::nullopt},
        {"unix stream", v2(0x21, 0x31, std::string(216, 'u')), NO_ADDR_V2},
        {"unix block too short", v2(0x21, 0x31, std::string(215, 'u')), std::nullopt},
        {"local", v2(0x20, 0x00, ""), NO_ADDR_V2},
        {"local ignores addresses", v2(0x20, 0x11, INET), NO_ADDR_V2},
        {"local unix datagram without block", v2(0x20, 0x32, ""), NO_ADDR_V2},
        {"proxy unspecified", v2(0x21, 0x00, "abc"), NO_ADDR_V2},
        {"proxy ipv4 datagram", v2(0x21, 0x12, INET), std::nullopt},
        {"proxy ipv4 unspecified protocol", v2(0x21, 0x10, INET), std::nullopt},
        {"proxy unspecified family over stream", v2(0x21, 0x01, INET), std::nullopt},
        {"proxy unix datagram", v2(0x21, 0x32, std::string(216, 'u')), std::nullopt},
        {"version 1", v2(0x11, 0x11, INET), std::nullopt},
        {"version 3", v2(0x31, 0x11, INET), std::nullopt},
        {"command 2", v2(0x22, 0x11, INET), std::nullopt},
        {"family 4", v2(0x21, 0x41, INET), std::nullopt},
        {"protocol 3", v2(0x21, 0x13, INET), std::nullopt},
        {"local family 4", v2(0x20, 0x41, ""), std::nullopt},
        {"bad signature", "X" + v2(0x21, 0x11, INET).substr(1), std::nullopt},
        {"length beyond the bytes", v2(0x21, 0x11, INET, 13), std::nullopt},
        {"fixed part cut", SIG + "\x21", std::nullopt},
        {"address length over 1024", "XXXXXXXXXXXX\x99\x99" + be16(1025) + std::string(1025, 'z'), std::nullopt,
         PreambleError::TooLong},
    };
    for (const auto& c : cases) {
        auto r = proxy::decode_v2_header(c.header);
        // This must be an ASSERT: if decoding succeeded where failure was expected, going on would
        // dereference an empty c.expected.
        ASSERT_EQ(r.ok(), c.expected.has_value()) << c.name;
        if (r.ok())
            EXPECT_EQ(*r, *c.expected) << c.name;
        else
            EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

// Delivers one scripted segment (or what fits of it) per read, always
// completing through the executor; after the last segment every read fails
// with `end`.
class ScriptedStream {
public:
    using executor_type = asio::any_io_executor;

    ScriptedStream(executor_type ex, std::vector<std::string> segments, error_code end)
        : ex_(std::move(ex)), segments_(std::move(segments)), end_(end) {}

    executor_type get_executor() const { return ex_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        // The lambda captures this, so the stream has to stay alive and in place until the posted
        // completion has run.
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& bufs) {
                ++reads;
                // Records the space the reader offered, not the bytes delivered, so the test can
                // check the reader's own cap even when a segment is tiny.
                largest_request = std::max(largest_request, asio::buffer_size(bufs));
                error_code ec;
                std::size_t n = 0;
                if (next_ < segments_.size()) {
                    const std::string& seg = segments_[next_];
                    // Copies no more than the caller's buffers hold. What is left of the segment
                    // stays for the next read, and two segments are never merged into one read.
                    n = asio::buffer_copy(bufs, asio::buffer(seg.data() + offset_, seg.size() - offset_));
                    offset_ += n;
                    // Both assignments belong to the if. The offset has to go back to zero with
                    // the step to the next segment, or that segment would lose its first bytes.
                    if (offset_ == seg.size()) ++next_, offset_ = 0;
                } else {
                    // next_ stays past the last segment, so repeated reads keep failing with the
                    // same code and zero bytes.
                    ec = end_;
                }
                // Fetched before the handler is moved into the posted lambda, since a moved-from
                // handler can't be asked for its executor. Posting, instead of calling directly,
                // keeps the completion out of the initiating call, as Asio requires of
                // asynchronous operations.
                auto ex = asio::get_associated_executor(handler, ex_);
                asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, buffers);
    }

    // Counts failing reads too: a stream with no segments ends at 1, and one segment followed by
    // the end gives 2.
    int reads = 0;
    std::size_t largest_request = 0;

private:
    executor_type ex_;
    std::vector<std::string> segments_;
    std::size_t next_ = 0;
    // Bytes of the current segment already delivered; below that segment's size between reads
    // unless the segment is empty.
    std::size_t offset_ = 0;
    error_code end_;
};

// Runs the coroutine to its end on the calling thread and returns its value or rethrows its
// exception. The lambdas refer to locals of this function, which is sound because run() returns
// only when the context has no work left.
template <class T>
T run_coro(asio::io_context& ctx, asio::awaitable<T> a) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); },
        [&](std::exception_ptr e) { failure = e; });
    // Clears the stopped state that an earlier run() leaves behind; without it, a second use of
    // the same context would return at once.
    ctx.restart();
    ctx.run();
    // Has to precede the return, because out is still empty when the coroutine threw.
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

std::vector<std::string> one_byte_each(const std::string& s) {
    std::vector<std::string> out;
    for (char c : s) out.emplace_back(1, c);
    return out;
}

// Member order matters, as the table fills these by position. The error is read only for rows
// without a header, and the leftover only for rows with one, so a {} in the error place of a
// successful row has no effect.
struct ReadCase {
    std::string name;
    std::vector<std::string> segments;
    std::optional<ProxyHeader> header;  // nullopt: fails
    PreambleError::Kind error = PreambleError::Invalid;
    std::string leftover = {};
    int reads = 0;  // 0: not checked
    error_code end = asio::error::eof;
};

// Builds a valid line of exactly total bytes, CR LF included. The prefix takes 14 and the ending
// 2, so 107 gives 91 filler bytes. A total under 16 would wrap the unsigned subtraction.
std::string unknown_line(std::size_t total) {
    std::string line = "PROXY UNKNOWN ";
    line.append(total - line.size() - 2, 'x');
    return line + "\r\n";
}

TEST(ReadPreamble, ScriptedSegments) {
    const std::string line4 = "PROXY TCP4 192.0.2.1 198.51.100.2 51000 443\r\n";
    const ProxyHeader line4_hdr = addressed("192.0.2.1", 51000, "198.51.100.2", 443, ForwardingSource::ProxyV1);
    const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    // The length of 11 is given because the literal contains zero bytes that would otherwise cut
    // it short.
    const std::string hello = std::string("\x16\x03\x01\x00\x2a\x01\x00\x00\x26\x03\x03", 11) + std::string(38, 'h');
    const std::string v2_inet = v2(0x21, 0x11, INET);
    // 12 address bytes plus 1012 more declare 1024, the largest accepted length; with the 16 fixed
    // bytes that is 1040 in all.
    const std::string v2_1040 = v2(0x21, 0x11, INET + std::string(1012, '\x05'));
    // Declares 1025 but carries no block, so only the 16 fixed bytes exist and the reader has to
    // refuse without waiting for the rest.
    const std::string v2_1041_head = v2(0x21, 0x11, "", 1025);

    // The read counts pin down when the reader decides. A line of 107 bytes followed by "Z" stops
    // after 107 one-byte reads and never fetches the "Z", while 108 bytes without CR LF fail on
    // the 108th. Bytes that arrive in the same read as the preamble's end must come back as
    // leftover; later segments, such as "T /", stay unread.
    std::vector<ReadCase> cases = {
        {"v1 and a request in one segment", {line4 + request}, line4_hdr, {}, request, 1},
        {"v1 byte by byte", one_byte_each(line4), line4_hdr, {}, "", static_cast<int>(line4.size())},
        {"v1 then request split", {line4.substr(0, 20), line4.substr(20) + "GE", "T /"}, line4_hdr, {}, "GE", 2},
        {"v1 unknown", {"PROXY UNKNOWN\r\n"}, NO_ADDR_V1, {}, "", 1},
        {"v1 of 107 bytes byte by byte", one_byte_each(unknown_line(107) + "Z"), NO_ADDR_V1, {}, "", 107},
        {"v1 of 108 bytes", {unknown_line(108)}, std::nullopt, PreambleError::TooLong},
        {"108 bytes without CR LF, byte by byte", one_byte_each("PROXY " + std::string(102, 'x')), std::nullopt,
         PreambleError::TooLong, "", 108},
        {"107 bytes without CR LF then the end", {"PROXY " + std::string(101, 'x')}, std::nullopt,
         PreambleError::Invalid, "", 2},
        {"v1 that fails the line parser", {"PROXY TCP4 192.0.2.1 198.51.100.2 51000 65536\r\n"}, std::nullopt},
        {"first letters then CR LF", {"PRO", "\r\n"}, std::nullopt, PreambleError::Invalid, "", 2},
        {"http request instead", {request}, std::nullopt, PreambleError::Invalid, "", 1},
        {"client hello instead", {hello}, std::nullopt, PreambleError::Invalid, "", 1},
        {"closed at once", {}, std::nullopt, PreambleError::Invalid, "", 1},
        {"closed mid line", {"PROXY TCP4 1"}, std::nullopt, PreambleError::Invalid, "", 2},
        {"read failure", {"PROXY "}, std::nullopt, PreambleError::Io, "", 2, asio::error::connection_reset},
        {"v2 and a client hello in one segment", {v2_inet + hello}, INET_HDR, {}, hello, 1},
        {"v2 byte by byte", one_byte_each(v2_inet), INET_HDR, {}, "", static_cast<int>(v2_inet.size())},
        {"v2 ipv6 then request", {v2(0x21, 0x21, INET6) + request}, INET6_HDR, {}, request, 1},
        {"v2 local", {v2(0x20, 0x00, "")}, NO_ADDR_V2, {}, "", 1},
        {"v2 of 1040 bytes plus one", {v2_1040 + "!"}, INET_HDR, {}, "!", 5},
        {"v2 address length 1025 fails on its first 16 bytes", {v2_1041_head}, std::nullopt, PreambleError::TooLong,
         "", 1},
        {"v2 bad version", {v2(0x11, 0x11, INET)}, std::nullopt},
        {"v2 ended early", {v2_inet.substr(0, 20)}, std::nullopt, PreambleError::Invalid, "", 2},
    };
    // Covers each split inside the 12-byte signature, k from 1 to 11. The first read can't settle
    // the matter, the second completes the header, and the request behind it has to survive as
    // leftover.
    for (std::size_t k = 1; k < 12; ++k)
        cases.push_back({"v2 signature split after " + std::to_string(k),
                         {v2_inet.substr(0, k), v2_inet.substr(k) + request},
                         INET_HDR,
                         {},
                         request,
                         2});

    for (const auto& c : cases) {
        // A fresh context for each case keeps handlers from leaking between cases. It is declared
        // before the stream, whose executor refers to it, and so is destroyed after it.
        asio::io_context ctx;
        ScriptedStream stream(ctx.get_executor(), c.segments, c.end);
        auto r = run_coro(ctx, proxy::read_preamble(stream));
        ASSERT_EQ(r.ok(), c.header.has_value()) << c.name << ": " << (r.ok() ? "ok" : r.error().as_str());
        if (r.ok()) {
            EXPECT_EQ(r->header, *c.header) << c.name;
            EXPECT_EQ(r->leftover.view(), c.leftover) << c.name;
        } else {
            EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().as_str();
        }
        if (c.reads != 0) {
            EXPECT_EQ(stream.reads, c.reads) << c.name;
        }
        // Holds for each row, whether or not its number of reads is checked.
        EXPECT_LE(stream.largest_request, proxy::PREAMBLE_READ_BYTES) << c.name;
    }
}

// The time limit over a real socket pair.
TEST(ReadPreamble, WithinTimeLimit) {
    using local = asio::local::stream_protocol;
    struct Case {
        const char* name;
        std::string sent;  // what the peer wrote before the read
        bool close_peer;
        std::optional<PreambleError::Kind> error;
    };
    const Case cases[] = {
        {"silent peer", "", false, PreambleError::Timeout},
        {"half a line then silence", "PROXY TCP4 192.0", false, PreambleError::Timeout},
        {"peer closed", "", true, PreambleError::Invalid},
        {"complete in time", "PROXY UNKNOWN\r\nGET", false, std::nullopt},
    };
    for (const auto& c : cases) {
        asio::io_context ctx;
        local::socket server(ctx), peer(ctx);
        asio::local::connect_pair(server, peer);
        // Written before the coroutine starts, so the bytes are already waiting in the socket at
        // the first read.
        if (!c.sent.empty()) asio::write(peer, asio::buffer(c.sent));
        // In the other rows the peer stays open until the end of the loop body; otherwise the
        // silent cases would see the end of the stream instead of the timeout.
        if (c.close_peer) peer.close();
        // The two silent rows wait out the 30 ms; the other two are settled by bytes or by the
        // close.
        auto r = run_coro(ctx, proxy::read_preamble(server, Duration::from_millis(30)));
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().as_str();
        } else {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().as_str();
            EXPECT_EQ(r->header, NO_ADDR_V1);
            // The bytes behind the line were taken off the socket with it, so leftover is the only
            // place they still exist.
            EXPECT_EQ(r->leftover.view(), "GET");
        }
    }
}

}  // namespace
}  // namespace tarnwick::core
