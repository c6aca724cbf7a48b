// When a connection may carry another request after a response, written
// from the HTTP/1 rules apart from the engine it checks:
// - HTTP/1.1 stays open unless a Connection field names `close`; HTTP/1.0
//   closes unless one names `keep-alive` and none `close`. Tokens are the
//   comma-separated elements of every field named Connection (any case),
//   trimmed of spaces and tabs, compared without regard to ASCII case.
// - A response that names `close` itself, or that the service asked to
//   close, ends the connection.
// - An HTTP/1.0 response with a body on the wire and no length ends with
//   the close that delimits it.
// - A switching status (101, or 2xx to CONNECT) that does not hand the
//   stream over ends it: the peer would speak another protocol next.
// - A refused request head (a malformed field; Transfer-Encoding on
//   HTTP/1.0) is answered with a closing refusal, and nothing follows.
// - A request body whose framing broke, and a body its reader let go of
//   before its last byte arrived, end it; a body read to its last byte does
//   not, whether or not its end was taken. A body whose reader goes on after
//   the response holds the next request back until it has taken the body's
//   end; if the body breaks or never ends, or the reader lets go before the
//   body is whole, the connection ends whatever the head said; if it lets
//   go of a whole body without its end, the connection may end or go on.
// - A response body that fails while it is written cuts the connection.
// A head that closes says `close`; an HTTP/1.0 head that keeps the
// connection says `keep-alive` (the harness checks both).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keep_alive_model {

inline char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether any of the values (each a comma-separated list) holds the token.
inline bool names_token(const std::vector<std::string>& values, std::string_view token) {
    for (const std::string& v : values) {
        std::string_view rest = v;
        for (;;) {
            const std::size_t comma = rest.find(',');
            if (same_text(trim(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

struct Field {
    std::string name;
    std::string value;
};

inline std::vector<std::string> connection_values(const std::vector<Field>& fields) {
    std::vector<std::string> out;
    for (const Field& f : fields)
        if (same_text(f.name, "connection")) out.push_back(f.value);
    return out;
}

enum class RequestBody : std::uint8_t {
    None,
    Complete,  // every byte of it is in the input
    Short,     // the input ends inside it
    Broken,    // its chunked framing breaks inside the input
};

enum class Reader : std::uint8_t {
    ReadsAll,        // takes frames until the end or a failure
    DropsAtOnce,     // lets go of the body without a pull
    DropsAfterData,  // takes the declared bytes, never the end
    ReadsLater,      // takes frames until the end or a failure, after the answer
    DropsLater,      // lets go of the body without a pull, after the answer
};

enum class ReplyBody : std::uint8_t {
    Sized,    // a body of known size
    Unsized,  // data frames of no declared size, then the end
    Failing,  // a data frame, then a failure
};

struct Exchange {
    bool http10 = false;
    bool head = false;
    bool connect = false;
    std::vector<Field> fields;  // the request head's fields
    bool malformed = false;  // a field line that is not a field
    bool chunked = false;    // Transfer-Encoding: chunked
    RequestBody body = RequestBody::None;
    Reader reader = Reader::ReadsAll;
    std::uint16_t status = 200;
    bool reply_close = false;                      // the service asked to close
    std::optional<std::string> reply_connection;   // the service's own Connection value
    ReplyBody reply_body = ReplyBody::Sized;
};

enum class Verdict : std::uint8_t {
    Open,        // the next request is read and served
    Close,       // the head says close and nothing follows
    Either,      // the reader's timing decides; the head must tell which
    Ends,        // nothing follows, whatever the head said
    MayEnd,      // the next request is served or nothing follows, whatever the head said
    Unanswered,  // no response: the input ended inside the body being read
    Refused,     // a refusal that says close, and nothing follows
};

inline const char* name(Verdict v) {
    switch (v) {
        case Verdict::Open: return "open";
        case Verdict::Close: return "close";
        case Verdict::Either: return "either";
        case Verdict::Ends: return "ends";
        case Verdict::MayEnd: return "may end";
        case Verdict::Unanswered: return "unanswered";
        case Verdict::Refused: return "refused";
    }
    return "?";
}

inline bool request_keeps_alive(const Exchange& e) {
    const std::vector<std::string> values = connection_values(e.fields);
    if (names_token(values, "close")) return false;
    return !e.http10 || names_token(values, "keep-alive");
}

inline bool switching_status(const Exchange& e) {
    return e.connect ? e.status >= 200 && e.status < 300 : e.status == 101;
}

// Whether body bytes follow the response head.
inline bool body_on_wire(const Exchange& e) {
    if (e.head || e.status < 200 || e.status == 204 || e.status == 205 || e.status == 304) return false;
    return !(e.connect && e.status >= 200 && e.status < 300);
}

// Whether the body is still held by its reader once the response is out.
inline bool read_later(const Exchange& e) {
    return e.body != RequestBody::None && (e.reader == Reader::ReadsLater || e.reader == Reader::DropsLater);
}

// Whether the reader let go of a whole body before it may all have come in:
// the connection then closes or not as the reader's timing falls.
inline bool let_go_early(const Exchange& e) {
    if (e.body != RequestBody::Complete) return false;
    // A chunked body's terminator may still be on its way after its data.
    return e.reader == Reader::DropsAtOnce || (e.reader == Reader::DropsAfterData && e.chunked);
}

inline Verdict expected(const Exchange& e) {
    if (e.malformed || (e.http10 && e.chunked)) return Verdict::Refused;
    const bool reads_first = e.reader == Reader::ReadsAll || e.reader == Reader::DropsAfterData;
    if (e.body == RequestBody::Short && reads_first) return Verdict::Unanswered;
    if (e.reply_body == ReplyBody::Failing && body_on_wire(e)) return Verdict::Ends;
    const bool closes = !request_keeps_alive(e) || e.reply_close ||
                        (e.reply_connection && names_token({*e.reply_connection}, "close")) ||
                        (e.http10 && body_on_wire(e) && e.reply_body == ReplyBody::Unsized) ||
                        switching_status(e) || e.body == RequestBody::Broken || e.body == RequestBody::Short;
    // Its head went out before the reader let go, or met the break or the end.
    if (read_later(e) && e.body != RequestBody::Complete) return Verdict::Ends;
    if (closes) return Verdict::Close;
    if (read_later(e) && e.reader == Reader::DropsLater) return Verdict::MayEnd;
    if (let_go_early(e)) return Verdict::Either;
    return Verdict::Open;
}

}  // namespace keep_alive_model
