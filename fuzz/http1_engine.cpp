// The HTTP/1 engine over a local socket pair, with the smallest read-buffer
// ceiling, served by an echo service on one thread. The input is a seed for
// where the client's writes are cut, then the bytes the client sends; a byte
// 0xFF followed by a count n stands for n * 64 bytes of "a", so that heads
// and bodies past the ceiling are reachable within a short input.
// An input whose first byte (after the seed) is 0 or 1 is a script instead:
// requests built from its bytes (version, Connection fields, body and its
// framing, how the service reads the body and what it answers), so that
// where each request ends is known; 1 also has the service answer requests
// without a body at once.
// Properties: the answers (the responses' bytes and the requests that reach
// the service) are the same however the input is cut into writes; no head
// larger than the ceiling reaches the service; a body with a declared length
// that ends delivers exactly that many bytes; every response closes or keeps
// the connection as the keep-alive model says, and says so in its head: after
// one that must close no later request is served, after one that may stay
// open the next request of a script is served.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "check.hpp"
#include "keep_alive_model.hpp"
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

using keep_alive_model::Field;
using keep_alive_model::Reader;
using keep_alive_model::ReplyBody;

// What a script asks of the service for one request, read from its target
// ("/{index}-{action}{status}{reader}") and two fields of its own.
struct Script {
    enum Action : int { Plain, AskClose, OwnConnection, Unsized, Failing };
    int action = Plain;
    std::uint16_t status = 200;
    Reader reader = Reader::ReadsAll;
    std::uint64_t body_bytes = 0;  // X-Body: the bytes DropsAfterData takes
    std::string own_connection;    // X-Reply: the answer's Connection value
};

// The statuses a script's answer may have; a 101 and a 2xx to CONNECT do not
// switch here (upgrades are off).
constexpr std::uint16_t kStatuses[] = {200, 201, 204, 304, 205, 101, 404, 200};
constexpr unsigned kReaders = 5;

// Turns of the executor a reader after the answer lets pass first, so that
// the answer's head is out before it reads or lets go.
constexpr int kLaterTurns = 4;

