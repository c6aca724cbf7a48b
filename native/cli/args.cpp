/*
 * Parses in passes that each feed the next: the equals forms are split, a scan applies options
 * through the OPTIONS table, and the positional items are placed only afterwards. ScanState
 * carries everything between the steps, and pos is shared by the scan loop, apply_option and
 * take_value, so whoever consumes an item also advances it. Host and port stay separate until the
 * scan ends, which lets them come from different options in either order. Failures travel back as
 * Err texts, and the order of the checks decides which text the user sees when several things are
 * wrong.
 */
#include "cli/args.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/utf8.hpp"

namespace tarnwick::cli::args {
namespace {

// Options that take a value, and options that take none, by name after "--".
constexpr std::array<std::string_view, 23> VALUE_OPTIONS = {
    "directory",       "bind",          "port",
    "addr",            "log-format",    "max-connections",
    "max-file-streams", "max-in-flight-requests", "header-timeout",
    "connection-total-timeout", "handler-timeout", "body-read-timeout",
    "keep-alive-idle-timeout", "max-requests-per-connection", "response-write-timeout",
    "max-buf-size",    "max-headers",   "max-header-bytes",
    "max-request-target-bytes", "content-type", "header",
    "tls-cert",        "tls-key",
};
// Used only to refuse "--name=value" for names that take no value. A name here need not have a row
// in OPTIONS: "--http3=1" is refused for its value, while "--http3" goes on to the scan and ends
// as an unknown flag.
constexpr std::array<std::string_view, 8> FLAG_OPTIONS = {
    "public", "directory-listing", "follow-symlinks", "allow-dotfiles", "quiet", "help", "version", "http3",
};

bool contains(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Selects the branch in apply_option. Flag, PositiveCount, Count and Seconds serve several options
// each, so the table row also says which field to write; the other kinds have their target written
// into their branch.
enum class Kind : std::uint8_t {
    Directory,
    Bind,
    Port,
    Addr,
    Public,
    Flag,           // a boolean of CliOptions
    LogFormat,
    PositiveCount,  // a count that must be at least 1
    Count,          // any count (checked later by validation)
    Seconds,
    RequestsPerConnection,
    ContentType,
    Header,
    TlsCert,
    TlsKey,
    Help,
    Version,
};

// One table row. The member pointer must match the kind, because apply_option uses it without a
// null check: boolean for Flag, count for PositiveCount and Count, seconds for Seconds. The other
// kinds leave all three null.
struct OptionSpec {
    std::string_view flag;
    std::string_view short_flag;
    Kind kind;
    std::optional<std::uint64_t> CliOptions::*count = nullptr;
    std::optional<Duration> CliOptions::*seconds = nullptr;
    bool CliOptions::*boolean = nullptr;
};

// A row's position is also its index in ScanState::seen. The declared size must equal the number
// of rows: a spare row would be filled with an empty flag and Kind::Directory, and an empty
// argument would then match it. An option that takes a value also needs its name in VALUE_OPTIONS,
// or its "--name=value" form stays one item and is refused as unknown.
const std::array<OptionSpec, 30> OPTIONS = {{
    {"--directory", {}, Kind::Directory},
    {"--bind", {}, Kind::Bind},
    {"--port", {}, Kind::Port},
    {"--addr", {}, Kind::Addr},
    {"--public", {}, Kind::Public},
    {"--directory-listing", {}, Kind::Flag, nullptr, nullptr, &CliOptions::directory_listing},
    {"--follow-symlinks", {}, Kind::Flag, nullptr, nullptr, &CliOptions::follow_symlinks},
    {"--allow-dotfiles", {}, Kind::Flag, nullptr, nullptr, &CliOptions::allow_dotfiles},
    {"--quiet", {}, Kind::Flag, nullptr, nullptr, &CliOptions::quiet},
    {"--log-format", {}, Kind::LogFormat},
    {"--max-connections", {}, Kind::PositiveCount, &CliOptions::max_connections},
    {"--max-file-streams", {}, Kind::PositiveCount, &CliOptions::max_file_streams},
    {"--max-in-flight-requests", {}, Kind::PositiveCount, &CliOptions::max_in_flight_requests},
    {"--header-timeout", {}, Kind::Seconds, nullptr, &CliOptions::header_timeout},
    {"--connection-total-timeout", {}, Kind::Seconds, nullptr, &CliOptions::connection_total_timeout},
    {"--handler-timeout", {}, Kind::Seconds, nullptr, &CliOptions::handler_timeout},
    {"--body-read-timeout", {}, Kind::Seconds, nullptr, &CliOptions::body_read_timeout},
    {"--keep-alive-idle-timeout", {}, Kind::Seconds, nullptr, &CliOptions::keep_alive_idle_timeout},
    {"--response-write-timeout", {}, Kind::Seconds, nullptr, &CliOptions::response_write_timeout},
    {"--max-requests-per-connection", {}, Kind::RequestsPerConnection},
    {"--max-buf-size", {}, Kind::Count, &CliOptions::max_buf_size},
    {"--max-headers", {}, Kind::Count, &CliOptions::max_headers},
    {"--max-header-bytes", {}, Kind::Count, &CliOptions::max_header_bytes},
    {"--max-request-target-bytes", {}, Kind::Count, &CliOptions::max_request_target_bytes},
    {"--content-type", {}, Kind::ContentType},
    {"--header", "-H", Kind::Header},
    {"--tls-cert", {}, Kind::TlsCert},
    {"--tls-key", {}, Kind::TlsKey},
    {"--help", "-h", Kind::Help},
    {"--version", "-V", Kind::Version},
}};

// Matches whole items, case included. Rows without a short form are skipped in the second
// comparison, since an empty short_flag would otherwise equal an empty argument. The result points
// into OPTIONS itself, which apply_option relies on to find the row's index.
const OptionSpec* find_option(std::string_view item) {
    for (const auto& spec : OPTIONS)
        if (item == spec.flag || (!spec.short_flag.empty() && item == spec.short_flag)) return &spec;
    return nullptr;
}

// Options that may be given any number of times (or that end the parse).
bool repeatable(Kind k) {
    // Port, Bind and Addr are exempt from the general repeat check because apply_option tests them
    // with its own state and texts. A second "--port" is therefore answered with PORT_TWICE, which
    // names all the ways a port can be set.
    return k == Kind::Port || k == Kind::Header || k == Kind::Help || k == Kind::Version || k == Kind::Bind ||
           k == Kind::Addr;
}

constexpr std::string_view PORT_TWICE = "port may only be specified once (via --port, --addr, or --bind HOST:PORT)";

// An optional "+" and decimal digits fitting 64 bits; the error is the reason text.
Result<std::uint64_t, std::string_view> parse_number(std::string_view text) {
    // Must come first, because front() on an empty view is undefined.
    if (text.empty()) return Err{std::string_view("cannot parse integer from empty string")};
    // Only one sign is dropped: "++1" leaves "+1", which fails on its first character, and a lone
    // "+" leaves nothing and is also reported as an invalid digit.
    if (text.front() == '+') text.remove_prefix(1);
    auto v = parse_decimal_u64(text);
    if (v) return v.value();
    if (v.error() == DecimalError::Overflow) return Err{std::string_view("number too large to fit in target type")};
    return Err{std::string_view("invalid digit found in string")};
}

Result<std::uint64_t, std::string> parse_option_number(std::string_view flag, std::string_view value) {
    auto n = parse_number(value);
    // substr(2) cuts the leading dashes, so "--header-timeout" with "1.5" reads "invalid
    // header-timeout '1.5': invalid digit found in string". The flag must therefore be the long
    // form.
    if (!n) return Err{fmt::format("invalid {} '{}': {}", flag.substr(2), value, n.error())};
    return n.value();
}

// What the scan has learned so far. The host and port begin as the defaults and are joined into an
// address only after the positional items are placed.
struct ScanState {
    CliOptions options;
    std::string bind_host = "127.0.0.1";
    std::uint16_t port = 8000;
    bool bind_seen = false;
    bool addr_seen = false;
    // Set by whichever source fixes the port first: --port, --addr, --bind with a port, or a
    // positional number. From then on other ports are refused and positional numbers are taken as
    // directory names.
    bool port_set = false;
    bool public_ok = false;
    // Needed beside options.directory, whose default "." cannot be told apart from a directory the
    // user gave.
    bool directory_set = false;
    std::array<bool, OPTIONS.size()> seen{};
    std::vector<std::string> positionals;
};

// One option of the table, met at argv[pos]; pos ends on its last item.
Result<void, std::string> apply_option(ScanState& st, const OptionSpec& spec, std::span<const std::string> argv,
                                       std::size_t& pos) {
    const std::string_view flag = spec.flag;
    // The index comes from pointer arithmetic, so spec has to be the element inside OPTIONS; a
    // copy of the row would give a meaningless index.
    bool& seen = st.seen[static_cast<std::size_t>(&spec - OPTIONS.data())];
    if (!repeatable(spec.kind)) {
        if (seen) return Err{fmt::format("{} may only be specified once", flag)};
        seen = true;
    }
    // Reading the value moves pos, so branches call this after their conflict checks. A repeated
    // or conflicting option is thus reported even when its value is missing too.
    auto value = [&]() { return take_value(argv, pos, flag); };
    CliOptions& o = st.options;
    switch (spec.kind) {
        case Kind::Directory: {
            auto v = value();
            if (!v) return Err{std::move(v).error()};
            o.directory = std::move(v).value();
            st.directory_set = true;
            return {};
        }
        case Kind::Bind: {
            if (st.bind_seen) return Err{std::string("--bind may only be specified once")};
            if (st.addr_seen) return Err{std::string("--bind and --addr cannot be used together")};
            auto v = value();
            if (!v) return Err{std::move(v).error()};
            auto hp = parse_bind_value(v.value());
            if (!hp) return Err{std::move(hp).error()};
            if (hp->port && st.port_set) return Err{std::string(PORT_TWICE)};
            st.bind_host = std::move(hp->host);
            if (hp->port) {
                st.port = *hp->port;
                st.port_set = true;
            }
            st.bind_seen = true;
            return {};
        }
        case Kind::Port: {
            if (st.addr_seen)
                return Err{std::string("--port cannot be used with --addr (the port is set in --addr HOST:PORT)")};
            // The earlier port may also have come from "--bind HOST:PORT", not just from another
            // --port.
            if (st.port_set) return Err{std::string(PORT_TWICE)};
            auto v = value();
            if (!v) return Err{std::move(v).error()};
            auto port = parse_port(v.value());
            if (!port) return Err{fmt::format("invalid port '{}': must be between 0 and 65535", v.value())};
            st.port = *port;
            st.port_set = true;
            return {};
        }
        case Kind::Addr: {
            // Tested before port_set because "--bind :1" sets both; the user then reads about the
            // clash with --bind rather than about a --port that was not given.
            if (st.bind_seen) return Err{std::string("--bind and --addr cannot be used together")};
            if (st.addr_seen) return Err{std::string("--addr may only be specified once")};
            if (st.port_set) return Err{std::string("--addr cannot be used with --port (the port is already set)")};
            auto v = value();
            if (!v) return Err{std::move(v).error()};
            auto hp = parse_addr_value(v.value());
            if (!hp) return Err{std::move(hp).error()};
            st.bind_host = std::move(hp->host);
            // Read without a test, so parse_addr_value has to supply a port whenever it succeeds.
            st.port = *hp->port;
            st.port_set = true;
            st.addr_seen = true;
            return {};
        }
        case Kind::Public:
            st.public_ok = true;
            return {};
        case Kind::Flag:
            o.*spec.boolean = true;
            return {};
        case Kind::LogFormat: {
            auto v = value();
            if (!v) return Err{std::move(v).error()};
            if (v.value() == "text") {
                o.log_format = LogFormatChoice::Text;
            } else if (v.value() == "json") {
                o.log_format = LogFormatChoice::Json;
            } else if (v.value() == "none") {
                o.log_format = LogFormatChoice::None;
            } else {
                return Err{fmt::format("invalid log format '{}': expected text, json, or none", v.value())};
            }
            return {};
        }
        case Kind::PositiveCount:
        case Kind::Count:
        case Kind::Seconds:
        case Kind::RequestsPerConnection: {
            auto v = value();
            if (!v) return Err{std::move(v).error()};
            auto n = parse_option_number(flag, v.value());
            if (!n) return Err{std::move(n).error()};
            // Zero is refused only for PositiveCount; plain Count options store it, as in
            // "--max-headers 0".
            if (spec.kind == Kind::PositiveCount && n.value() == 0)
                return Err{fmt::format("{} must be greater than 0", flag)};
            if (spec.kind == Kind::Seconds) {
                o.*spec.seconds = Duration::from_secs(n.value());
            } else if (spec.kind == Kind::RequestsPerConnection) {
                // Zero is a request of its own here, stored as Unlimited so that it stays distinct
                // from Absent, the state when the option was not given.
                o.max_requests_per_connection =
                    n.value() == 0 ? RequestsPerConnection{RequestsPerConnection::Kind::Unlimited, 0}
                                   : RequestsPerConnection{RequestsPerConnection::Kind::Limit, n.value()};
            } else {
                o.*spec.count = n.value();
            }
            return {};
        }
        case Kind::ContentType:
        case Kind::TlsCert:
        case Kind::TlsKey: {
            auto v = value();
            if (!v) return Err{std::move(v).error()};
            if (spec.kind == Kind::ContentType) {
                o.content_type = std::move(v).value();
            } else if (spec.kind == Kind::TlsCert) {
                o.tls_cert = std::move(v).value();
            } else {
                o.tls_key = std::move(v).value();
            }
            return {};
        }
        case Kind::Header: {
            // Consumes two items, the name and then the value. No '=' is looked for at this point,
            // so "-H X-B 2=3" stores the value "2=3" whole. Repeated names are kept in the order
            // given.
            auto name = take_value(argv, pos, "--header");
            if (!name) return Err{std::move(name).error()};
            auto val = take_value(argv, pos, "--header");
            if (!val) return Err{std::move(val).error()};
            o.headers.emplace_back(std::move(name).value(), std::move(val).value());
            return {};
        }
        case Kind::Help:
            // Returned through the error path so that the scan stops here: "--help --nope" gives
            // help, but "--nope --help" fails on the first item.
            return Err{std::string(HELP)};
        case Kind::Version:
            return Err{std::string(VERSION)};
    }
    return {};
}

// Positional items fill PORT (while it is free) and DIRECTORY.
Result<void, std::string> assign_positionals(ScanState& st) {
    // Fills the single directory slot, whether it was free or already taken by --directory, and
    // names the surplus item in the error.
    auto take_directory = [&](const std::string& item) -> Result<void, std::string> {
        if (st.directory_set) return Err{fmt::format("too many positional arguments: '{}'", item)};
        st.options.directory = item;
        st.directory_set = true;
        return {};
    };
    for (const std::string& item : st.positionals) {
        // With the port settled, even a number is a directory name: "8080 9090" means port 8080
        // and directory "9090".
        if (st.port_set) {
            auto r = take_directory(item);
            if (!r) return r;
            continue;
        }
        // Trimming serves only to recognise a mistyped port. Without this check " 8080" would
        // quietly become a directory name.
        const std::string_view trimmed = utf8::trim_unicode_whitespace(item);
        const bool spaced_digits = is_decimal_digits(trimmed) && trimmed.size() != item.size();
        // The size test lets a lone "+" or "-" through as a possible directory name. Signed
        // numbers are refused here although "--port +0" is accepted.
        const bool signed_digits = trimmed.size() > 1 && (trimmed.front() == '+' || trimmed.front() == '-') &&
                                   is_decimal_digits(trimmed.substr(1));
        if (spaced_digits || signed_digits)
            return Err{fmt::format("invalid positional port '{}': must be a decimal number between 0 and 65535", item)};
        if (auto port = parse_port(item)) {
            st.port = *port;
            st.port_set = true;
            continue;
        }
        // Digits that parse_port refused, such as 99999, are treated as a port out of range
        // instead of a directory; the message shows --directory as the way to force the other
        // reading.
        if (is_decimal_digits(item))
            return Err{fmt::format(
                "invalid positional port '{0}': must be between 0 and 65535 (use `--directory {0}` if this is a "
                "directory name)",
                item)};
        auto r = take_directory(item);
        if (!r) return r;
    }
    return {};
}

}  // namespace

bool is_decimal_digits(std::string_view text) noexcept {
    // all_of is true for an empty range, so emptiness has to be tested separately.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return ascii::is_digit(ascii::byte(c)); });
}

Result<std::vector<std::string>, std::string> expand_equals_forms(std::span<const std::string> argv) {
    std::vector<std::string> out;
    out.reserve(argv.size());
    bool verbatim = false;
    for (const std::string& item : argv) {
        // Set before the item is examined, so the separator and everything after it are copied
        // unchanged.
        if (item == "--") verbatim = true;
        // Starting at 2 skips the dashes. For shorter items find simply returns npos, and they are
        // copied as they are.
        const std::size_t eq = item.find('=', 2);
        if (verbatim || !item.starts_with("--") || eq == std::string::npos) {
            out.push_back(item);
            continue;
        }
        const std::string_view name = std::string_view(item).substr(2, eq - 2);
        const std::string_view value = std::string_view(item).substr(eq + 1);
        // A header carries two values, so it is split a second time: "--header=A=b=c" becomes
        // "--header", "A", "b=c".
        if (name == "header") {
            out.emplace_back("--header");
            const std::size_t split = value.find('=');
            // With a name only, the scan takes the next argument as the value, or reports that it
            // is missing.
            if (split == std::string_view::npos) {
                out.emplace_back(value);
            } else {
                out.emplace_back(value.substr(0, split));
                out.emplace_back(value.substr(split + 1));
            }
        } else if (contains(VALUE_OPTIONS, name)) {
            // Only the first '=' divides: "--directory==x=" gives the value "=x=". An empty value
            // still becomes an item, so "--port=" is judged by the port check and not as a missing
            // argument.
            out.push_back(fmt::format("--{}", name));
            out.emplace_back(value);
        } else if (contains(FLAG_OPTIONS, name)) {
            // This fails before the scan begins, so it wins even over an earlier --help.
            return Err{fmt::format("--{} does not take a value", name)};
        } else {
            // Kept whole so that the scan can quote the item exactly as typed in its unknown flag
            // error.
            out.push_back(item);
        }
    }
    return out;
}

Result<std::string, std::string> take_value(std::span<const std::string> argv, std::size_t& pos,
                                            std::string_view option) {
    if (pos + 1 >= argv.size()) return Err{fmt::format("{} requires an argument", option)};
    const std::string& next = argv[pos + 1];
    // A negative number looks like a flag too, so "--max-connections -5" is refused here before
    // any number parsing.
    if (next.starts_with("-") && next != "-")
        return Err{fmt::format("{} requires an argument (found flag '{}')", option, next)};
    // Moved only on success; the caller's loop then steps past the consumed value.
    ++pos;
    return next;
}

Result<CliOptions, std::string> parse_args(std::span<const std::string> argv) {
    auto expanded = expand_equals_forms(argv);
    if (!expanded) return Err{std::move(expanded).error()};
    const std::vector<std::string>& items = expanded.value();

    ScanState st;
    for (std::size_t pos = 0; pos < items.size(); ++pos) {
        const std::string& item = items[pos];
        if (item == "--") {
            // The rest joins any positional items met earlier, and no option lookup is done on it.
            st.positionals.insert(st.positionals.end(), items.begin() + static_cast<std::ptrdiff_t>(pos) + 1,
                                  items.end());
            break;
        }
        if (const OptionSpec* spec = find_option(item)) {
            auto r = apply_option(st, *spec, items, pos);
            if (!r) return Err{std::move(r).error()};
        } else if (item.starts_with("-")) {
            // Reached by a lone "-" as well, which is accepted only as the value of an option.
            return Err{fmt::format("unknown flag: {}", item)};
        } else {
            st.positionals.push_back(item);
        }
    }
    // Runs after the whole scan because a later option changes what an earlier item means: in
    // "8080 --port 1" the number becomes the directory.
    if (auto r = assign_positionals(st); !r) return Err{std::move(r).error()};

    auto bind = resolve_bind_address(st.bind_host, st.port);
    if (!bind) return Err{std::move(bind).error()};
    // Comes before the response and TLS checks, so a missing --public is the error shown when
    // those would fail as well.
    if (auto r = check_public_exposure(bind.value(), st.public_ok); !r) return Err{std::move(r).error()};
    CliOptions& o = st.options;
    if (auto r = core::config::validate_response_settings_default_limits(o.content_type, o.headers); !r)
        return Err{std::move(r).error()};
    // Both TLS checks wait until here so that --tls-key may come before --tls-cert. A certificate
    // alone also serves as the key path, which covers a single file holding both.
    if (o.tls_key && !o.tls_cert) return Err{std::string("--tls-key requires --tls-cert to be provided")};
    if (o.tls_cert && !o.tls_key) o.tls_key = o.tls_cert;
    o.bind = bind.value();
    // o is a reference into st, so without the move the whole record would be copied.
    return std::move(o);
}

}  // namespace tarnwick::cli::args
