// Which request heads the server refuses and why, written from the rules
// apart from the code it checks: the HTTP/1.1 grammar of the request line
// and of field lines, the limits on a head's size and field count, the
// framing rules (Transfer-Encoding and Content-Length), then the canonical
// request's rules on the target, the fields and the authorities.
//
// The tokeniser stops at the first flaw it meets in reading order, so the
// model lists every flaw it finds with the lines where it can be seen
// first and where it must be seen at the latest: a refusal is right when
// it names one of the flaws that can be seen before every other must be.
// Where the input ends inside a head, waiting is right too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authority_model.hpp"

namespace head_model {

// RFC 9110 tchar.
inline bool tchar(unsigned char b) {
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(b)) != std::string_view::npos;
}
inline bool token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return tchar(static_cast<unsigned char>(c)); });
}
// A target byte: visible ASCII or obs-text (no control, no space).
inline bool target_byte(unsigned char b) { return b > 0x20 && b != 0x7F; }
// A byte that ends a field value's text: a control other than HTAB.
inline bool control(unsigned char b) { return (b < 0x20 && b != '\t') || b == 0x7F; }
inline bool ows(char c) { return c == ' ' || c == '\t'; }
inline std::string_view trim(std::string_view s) {
    while (!s.empty() && ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && ows(s.back())) s.remove_suffix(1);
    return s;
}
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
inline bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}
// The elements of a comma-separated list, trimmed (empty ones kept).
inline std::vector<std::string_view> elements(std::string_view v) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const std::size_t comma = std::min(v.find(',', start), v.size());
        out.push_back(trim(v.substr(start, comma - start)));
        if (comma == v.size()) return out;
        start = comma + 1;
    }
}
// One or more digits whose value fits 64 bits.
inline std::optional<std::uint64_t> decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (n > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(c - '0')) / 10)
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

struct Field {
    std::string name, value;
    bool operator==(const Field&) const = default;
};

struct Head {
    std::string method, target;
    bool http11 = true;
    std::vector<Field> fields;
};

// A refusal the head deserves: its status and text, and the lines (0 the
// request line, 1 the first field line) between which the tokeniser meets
// it. Status 0 stands for waiting for more input.
struct Flaw {
    std::uint16_t status;
    std::string text;
    std::size_t earliest, latest;
};
inline constexpr std::size_t kEnd = std::numeric_limits<std::size_t>::max();

struct Reading {
    std::vector<Flaw> flaws;
    Head head;  // as far as it was read; the accepted head when there is no flaw
    bool accepted() const { return flaws.empty(); }
    // Whether a refusal (or waiting, status 0) is one the head deserves.
    bool allows(std::uint16_t status, std::string_view text) const {
        std::size_t must = kEnd;
        for (const Flaw& f : flaws) must = std::min(must, f.latest);
        for (const Flaw& f : flaws)
            if (f.status == status && (status == 0 || f.text == text) && f.earliest <= must) return true;
        return false;
    }
};

