// The HTTP/1 head parser and request framing, fed the way the engine feeds
// it: bytes arrive in pieces, unconsumed bytes stay buffered, and the bytes
// after one message start the next (pipelining). Properties: the messages
// read do not depend on where the input was split, no accepted head is
// longer than the limit, and an accepted head written out again parses to
// the same fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "connection/http1_parser.hpp"

namespace {

using tarnwick::connection::Http1Parser;

// Well within the inputs' length (make fuzz caps them at 4096 bytes), so
// that heads past the limit are read too.
constexpr std::size_t kHeadLimit = 1024;
constexpr std::size_t kMaxHeaders = 100;
constexpr std::size_t kMaxMessages = 8;

struct Head {
    std::string method, target;
    int version = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    int framing = 0;
    std::optional<std::uint64_t> length;
    bool close = false, keep_alive = false, upgrade = false, upgrade_field = false, expect = false;
    bool operator==(const Head&) const = default;
};

struct Message {
    bool head_done = false;
    Head head;
    std::string body;
    std::vector<std::pair<std::string, std::string>> trailers;
    bool done = false;
    std::optional<int> failure;
    std::string failure_text;
    bool operator==(const Message&) const = default;
};

Head head_of(Http1Parser& p) {
    Head h{p.method(), p.target(), p.version() == tarnwick::http::HttpVersion::Http11 ? 11 : 10, {},
           static_cast<int>(p.framing()), p.declared_length(), p.wants_close(), p.wants_keep_alive(),
           p.connection_upgrade(), p.has_upgrade_field(), p.expects_continue()};
    for (auto& f : p.take_fields()) h.fields.emplace_back(f.name, std::string(f.value.view()));
    return h;
}

// Reads messages from input delivered in pieces of the given sizes (the last
// piece takes the rest), as the engine does: feed the buffer, drop what was
// consumed, wait for more when nothing was.
std::vector<Message> read_messages(std::string_view input, std::size_t piece) {
    std::vector<Message> out;
    std::string buffer;
    std::size_t pos = 0;
    std::optional<Http1Parser> parser;
    Message current;
    std::size_t head_bytes = 0;
    while (out.size() < kMaxMessages) {
        if (!parser) {
            parser.emplace(kHeadLimit, kMaxHeaders);
            current = Message{};
            head_bytes = 0;
        }
        const std::size_t n = parser->feed(buffer);
        buffer.erase(0, n);
        // The feed that ends a head consumes no byte after it.
        if (!current.head_done) head_bytes += n;
        if (parser->head_done() && !current.head_done) {
            FUZZ_CHECK(head_bytes <= kHeadLimit);
            current.head_done = true;
            current.head = head_of(*parser);
        }
        for (auto& d : parser->take_data()) current.body.append(d.view());
        if (const auto& f = parser->failure()) {
            current.failure = static_cast<int>(f->kind);
            current.failure_text = f->text;
            out.push_back(std::move(current));
            break;
        }
        if (parser->message_done()) {
            if (auto t = parser->take_trailers())
                for (auto& f : *t) current.trailers.emplace_back(f.name, std::string(f.value.view()));
            current.done = true;
            out.push_back(std::move(current));
            parser.reset();
            if (buffer.empty() && pos == input.size()) break;
            continue;
        }
        if (n > 0 && !buffer.empty()) continue;
        if (pos == input.size()) {
            out.push_back(std::move(current));  // incomplete at the end of the input
            break;
        }
        const std::size_t take = piece == 0 ? input.size() - pos : std::min(piece, input.size() - pos);
        buffer.append(input.substr(pos, take));
        pos += take;
    }
    return out;
}

// A mismatch prints both readings, so a finding explains itself.
void print(const char* label, const std::vector<Message>& ms) {
    std::fprintf(stderr, "%s: %zu message(s)\n", label, ms.size());
    for (const Message& m : ms)
        std::fprintf(stderr, "  head=%d done=%d failure=%d \"%s\" method=\"%s\" target=\"%s\" fields=%zu body=%zu\n",
                     m.head_done, m.done, m.failure.value_or(-1), m.failure_text.c_str(), m.head.method.c_str(),
                     m.head.target.c_str(), m.head.fields.size(), m.body.size());
}

bool pending(const Message& m) { return !m.done && !m.failure; }

// The same messages; except for the last head when it is refused or cut off
// by the end of the input: the tokeniser rejects what it sees early in a
// large read, but once it has asked for more it waits for the end of the head
// before looking again. So that head may be refused in one reading and
// still awaited in the other, or refused for another flaw of the same kind
// (the status sent is the same; only the event text differs). A head that
// outgrows the limit may also be refused as too large in one reading and
// for a flaw seen before the limit was reached in the other. A head read
// whole in either reading is never one of these.
void check_same(const std::vector<Message>& split, const std::vector<Message>& whole, std::size_t piece) {
    if (split == whole) return;
    if (split.size() == whole.size() && std::equal(split.begin(), split.end() - 1, whole.begin())) {
        const Message& a = split.back();
        const Message& b = whole.back();
        const bool in_head = !a.head_done && !b.head_done;
        if (in_head && ((pending(a) && b.failure) || (pending(b) && a.failure))) return;
        if (a.failure && a.failure == b.failure && !a.head_done && !b.head_done) return;
        constexpr int kTooLarge = static_cast<int>(tarnwick::connection::ParseFailure::Kind::HeadTooLarge);
        if (a.failure && b.failure && !a.head_done && !b.head_done && (a.failure == kTooLarge || b.failure == kTooLarge))
            return;
    }
    std::fprintf(stderr, "pieces of %zu bytes read differently\n", piece);
    print("whole", whole);
    print("pieces", split);
    FUZZ_CHECK(split == whole);
}

std::string serialise(const Head& h) {
    std::string s = h.method + " " + h.target + (h.version == 11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
    for (const auto& [name, value] : h.fields) s += name + ": " + value + "\r\n";
    return s + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<Message> whole = read_messages(input, 0);

    // Byte by byte splits the input at every position at once; pieces of a
    // few odd sizes split chunk headers, extensions and trailers apart.
    for (std::size_t piece : {1u, 2u, 3u, 7u, 64u}) check_same(read_messages(input, piece), whole, piece);

    for (const Message& m : whole) {
        if (!m.head_done) continue;
        const std::string again = serialise(m.head);
        // Written out, a field may take a byte more than it came with.
        Http1Parser p(2 * kHeadLimit, kMaxHeaders);
        const std::size_t used = p.feed(again);
        FUZZ_CHECK(p.head_done());
        FUZZ_CHECK(used == again.size());
        FUZZ_CHECK(head_of(p) == m.head);
    }
    return 0;
}