// Reads the body after the answer, to its end or a failure, or lets go of
// it unread.
asio::awaitable<void> read_after_answer(RequestBody body, bool drop) {
    for (int i = 0; i < kLaterTurns; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (drop) co_return;
    for (;;) {
        const RequestBodyFrame f = co_await body.next_frame();
        if (f.kind == RequestBodyFrame::Kind::End || f.kind == RequestBodyFrame::Kind::Failed) co_return;
    }
}

// Data frames of no declared size, then the end or a failure.
class UnsizedBody final : public ResponseBodyStream {
public:
    UnsizedBody(std::string text, bool fails) : text_(std::move(text)), fails_(fails) {}
    ResponseFrame poll_frame(const http::Waker&) override {
        switch (step_++) {
            case 0: return ResponseFrame::bytes(SharedBytes::copy(text_));
            case 1: return fails_ ? ResponseFrame::failed("script fails") : ResponseFrame::bytes(SharedBytes::copy("!"));
            default: return ResponseFrame::end();
        }
    }
    bool is_end_stream() const override { return false; }
    SizeHint size_hint() const override { return {}; }

private:
    std::string text_;
    bool fails_;
    int step_ = 0;
};

// A request as it reached the service, and whether its body was read to
// the end (or failed) before the service answered.
struct Served {
    std::string method;
    std::string target;
    bool http10 = false;
    std::vector<Field> fields;
    bool body = false;
    bool ended = false;
    bool failed = false;
};

class EchoService final : public Http1Service {
public:
    explicit EchoService(bool scripted, bool at_once) : scripted_(scripted), at_once_(at_once) {}

    asio::awaitable<Http1Response> call(Http1Request r) override {
        FUZZ_CHECK(least_head_size(r) <= kCeiling);
        const Script script = scripted_ ? script_of(r) : Script{};
        served.push_back(note(r));
        std::string text = r.method + " " + r.target;
        std::uint64_t received = 0;
        bool ended = false;
        if (script.reader == Reader::DropsAtOnce) {
            const RequestBody dropped = std::move(r.body);  // let go of unread
        }
        if ((script.reader == Reader::ReadsLater || script.reader == Reader::DropsLater) && r.body.has_body()) {
            asio::co_spawn(co_await asio::this_coro::executor,
                           read_after_answer(std::move(r.body), script.reader == Reader::DropsLater), [](std::exception_ptr) {});
        }
        if (r.body.has_body()) {
            text += " body=";
            for (bool done = false; !done;) {
                if (script.reader == Reader::DropsAfterData && received >= script.body_bytes) break;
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
                        served.back().failed = true;
                        done = true;
                        break;
                    default:
                        ended = true;
                        done = true;
                }
            }
            // Let go of before the answer, as a service that stops early does.
            const RequestBody dropped = std::move(r.body);
        }
        served.back().ended = ended;
        if (ended && r.framing == BodyFraming::ContentLength) FUZZ_CHECK(r.content_length == received);
        seen.push_back(text);
        co_return answer(script, std::move(text));
    }

    // Takes the request, as an answer made at once must.
    std::optional<Http1Response> answer_now(Http1Request& request, const asio::any_io_executor&) override {
        if (!at_once_ || request.body.has_body()) return std::nullopt;
        const Http1Request r = std::move(request);
        FUZZ_CHECK(least_head_size(r) <= kCeiling);
        served.push_back(note(r));
        std::string text = r.method + " " + r.target;
        seen.push_back(text);
        return answer(script_of(r), std::move(text));
    }
    bool answers_at_once() const override { return at_once_; }

    std::vector<std::string> seen;
    std::vector<Served> served;

private:
    static Served note(const Http1Request& r) {
        Served s;
        s.method = r.method;
        s.target = r.target;
        s.http10 = r.version == http::HttpVersion::Http10;
        for (const auto& f : r.fields) s.fields.push_back({f.name.to_string(), f.value.to_string()});
        s.body = r.body.has_body();
        return s;
    }

    static Script script_of(const Http1Request& r) {
        Script s;
        const std::size_t dash = r.target.find('-');
        if (dash == std::string::npos || dash + 3 >= r.target.size()) return s;
        s.action = r.target[dash + 1] - '0';
        s.status = kStatuses[(r.target[dash + 2] - '0') & 7];
        s.reader = static_cast<Reader>((r.target[dash + 3] - '0') % kReaders);
        for (const auto& f : r.fields) {
            if (f.name == std::string_view("X-Body")) s.body_bytes = std::stoull(f.value.to_string());
            if (f.name == std::string_view("X-Reply")) s.own_connection = f.value.to_string();
        }
        return s;
    }

    static Http1Response answer(const Script& s, std::string text) {
        Http1Response out;
        out.status = s.status;
        if (s.action == Script::Unsized || s.action == Script::Failing) {
            out.body = std::make_unique<UnsizedBody>(std::move(text), s.action == Script::Failing);
        } else {
            out.body = std::make_unique<FullBody>(std::move(text));
        }
        if (s.action == Script::AskClose) out.close = true;
        if (s.action == Script::OwnConnection) out.headers.push("connection", SharedBytes::copy(s.own_connection));
        return out;
    }

    bool scripted_;
    bool at_once_;
};

