// The HTTP/1 engine over a local socket pair, with the smallest read-buffer
// ceiling, served by an echo service on one thread. The input is a seed for
// where the client's writes are cut, then the bytes the client sends; a byte
// 0xFF followed by a count n stands for n * 64 bytes of "a", so that heads
// and bodies past the ceiling are reachable within a short input.
// Properties: the answers (the responses' bytes and the requests that reach
// the service) are the same however the input is cut into writes; no head
// larger than the ceiling reaches the service; a body with a declared length
// that ends delivers exactly that many bytes.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "check.hpp"
#include "connection/http1_engine.hpp"
#include "http/request_body.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::connection;
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

constexpr std::size_t kCeiling = kMinReadBufferSize;
constexpr std::size_t kMaxHeaders = 32;
constexpr std::size_t kMaxPieces = 8;
constexpr std::size_t kFillUnit = 64;
constexpr std::size_t kMaxInput = 64 * 1024;
// Writes refused in a row before the server is taken to read no more.
constexpr int kMaxStalls = 4;

// The request line and fields as the service saw them: the head on the wire
// was at least this long (whitespace around values is not seen).
std::size_t least_head_size(const Http1Request& r) {
    std::size_t n = r.method.size() + 1 + r.target.size() + 1 + 8 + 2 + 2;
    for (const auto& f : r.fields) n += f.name.size() + 1 + f.value.size() + 2;
    return n;
}

class EchoService final : public Http1Service {
public:
    asio::awaitable<Http1Response> call(Http1Request r) override {
        FUZZ_CHECK(least_head_size(r) <= kCeiling);
        std::string text = r.method + " " + r.target;
        std::uint64_t received = 0;
        bool ended = false;
        if (r.body.has_body()) {
            text += " body=";
            for (bool done = false; !done;) {
                RequestBodyFrame f = co_await r.body.next_frame();
                switch (f.kind) {
                    case RequestBodyFrame::Kind::Data:
                        text += f.data.view();
                        received += f.data.size();
                        break;
                    case RequestBodyFrame::Kind::Trailers:
                        for (const auto& t : f.trailers) text += " " + t.name.to_string() + "=" + t.value.to_string();
                        break;
                    case RequestBodyFrame::Kind::Failed:
                        text += " failed: " + f.error;
                        done = true;
                        break;
                    default:
                        ended = true;
                        done = true;
                }
            }
        }
        if (ended && r.framing == BodyFraming::ContentLength) FUZZ_CHECK(r.content_length == received);
        seen.push_back(text);
        Http1Response out;
        out.status = 200;
        out.body = std::make_unique<FullBody>(std::move(text));
        co_return out;
    }
    std::vector<std::string> seen;
};

struct Reading {
    std::string output;
    std::vector<std::string> seen;
};

// Everything the client socket holds now.
void drain(Socket& client, std::string& out) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(client.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Sends the input in writes ending at `cuts`, running the engine until it
// has nothing left to do after each, then ends the client's side.
Reading serve(std::string_view input, const std::vector<std::size_t>& cuts) {
    asio::io_context io;
    Socket server(io), client(io);
    asio::local::connect_pair(server, client);
    Http1Settings settings;
    settings.max_buf_size = kCeiling;
    settings.max_headers = kMaxHeaders;
    settings.upgrades = false;
    auto service = std::make_shared<EchoService>();
    auto conn = make_http1_connection(std::move(server), settings, service);
    asio::co_spawn(io, conn->run(), [](std::exception_ptr, Http1Outcome) {});
    Reading r;
    auto settle = [&] {
        while (io.poll() > 0) drain(client, r.output);
        drain(client, r.output);
    };
    settle();
    std::size_t at = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : input.size();
        // A write the socket does not take waits for the server to read; one
        // refused otherwise means that the server has closed.
        for (int stalls = 0; at < end;) {
            const ssize_t n = ::send(client.native_handle(), input.data() + at, end - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
            } else if (n == 0 || errno != EAGAIN || ++stalls > kMaxStalls) {
                break;
            }
            settle();
        }
        settle();
        if (at < end) break;
    }
    client.shutdown(Socket::shutdown_send);
    // Until the connection has ended (a hang is a finding: libFuzzer's time-out).
    for (settle(); !io.stopped(); settle()) io.run_one();
    r.seen = std::move(service->seen);
    conn.reset();
    return r;
}