// The head at the front of `input` as the tokeniser must read it: at most
// `head_limit` bytes of head (a head that has not ended there is too large
// once that many bytes are in), at most `max_fields` field lines.
inline Reading read_head(std::string_view input, std::size_t head_limit, std::size_t max_fields) {
    Reading r;
    Head& head = r.head;
    const std::string_view in = input.substr(0, std::min(input.size(), head_limit));
    const bool full = input.size() >= head_limit;
    auto flaw = [&](std::uint16_t status, std::string text, std::size_t line, std::size_t latest) {
        r.flaws.push_back({status, std::move(text), line, latest});
    };
    // A 400 the line must be refused for.
    auto bad = [&](std::size_t line, std::string text) { flaw(400, std::move(text), line, line); };
    auto refuse = [&](std::size_t line, std::string text) {
        bad(line, std::move(text));
        return r;
    };
    // The head goes on past what is in: more is awaited, or it is too large.
    auto cut = [&](std::size_t line) {
        if (full)
            flaw(431, "message head is too large", line, line);
        else
            flaw(0, "", line, line);
        return r;
    };
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };

    // request-line = method SP request-target SP HTTP-version CRLF
    std::size_t p = 0;
    while (p < in.size() && tchar(u(p))) ++p;
    if (p == in.size()) return cut(0);
    if (in[p] != ' ' || p == 0) return refuse(0, "invalid HTTP method");
    head.method = in.substr(0, p);
    const std::size_t target_start = ++p;
    while (p < in.size() && target_byte(u(p))) ++p;
    if (p == in.size()) return cut(0);
    if (in[p] != ' ' || p == target_start) return refuse(0, "invalid request target");
    head.target = in.substr(target_start, p - target_start);
    const std::string_view rest = in.substr(p + 1);
    const std::size_t eol = rest.find_first_of("\r\n");
    const std::string_view version = rest.substr(0, eol);
    const bool supported = version == "HTTP/1.0" || version == "HTTP/1.1";
    // "HTTP/" DIGIT "." DIGIT: 505 when it is not 1.0 or 1.1.
    const bool well_formed = version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' &&
                             version[5] <= '9' && version[6] == '.' && version[7] >= '0' && version[7] <= '9';
    // The tokeniser takes in a version's 8 bytes and the 2 after it together.
    const bool version_in = rest.size() >= 10;
    if (eol == std::string_view::npos) {
        if (!std::string_view("HTTP/1.0").starts_with(version) && !std::string_view("HTTP/1.1").starts_with(version)) {
            bad(0, "invalid HTTP version");
            flaw(505, "unsupported HTTP version", 0, 0);
        }
        return cut(0);
    }
    if (rest[eol] == '\n') {  // a bare LF ends no line
        bad(0, "invalid line ending");
        return version_in ? r : cut(0);
    }
    if (supported) {
        if (eol + 1 == rest.size()) return cut(0);
        if (rest[eol + 1] != '\n') {  // a bare CR
            bad(0, "invalid line ending");
            bad(0, "invalid HTTP version");
            return r;
        }
    } else if (well_formed) {
        flaw(505, "unsupported HTTP version", 0, 0);
        return r;
    } else {
        bad(0, "invalid HTTP version");
        return rest.size() >= 8 ? r : cut(0);
    }
    head.http11 = version == "HTTP/1.1";
    p += 1 + eol + 2;

    // field-line = field-name ":" OWS field-value OWS CRLF, where a line
    // that starts with SP or HTAB goes on the one before (obs-fold).
    std::optional<std::size_t> te_line, cl_line;
    std::optional<std::uint64_t> length;   // the first Content-Length's
    bool conflict = false;                 // both framing fields seen
    bool te_malformed = false;             // a coding that is not a token
    bool te_ends_chunked = false;          // the last Transfer-Encoding field so far ends with chunked
    std::vector<std::string> codings;
    for (std::size_t line = 1;; ++line) {
        if (p + 2 > in.size()) return cut(line);
        if (in[p] == '\r') {
            if (in[p + 1] != '\n') return refuse(line, "invalid line ending");
            p += 2;
            break;
        }
        std::size_t q = p;
        while (q < in.size() && tchar(u(q))) ++q;
        if (q == in.size()) return cut(line);
        if (in[q] != ':' || q == p) return refuse(line, "invalid header name");
        Field field{std::string(in.substr(p, q - p)), {}};
        ++q;
        bool folded = false;
        for (;;) {
            while (q < in.size() && ows(in[q])) ++q;
            if (q == in.size()) return cut(line);
            const std::size_t start = q;
            while (q < in.size() && !control(u(q))) ++q;
            if (q == in.size()) return cut(line);
            if (in[q] != '\r') return refuse(line, "invalid header value");
            if (q + 1 == in.size()) return cut(line);
            if (in[q + 1] != '\n') return refuse(line, "invalid line ending");
            const std::string_view piece = trim(in.substr(start, q - start));
            if (!piece.empty()) {
                if (!field.value.empty()) field.value += ' ';
                field.value += piece;
            }
            q += 2;
            if (q == in.size()) return cut(line);  // whether the next line folds is not known yet
            if (!ows(in[q])) break;
            folded = true;
        }
        p = q;

        // What the line's field breaks (several flaws of one line are all
        // the line's: the tokeniser may name any of them).
        const std::size_t before = r.flaws.size();
        if (head.fields.size() >= max_fields) flaw(431, "too many headers", line, line);
        const std::string_view v = field.value;
        if (same(field.name, "connection") || same(field.name, "proxy-connection")) {
            for (const auto e : elements(v))
                if (!e.empty() && !token(e)) bad(line, "invalid header value");
        } else if (same(field.name, "content-length")) {
            if (!cl_line) cl_line = line;
            if (folded) bad(line, "obsolete line folding in a framing field");
            if (const auto n = decimal(v)) {
                if (length && *n != *length) bad(line, "conflicting Content-Length headers");
                if (!length) length = n;
            } else {
                // Only one bare decimal; a list whose numbers differ conflicts too.
                bad(line, "invalid content-length");
                std::optional<std::uint64_t> reference = length;
                for (const auto e : elements(v)) {
                    const auto n = decimal(e);
                    if (!n) continue;
                    if (!reference) reference = n;
                    if (*n != *reference) bad(line, "conflicting Content-Length headers");
                }
            }
        } else if (same(field.name, "transfer-encoding")) {
            if (!te_line) te_line = line;
            if (folded) bad(line, "obsolete line folding in a framing field");
            // chunked must be the last coding: a field after one that ends
            // with it is refused, even an empty one. After a coding that is
            // no token the tokeniser may read a list's end elsewhere, so the
            // refusal may then come as late as the head's end.
            if (te_ends_chunked) flaw(400, "invalid transfer-encoding", *te_line, te_malformed ? kEnd : line);
            std::size_t chunked = 0, named = 0;
            bool last_chunked = false;
            for (const auto e : elements(v)) {
                if (e.empty()) continue;
                // A coding with parameters included: none here takes one.
                if (!token(e) && !std::exchange(te_malformed, true))
                    flaw(400, "invalid transfer-encoding", *te_line, kEnd);
                std::string c(e);
                for (char& ch : c) ch = lower(ch);
                chunked += c == "chunked";
                last_chunked = c == "chunked";
                ++named;
                codings.push_back(std::move(c));
            }
            te_ends_chunked = named > 0 && last_chunked && chunked == 1;
        }
        if (te_line && cl_line && !conflict) {
            conflict = true;
            flaw(400, "conflicting Transfer-Encoding and Content-Length", std::max(*te_line, *cl_line), kEnd);
        }
        head.fields.push_back(std::move(field));
        // A flaw the line must be refused for ends the reading there.
        for (std::size_t i = before; i < r.flaws.size(); ++i)
            if (r.flaws[i].latest == line) return r;
    }

    // The head has ended: the rules on its framing fields as a whole.
    if (te_line) {
        const std::size_t count = static_cast<std::size_t>(std::count(codings.begin(), codings.end(), "chunked"));
        bool refused = conflict;
        if (!head.http11) {
            flaw(400, "transfer-encoding on an HTTP/1.0 request", *te_line, kEnd);
            refused = true;
        }
        if (te_malformed || codings.empty() || codings.back() != "chunked" || count != 1) {
            flaw(400, "invalid transfer-encoding", *te_line, kEnd);
            refused = true;
        }
        // Only chunked is decoded.
        if (!refused && codings.size() > 1) flaw(501, "unsupported transfer coding", *te_line, kEnd);
    }
    return r;
}