struct Reading {
    std::string output;
    std::vector<std::string> seen;
    std::vector<Served> served;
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

// How the service behaves: as the script asks (else it reads every body and
// answers 200), and whether it answers requests without a body at once.
struct Mode {
    bool scripted = false;
    bool at_once = false;
};

// Sends the input in writes ending at `cuts`, running the engine until it
// has nothing left to do after each, then ends the client's side.
Reading serve(std::string_view input, const std::vector<std::size_t>& cuts, Mode mode) {
    asio::io_context io;
    Socket server(io), client(io);
    asio::local::connect_pair(server, client);
    Http1Settings settings;
    settings.max_buf_size = kCeiling;
    settings.max_headers = kMaxHeaders;
    settings.upgrades = false;
    auto service = std::make_shared<EchoService>(mode.scripted, mode.at_once);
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
    r.served = std::move(service->served);
    conn.reset();
    return r;
}

std::string fmt_hex(std::size_t n) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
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

// ---------------------------------------------------------------------------
// The keep-alive model against the readings

using keep_alive_model::Exchange;
using keep_alive_model::RequestBody;
using keep_alive_model::Verdict;

// A final response head as written.
struct Head {
    int status = 0;
    std::vector<Field> fields;
    std::string text;

    std::vector<std::string> connection() const { return keep_alive_model::connection_values(fields); }
    bool says(std::string_view token) const { return keep_alive_model::names_token(connection(), token); }
    std::optional<std::string> field(std::string_view name) const {
        for (const auto& f : fields)
            if (keep_alive_model::same_text(f.name, name)) return f.value;
        return std::nullopt;
    }
};

Head read_head(std::string_view text) {
    Head h;
    h.text = std::string(text);
    if (text.size() >= 12 && text.substr(0, 9) == "HTTP/1.1 ") h.status = std::atoi(std::string(text.substr(9, 3)).c_str());
    std::size_t at = text.find("\r\n");
    while (at != std::string_view::npos && at + 2 < text.size()) {
        const std::size_t end = text.find("\r\n", at + 2);
        const std::string_view line = text.substr(at + 2, end - at - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            h.fields.push_back({std::string(line.substr(0, colon)), std::string(keep_alive_model::trim(line.substr(colon + 1)))});
        at = end;
    }
    return h;
}

// Where a chunked body that starts at `at` ends; the output's end when it
// is cut short.
std::size_t chunked_end(const std::string& out, std::size_t at) {
    for (;;) {
        const std::size_t line = out.find("\r\n", at);
        if (line == std::string::npos) return out.size();
        const std::size_t size = std::strtoul(out.substr(at, line - at).c_str(), nullptr, 16);
        if (size == 0) {
            const std::size_t end = out.find("\r\n\r\n", line);
            return end == std::string::npos ? out.size() : end + 4;
        }
        at = line + 2 + size + 2;
        if (at > out.size()) return out.size();
    }
}

// The final response heads in the output, in order (interim 100s skipped);
// the n-th answers the n-th request served, one past those a refused head.
std::vector<Head> final_heads(const std::string& out, const std::vector<Served>& served) {
    std::vector<Head> heads;
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        Head h = read_head(std::string_view(out).substr(at, end + 2 - at));
        at = end + 4;
        if (h.status == 100) continue;
        const Served* req = heads.size() < served.size() ? &served[heads.size()] : nullptr;
        const bool connect_2xx = req && req->method == "CONNECT" && h.status >= 200 && h.status < 300;
        const bool no_body = (req && req->method == "HEAD") || h.status < 200 || h.status == 204 || h.status == 205 ||
                             h.status == 304 || connect_2xx;
        if (!no_body) {
            const auto te = h.field("transfer-encoding");
            const auto cl = h.field("content-length");
            if (te && *te == "chunked") {
                at = chunked_end(out, at);
            } else if (cl) {
                at = std::min(out.size(), at + static_cast<std::size_t>(std::strtoull(cl->c_str(), nullptr, 10)));
            } else {
                at = out.size();
            }
        }
        heads.push_back(std::move(h));
    }
    return heads;
}

bool refusal_status(int status) { return status == 400 || status == 431 || status == 501 || status == 505; }

// The input of the run being checked, printed with a finding.
std::string_view g_input;

void fail_model(const char* what, std::size_t index, Verdict v, const Reading& r, const std::vector<Head>& heads) {
    std::fprintf(stderr, "input:\n%.*s\n", static_cast<int>(std::min<std::size_t>(g_input.size(), 2000)), g_input.data());
    std::fprintf(stderr, "keep-alive model: %s at request %zu (model: %s)\n", what, index, keep_alive_model::name(v));
    std::fprintf(stderr, "%zu requests served, %zu final responses\n", r.served.size(), heads.size());
    for (const auto& s : r.served) std::fprintf(stderr, "  > %s %.100s\n", s.method.c_str(), s.target.c_str());
    for (const auto& h : heads) std::fprintf(stderr, "  < %.300s\n", h.text.c_str());
    std::abort();
}

// One answered exchange against its verdict; false when nothing may follow it.
bool check_exchange(std::size_t k, const Exchange& e, Verdict v, const Reading& r, const std::vector<Head>& heads) {
    if (v == Verdict::Unanswered) {
        if (heads.size() != k || r.served.size() != k + 1) fail_model("an answer to a body never whole", k, v, r, heads);
        return false;
    }
    if (heads.size() <= k) fail_model("no answer", k, v, r, heads);
    const Head& h = heads[k];
    const bool last = heads.size() == k + 1 && r.served.size() == k + 1;
    if (v == Verdict::Ends && !last) fail_model("more after a response that ends the connection", k, v, r, heads);
    if (v == Verdict::Ends || (v == Verdict::MayEnd && last)) return false;
    if (v == Verdict::MayEnd) v = Verdict::Open;  // went on: as if it had stayed open, head and all
    if (v == Verdict::Either) v = h.says("close") ? Verdict::Close : Verdict::Open;
    if (v == Verdict::Close) {
        if (!h.says("close")) fail_model("a closing response without connection: close", k, v, r, heads);
        if (heads.size() != k + 1 || r.served.size() != k + 1) fail_model("more after a closing response", k, v, r, heads);
        return false;
    }
    if (h.says("close")) fail_model("connection: close where it may stay open", k, v, r, heads);
    if (e.http10 && !h.says("keep-alive")) fail_model("an HTTP/1.0 response kept open without keep-alive", k, v, r, heads);
    return true;
}

// A refused head: its refusal says close and ends the connection.
void check_refusal(std::size_t k, const Reading& r, const std::vector<Head>& heads) {
    if (r.served.size() != k || heads.size() != k + 1) fail_model("a refused head not answered last", k, Verdict::Refused, r, heads);
    if (!refusal_status(heads[k].status) || !heads[k].says("close"))
        fail_model("a refusal that does not say close", k, Verdict::Refused, r, heads);
}

// Free input: each request as served, with the plain echo's answer.
void check_free(const Reading& r) {
    const std::vector<Head> heads = final_heads(r.output, r.served);
    for (std::size_t k = 0; k < r.served.size(); ++k) {
        const Served& s = r.served[k];
        Exchange e;
        e.http10 = s.http10;
        e.head = s.method == "HEAD";
        e.connect = s.method == "CONNECT";
        e.fields = s.fields;
        e.body = !s.body ? RequestBody::None
                 : s.failed ? RequestBody::Broken
                 : s.ended  ? RequestBody::Complete
                            : RequestBody::Short;
        const Verdict v = keep_alive_model::expected(e);
        // The input may end inside the last head's body.
        if (heads.size() <= k && k + 1 == r.served.size()) return;
        if (!check_exchange(k, e, v, r, heads)) return;
    }
    if (heads.size() > r.served.size()) check_refusal(r.served.size(), r, heads);
}

// ---------------------------------------------------------------------------
// Scripts

struct Record {
    Exchange exchange;
    std::string target;
};

struct Scripted {
    std::string input;
    std::vector<Record> records;
    bool timing_decides = false;  // a reader's timing decides: readings may differ
};

constexpr std::size_t kMaxRecords = 8;
constexpr std::size_t kMaxValue = 32;
constexpr const char* kConnectionNames[] = {"Connection", "connection", "CONNECTION",
                                            "cOnNeCtIoN", "Proxy-Connection", "Keep-Alive"};

bool is_tchar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

class Cursor {
public:
    explicit Cursor(std::string_view in) : in_(in) {}
    bool more() const { return at_ < in_.size(); }
    unsigned char next() { return at_ < in_.size() ? static_cast<unsigned char>(in_[at_++]) : 0; }
    // Up to kMaxValue bytes made fit for a field value: controls become
    // commas, bytes past ASCII letters (so the values stay plain text).
    std::string value() {
        const std::size_t n = next() % kMaxValue;
        std::string v;
        for (std::size_t i = 0; i < n && more(); ++i) {
            const unsigned char c = next();
            v += c == '\t' || (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : c < 0x20 ? ',' : 'x';
        }
        return v;
    }
    // The same as a list of tokens, as a Connection field must be (the
    // tokeniser refuses others): every byte that is not a token character
    // stands for a comma with or without spaces and tabs around it.
    std::string token_list() {
        static constexpr std::string_view kSeparators[] = {",", ", ", " ,", ",\t", " , "};
        const std::size_t n = next() % kMaxValue;
        std::string v;
        for (std::size_t i = 0; i < n && more(); ++i) {
            const unsigned char c = next();
            if (is_tchar(c))
                v += static_cast<char>(c);
            else
                v += kSeparators[c % std::size(kSeparators)];
        }
        return v;
    }

private:
    std::string_view in_;
    std::size_t at_ = 0;
};

// Each record: flags (version, body, answer, method), more flags (status,
// reader, size scale, short body, a close in the trailers), the number of
// Connection fields (and the reader's high bit) and then each (name,
// value), the body size, and for an answer with its own Connection field
// its value.
Scripted render(std::string_view in) {
    Scripted out;
    Cursor c(in);
    for (std::size_t k = 0; k < kMaxRecords && c.more(); ++k) {
        const unsigned f = c.next(), g = c.next(), h = c.next(), count = h % 4;
        Record rec;
        Exchange& e = rec.exchange;
        e.http10 = f & 1;
        unsigned body = (f >> 1) & 3;
        const int action = (f >> 3) & 7;
        const unsigned method = f >> 6;
        e.head = method == 2;
        e.connect = method == 3;
        if (e.connect) body = 0;
        const unsigned status = g & 7;
        e.status = kStatuses[status];
        const unsigned reader = (((g >> 3) & 3) | ((h >> 2) & 1) << 2) % kReaders;
        e.reader = static_cast<Reader>(reader);
        for (unsigned i = 0; i < count; ++i) {
            const char* name = kConnectionNames[c.next() % std::size(kConnectionNames)];
            e.fields.push_back({name, c.token_list()});
        }
        std::size_t size = c.next();
        if (g & 0x20) size *= 64;
        const bool is_short = body != 0 && (g & 0x40);
        const bool close_trailer = g & 0x80;
        const int shown_action = action <= Script::Failing ? action : Script::Plain;
        if (shown_action == Script::OwnConnection) e.reply_connection = c.value();
        e.reply_close = shown_action == Script::AskClose;
        e.reply_body = shown_action == Script::Unsized ? ReplyBody::Unsized
                       : shown_action == Script::Failing ? ReplyBody::Failing
                                                         : ReplyBody::Sized;
        e.malformed = action == 5;
        e.chunked = body >= 2;

        const std::string suffix = std::to_string(k) + "-" + std::to_string(shown_action) + std::to_string(status) +
                                   std::to_string(reader);
        rec.target = e.connect ? "h" + suffix + ":1" : "/" + suffix;
        static constexpr const char* kMethods[] = {"GET", "POST", "HEAD", "CONNECT"};
        std::string& t = out.input;
        t += std::string(kMethods[method]) + " " + rec.target + (e.http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
        for (const Field& field : e.fields) t += field.name + ": " + field.value + "\r\n";
        if (e.malformed) t += "Bad Field: 1\r\n";
        const std::size_t declared = is_short ? size + 1 + size % 7 : size;
        if (body != 0) t += "X-Body: " + std::to_string(declared) + "\r\n";
        if (body == 1) t += "Content-Length: " + std::to_string(declared) + "\r\n";
        if (body >= 2) t += "Transfer-Encoding: chunked\r\n";
        if (e.reply_connection) t += "X-Reply: " + *e.reply_connection + "\r\n";
        t += "\r\n";
        const std::string data(size, 'b');
        if (body == 1) {
            t += data;
        } else if (body == 2) {
            if (is_short) {
                t += fmt_hex(declared) + "\r\n" + data;
            } else {
                if (size > 0) t += fmt_hex(size / 2 + 1) + "\r\n" + data.substr(0, size / 2 + 1) + "\r\n";
                if (size > size / 2 + 1) t += fmt_hex(size - size / 2 - 1) + "\r\n" + data.substr(size / 2 + 1) + "\r\n";
                t += close_trailer ? "0\r\nConnection: close\r\n\r\n" : "0\r\n\r\n";
            }
        } else if (body == 3) {
            t += "zz\r\n" + data + "\r\n0\r\n\r\n";
        }
        e.body = body == 0 ? RequestBody::None
                 : body == 3 ? RequestBody::Broken
                 : is_short ? RequestBody::Short
                            : RequestBody::Complete;
        // A head written while a reader still reads may or may not have seen it let go.
        if (keep_alive_model::let_go_early(e) || keep_alive_model::read_later(e)) out.timing_decides = true;
        out.records.push_back(std::move(rec));
        if (is_short) break;  // what follows would be its body
    }
    return out;
}

// Each record is served in turn while the connection stays open, and
// closes or stays open as the model says.
void check_script(const Reading& r, const Scripted& s) {
    const std::vector<Head> heads = final_heads(r.output, r.served);
    std::size_t k = 0;
    for (; k < s.records.size(); ++k) {
        const Record& rec = s.records[k];
        const Verdict v = keep_alive_model::expected(rec.exchange);
        if (v == Verdict::Refused) {
            check_refusal(k, r, heads);
            return;
        }
        if (r.served.size() <= k || r.served[k].target != rec.target)
            fail_model("the next request not served", k, v, r, heads);
        if (!check_exchange(k, rec.exchange, v, r, heads)) return;
    }
    if (heads.size() != k || r.served.size() != k) fail_model("answers past the script", k, Verdict::Open, r, heads);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the cuts.
    std::uint32_t seed = (static_cast<std::uint32_t>(data[0]) << 8 | data[1]) * 2654435761u + 1;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    Mode mode;
    mode.scripted = !rest.empty() && static_cast<unsigned char>(rest[0]) <= 1;
    mode.at_once = mode.scripted && rest[0] == 1;
    const Scripted script = mode.scripted ? render(rest.substr(1)) : Scripted{};
    const std::string input = mode.scripted ? script.input : expand(rest);
    if (input.empty()) return 0;
    std::vector<std::size_t> cuts;
    const std::size_t pieces = 1 + seed % kMaxPieces;
    for (std::size_t i = 1; i < pieces; ++i) {
        seed = seed * 1664525u + 1013904223u;
        cuts.push_back((seed >> 8) % input.size());
    }
    std::sort(cuts.begin(), cuts.end());

    g_input = input;
    const Reading whole = serve(input, {}, mode);
    const Reading split = serve(input, cuts, mode);
    for (const Reading* r : {&whole, &split}) {
        if (mode.scripted)
            check_script(*r, script);
        else
            check_free(*r);
    }
    if (!script.timing_decides) check_same(split, whole);
    return 0;
}