std::string expand(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (static_cast<unsigned char>(in[i]) == 0xFF && i + 1 < in.size()) {
            out.append(std::min(static_cast<unsigned char>(in[i + 1]) * kFillUnit, kMaxInput - out.size()), 'a');
            ++i;
        } else {
            out += in[i];
        }
        if (out.size() >= kMaxInput) break;
    }
    return out;
}

// The responses in the output, each whole (status line to body).
std::vector<std::string> responses(const std::string& out) {
    std::vector<std::string> list;
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        std::size_t next = end + 4;
        const std::string_view head(out.data() + at, next - at);
        const std::size_t cl = head.find("content-length: ");
        if (cl != std::string_view::npos) next += std::stoul(std::string(head.substr(cl + 16, 12)));
        list.push_back(out.substr(at, next - at));
        at = next;
    }
    if (at < out.size()) list.push_back(out.substr(at));
    return list;
}

void print(const char* label, const Reading& r) {
    std::fprintf(stderr, "%s: %zu bytes out, %zu requests served\n", label, r.output.size(), r.seen.size());
    for (const auto& s : responses(r.output)) std::fprintf(stderr, "  < %.120s\n", s.c_str());
    for (const auto& s : r.seen) std::fprintf(stderr, "  > %.120s\n", s.c_str());
}

bool too_large(const std::string& response) { return response.rfind("HTTP/1.1 431 ", 0) == 0; }

bool is_refusal(const std::string& response) {
    for (std::string_view status : {"HTTP/1.1 400 ", "HTTP/1.1 431 ", "HTTP/1.1 501 ", "HTTP/1.1 505 "})
        if (response.rfind(status, 0) == 0) return true;
    return false;
}

// The same answers, except for a last head that is refused in one reading:
// the tokeniser rejects what it sees early in a large read, but once it has
// asked for more it waits for the end of the head before looking again. So
// a head cut off by the end of the input may be refused in one reading and
// still awaited in the other, and one that is malformed and also outgrows
// the ceiling may be refused as too large in one and for its other flaw in
// the other. No request is served differently for that.
void check_same(const Reading& split, const Reading& whole) {
    if (split.output == whole.output && split.seen == whole.seen) return;
    if (split.seen == whole.seen) {
        std::vector<std::string> a = responses(split.output), b = responses(whole.output);
        if (a.size() < b.size()) std::swap(a, b);
        if (a.size() == b.size() + 1 && std::equal(b.begin(), b.end(), a.begin()) && is_refusal(a.back())) return;
        if (a.size() == b.size() && !a.empty() && std::equal(b.begin(), b.end() - 1, a.begin()) &&
            is_refusal(a.back()) && is_refusal(b.back()) && (too_large(a.back()) || too_large(b.back())))
            return;
    }
    print("whole", whole);
    print("split", split);
    FUZZ_CHECK(split.output == whole.output && split.seen == whole.seen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the cuts.
    std::uint32_t seed = (static_cast<std::uint32_t>(data[0]) << 8 | data[1]) * 2654435761u + 1;
    const std::string input = expand(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
    if (input.empty()) return 0;
    std::vector<std::size_t> cuts;
    const std::size_t pieces = 1 + seed % kMaxPieces;
    for (std::size_t i = 1; i < pieces; ++i) {
        seed = seed * 1664525u + 1013904223u;
        cuts.push_back((seed >> 8) % input.size());
    }
    std::sort(cuts.begin(), cuts.end());

    const Reading whole = serve(input, {});
    check_same(serve(input, cuts), whole);
    return 0;
}