// What the canonical request makes of an accepted head: a refusal (status
// and text), or the request's authority.
struct Canonical {
    std::uint16_t status = 0;  // 0: accepted
    std::string text;
    std::optional<std::string> authority;
    std::string target;  // the canonical target when accepted
};

// How a request target is taken apart: the origin form (and "*"), the
// absolute form (a scheme, "://", an authority up to the first "/", "?" or
// "#"), and the authority form (no "/", "?" or "#" at all).
struct Uri {
    bool scheme = false;
    std::optional<std::string_view> authority;
    std::string_view text;  // what the length limit and the form checks read
};

inline Uri split(std::string_view target) {
    Uri u;
    u.text = target;
    if (target.empty() || target[0] == '/' || target == "*") return u;
    if (const std::size_t sep = target.find("://"); sep != std::string_view::npos && sep > 0) {
        const std::string_view s = target.substr(0, sep);
        const bool letter_first = (s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z');
        const bool rest_ok = std::all_of(s.begin(), s.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                   c == '.';
        });
        if (letter_first && rest_ok) {
            u.scheme = true;
            const std::string_view after = target.substr(sep + 3);
            u.authority = after.substr(0, after.find_first_of("/?#"));
            return u;
        }
    }
    if (target.find_first_of("/?#") == std::string_view::npos) {
        u.authority = target;
        u.text = "/";
    }
    return u;
}

inline Canonical canonical(const Head& head, std::uint64_t max_target, std::uint64_t max_header_bytes) {
    auto refuse = [](std::uint16_t status, std::string text) { return Canonical{status, std::move(text), {}, {}}; };
    const Uri uri = split(head.target);
    if (uri.text.size() > max_target) return refuse(414, "request target too long");
    if (uri.authority && !uri.authority->empty() && uri.authority->size() > max_target)
        return refuse(414, "request target too long");
    if (uri.scheme) return refuse(400, "absolute-form request target not allowed");
    if (uri.text == "*") return refuse(405, "method not allowed: " + head.method);
    Canonical out;
    if (uri.authority) {
        if (head.method != "CONNECT") return refuse(405, "method not allowed: " + head.method);
        out.target = "/";
    } else {
        const std::string_view t = uri.text;
        std::string_view form;
        if (t.empty())
            form = "request target is empty";
        else if (t[0] != '/')
            form = t.find("://") != std::string_view::npos ? "absolute URI not supported"
                   : t.find('@') != std::string_view::npos ? "authority-form URI not supported"
                   : t.find(':') != std::string_view::npos ? "absolute URI not supported"
                                                           : "request target must start with '/'";
        else if (t.size() > 1 && t[1] == '/')
            form = "authority-form URI not supported";
        if (!form.empty()) return refuse(400, "invalid request target: " + std::string(form));
        out.target = t;
    }
    std::uint64_t total = 0;
    for (const Field& f : head.fields) {
        total += f.name.size() + f.value.size();  // a head's size bounds it far below overflow
        if (total > max_header_bytes) return refuse(431, "request headers too large");
        if (f.name.size() > 256) return refuse(400, "invalid header name: " + f.name);
    }
    std::optional<std::string_view> host;
    bool hosts_differ = false;
    for (const Field& f : head.fields) {
        if (!same(f.name, "host")) continue;
        const auto a = authority_model::allowed(f.value);
        if (!a) return refuse(400, "invalid Host header");
        if (!host)
            host = a;
        else if (*a != *host)
            hosts_differ = true;
    }
    std::optional<std::string_view> own;
    if (uri.authority) {
        own = authority_model::allowed(*uri.authority);
        if (!own) return refuse(400, "invalid :authority");
    }
    if (hosts_differ) return refuse(400, "conflicting Host headers");
    if (own && host && *own != *host) return refuse(400, "conflicting authority metadata");
    if (own)
        out.authority = std::string(*own);
    else if (host)
        out.authority = std::string(*host);
    return out;
}

// The limits under which the canonical request is asked: the given target
// length, and header bytes, as the model counts them.
inline std::uint64_t target_length(const Head& head) {
    const Uri uri = split(head.target);
    return std::max<std::uint64_t>(uri.text.size(), uri.authority ? uri.authority->size() : 0);
}
inline std::uint64_t header_bytes(const Head& head) {
    std::uint64_t total = 0;
    for (const Field& f : head.fields) total += f.name.size() + f.value.size();
    return total;
}

}  // namespace head_model
