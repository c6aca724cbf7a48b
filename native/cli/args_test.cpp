/*
 * Drives the parser through tables of argument lists, each paired with either a check on the
 * resulting options or the exact error text. Accepted and refused lists go through the full parse,
 * so the rows also exercise the bind address, public exposure and response setting checks behind
 * it. Rows holding more than one mistake fix the order in which errors are found. The equals
 * expansion and the digit test are called directly, because their results are not visible in the
 * final options.
 */
#include "cli/args.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tarnwick::cli::args {
namespace {

namespace ip = boost::asio::ip;

// Taking a vector lets the tests write arguments as braced lists. The parameter lives until the
// call returns, so the span made from it stays valid throughout the parse.
Result<CliOptions, std::string> parse(std::vector<std::string> argv) { return parse_args(argv); }

// The brackets keep item borders visible in failure messages: "--port" followed by an empty item
// prints as "[--port][]".
std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) out += "[" + a + "]";
    return out;
}

// An empty list must succeed, since no argument is required.
TEST(ParseArgs, Defaults) {
    auto r = parse({});
    ASSERT_TRUE(r.ok()) << r.error();
    const CliOptions& o = r.value();
    EXPECT_EQ(o.directory, ".");
    EXPECT_EQ(o.bind, Endpoint(ip::make_address("127.0.0.1"), 8000));
    EXPECT_EQ(o.content_type, "application/octet-stream");
    EXPECT_EQ(o.log_format, LogFormatChoice::Text);
    // Limits and timeouts that were not given must stay empty, not zero, because zero is a value a
    // user can pass to some of them.
    EXPECT_FALSE(o.max_connections || o.max_file_streams || o.max_in_flight_requests || o.max_buf_size ||
                 o.max_headers || o.max_header_bytes || o.max_request_target_bytes);
    EXPECT_FALSE(o.header_timeout || o.connection_total_timeout || o.handler_timeout || o.body_read_timeout ||
                 o.keep_alive_idle_timeout || o.response_write_timeout);
    EXPECT_EQ(o.max_requests_per_connection.kind, RequestsPerConnection::Kind::Absent);
    EXPECT_TRUE(o.headers.empty());
    EXPECT_FALSE(o.tls_cert || o.tls_key);
    EXPECT_FALSE(o.directory_listing || o.follow_symlinks || o.allow_dotfiles || o.quiet);
}

TEST(ParseArgs, Accepted) {
    using Check = std::function<void(const CliOptions&)>;
    // Builds a check for rows that matter only for their address and directory. The closure copies
    // the pointers and not the text, which works because the rows pass string literals.
    auto bind_is = [](const char* addr, std::uint16_t port, const char* dir = ".") -> Check {
        return [=](const CliOptions& o) {
            EXPECT_EQ(o.bind, Endpoint(ip::make_address(addr), port));
            EXPECT_EQ(o.directory, dir);
        };
    };
    const std::vector<std::pair<std::vector<std::string>, Check>> cases = {
        {{"--port=8080"}, bind_is("127.0.0.1", 8080)},
        {{"--port", "8080"}, bind_is("127.0.0.1", 8080)},
        {{"--port", "+0"}, bind_is("127.0.0.1", 0)},
        {{"--bind", "127.0.0.1:9000", "8080"}, bind_is("127.0.0.1", 9000, "8080")},
        {{"--bind", "127.0.0.1", "8080"}, bind_is("127.0.0.1", 8080)},
        {{"--port", "9001", "--bind", "127.0.0.2"}, bind_is("127.0.0.2", 9001)},
        {{"--bind", "::1"}, bind_is("::1", 8000)},
        {{"--bind", "[::1]:9000"}, bind_is("::1", 9000)},
        {{"--addr", "[::1]:8080"}, bind_is("::1", 8080)},
        {{"--addr=127.0.0.1:1", "x"}, bind_is("127.0.0.1", 1, "x")},
        {{"--bind", ":8080", "--public"}, bind_is("0.0.0.0", 8080)},
        {{"--public", "--bind", "127.0.0.1"}, bind_is("127.0.0.1", 8000)},
        {{"assets", "8080"}, bind_is("127.0.0.1", 8080, "assets")},
        {{"8080", "9090"}, bind_is("127.0.0.1", 8080, "9090")},
        {{"+"}, bind_is("127.0.0.1", 8000, "+")},
        {{"--directory", "-"}, bind_is("127.0.0.1", 8000, "-")},
        {{"--", "--port"}, bind_is("127.0.0.1", 8000, "--port")},
        {{"--port", "1", "--", "-x"}, bind_is("127.0.0.1", 1, "-x")},
        {{"--", "--port=5"}, bind_is("127.0.0.1", 8000, "--port=5")},
        {{"--header=X-A=1", "-H", "X-B", "2=3", "--header", "X-A", "1"},
         [](const CliOptions& o) {
             // Three spellings in one row: the equals form, -H and --header. The repeated X-A must
             // survive in its place, and "2=3" stays whole because separate items are not split.
             const std::vector<core::HeaderPair> want{{"X-A", "1"}, {"X-B", "2=3"}, {"X-A", "1"}};
             EXPECT_EQ(o.headers, want);
         }},
        {{"--max-connections", "5", "--max-file-streams=+6", "--max-in-flight-requests", "7", "--max-buf-size", "8",
          "--max-headers", "0", "--max-header-bytes", "9", "--max-request-target-bytes", "10"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.max_connections, 5u);
             // Given as "=+6", so the sign must survive the expansion and then be accepted by the
             // number parser.
             EXPECT_EQ(o.max_file_streams, 6u);
             EXPECT_EQ(o.max_in_flight_requests, 7u);
             EXPECT_EQ(o.max_buf_size, 8u);
             // A stored zero, unlike an option that was not given; this limit has no minimum
             // during parsing.
             EXPECT_EQ(o.max_headers, 0u);
             EXPECT_EQ(o.max_header_bytes, 9u);
             EXPECT_EQ(o.max_request_target_bytes, 10u);
         }},
        {{"--header-timeout", "+5", "--connection-total-timeout", "0", "--handler-timeout", "3",
          "--body-read-timeout", "4", "--keep-alive-idle-timeout", "18446744073709551615",
          "--response-write-timeout", "6"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.header_timeout, Duration::from_secs(5));
             // Zero seconds is accepted and stored, so the field holds a value and differs from
             // the empty default.
             EXPECT_EQ(o.connection_total_timeout, Duration::from_secs(0));
             EXPECT_EQ(o.handler_timeout, Duration::from_secs(3));
             EXPECT_EQ(o.body_read_timeout, Duration::from_secs(4));
             // The argument is the largest 64-bit number, which must be stored as whole seconds
             // without wrapping.
             EXPECT_EQ(o.keep_alive_idle_timeout, Duration::from_secs(UINT64_MAX));
             EXPECT_EQ(o.response_write_timeout, Duration::from_secs(6));
         }},
        {{"--max-requests-per-connection", "0"},
         [](const CliOptions& o) {
             // Zero selects a kind of its own, not a limit of 0.
             EXPECT_EQ(o.max_requests_per_connection.kind, RequestsPerConnection::Kind::Unlimited);
         }},
        {{"--max-requests-per-connection=3"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.max_requests_per_connection, (RequestsPerConnection{RequestsPerConnection::Kind::Limit, 3}));
         }},
        {{"--tls-cert", "c.pem"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.tls_cert, "c.pem");
             // With only a certificate given, its path is copied to the key.
             EXPECT_EQ(o.tls_key, "c.pem");
         }},
        {{"--tls-key", "k.pem", "--tls-cert", "c.pem"},
         [](const CliOptions& o) {
             // The key comes first in this row, so the rule that a key needs a certificate can
             // only be applied after the scan.
             EXPECT_EQ(o.tls_cert, "c.pem");
             EXPECT_EQ(o.tls_key, "k.pem");
         }},
        {{"--log-format", "json", "--quiet", "--directory-listing", "--follow-symlinks", "--allow-dotfiles",
          "--content-type", "text/plain"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.log_format, LogFormatChoice::Json);
             // One expression covers the four switches, each of which is written through its own
             // member pointer in the option table.
             EXPECT_TRUE(o.quiet && o.directory_listing && o.follow_symlinks && o.allow_dotfiles);
             EXPECT_EQ(o.content_type, "text/plain");
         }},
        {{"--log-format=none"}, [](const CliOptions& o) { EXPECT_EQ(o.log_format, LogFormatChoice::None); }},
    };
    for (const auto& [argv, check] : cases) {
        // Adds the argument list to any failure inside the check, which would otherwise not show
        // which row it came from.
        SCOPED_TRACE(joined(argv));
        auto r = parse(argv);
        // Has to stop here on failure, because the check reads a value that a failed parse does
        // not have.
        ASSERT_TRUE(r.ok()) << r.error();
        check(r.value());
    }
}

TEST(ParseArgs, Refused) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        // requests
        {{"--help", "--nope"}, "help"},
        {{"-h"}, "help"},
        {{"-V", "--port", "x"}, "version"},
        {{"--nope", "--help"}, "unknown flag: --nope"},
        {{"--help", "--quiet=1"}, "--quiet does not take a value"},
        // expansion and unknown flags
        {{"--quiet=yes"}, "--quiet does not take a value"},
        {{"--help="}, "--help does not take a value"},
        {{"--http3=1"}, "--http3 does not take a value"},
        {{"--http3"}, "unknown flag: --http3"},
        {{"--Port", "1"}, "unknown flag: --Port"},
        {{"--nope=1"}, "unknown flag: --nope=1"},
        {{"-"}, "unknown flag: -"},
        {{"-x"}, "unknown flag: -x"},
        // values
        {{"--directory"}, "--directory requires an argument"},
        {{"--directory", "--x"}, "--directory requires an argument (found flag '--x')"},
        {{"--max-connections", "-5"}, "--max-connections requires an argument (found flag '-5')"},
        {{"-H", "X-A"}, "--header requires an argument"},
        {{"-H", "-X", "1"}, "--header requires an argument (found flag '-X')"},
        // repetition
        {{"--directory", "a", "--directory", "b"}, "--directory may only be specified once"},
        {{"--quiet", "--quiet"}, "--quiet may only be specified once"},
        {{"--public", "--public"}, "--public may only be specified once"},
        {{"--tls-cert", "a", "--tls-cert"}, "--tls-cert may only be specified once"},
        {{"--header-timeout", "1", "--header-timeout=2"}, "--header-timeout may only be specified once"},
        // bind conflicts
        {{"--bind", "a", "--bind", "b"}, "--bind may only be specified once"},
        {{"--bind", "a", "--addr", "1.2.3.4:5"}, "--bind and --addr cannot be used together"},
        {{"--addr", "1.2.3.4:5", "--bind", "a"}, "--bind and --addr cannot be used together"},
        {{"--addr", "1.2.3.4:5", "--addr", "1.2.3.4:6"}, "--addr may only be specified once"},
        {{"--port", "1", "--addr", "1.2.3.4:5"}, "--addr cannot be used with --port (the port is already set)"},
        {{"--bind", ":1", "--addr", "1.2.3.4:5"}, "--bind and --addr cannot be used together"},
        {{"--addr", "1.2.3.4:5", "--port", "1"},
         "--port cannot be used with --addr (the port is set in --addr HOST:PORT)"},
        {{"--port", "9000", "--bind", "127.0.0.1:9001"},
         "port may only be specified once (via --port, --addr, or --bind HOST:PORT)"},
        {{"--port", "1", "--port", "2"}, "port may only be specified once (via --port, --addr, or --bind HOST:PORT)"},
        {{"--bind", "host:"}, "invalid bind address 'host:': expected HOST or HOST:PORT"},
        {{"--addr", "::1:8080"},
         "invalid address '::1:8080': invalid socket address syntax (for IPv6 with a port, use the bracketed form: "
         "[::1]:8080)"},
        // numbers
        {{"--port="}, "invalid port '': must be between 0 and 65535"},
        {{"--port", "65536"}, "invalid port '65536': must be between 0 and 65535"},
        {{"--port", "-"}, "invalid port '-': must be between 0 and 65535"},
        {{"--max-connections", "0"}, "--max-connections must be greater than 0"},
        {{"--max-file-streams", "+0"}, "--max-file-streams must be greater than 0"},
        {{"--max-in-flight-requests=0"}, "--max-in-flight-requests must be greater than 0"},
        {{"--header-timeout", "1.5"}, "invalid header-timeout '1.5': invalid digit found in string"},
        {{"--header-timeout="}, "invalid header-timeout '': cannot parse integer from empty string"},
        {{"--max-headers", "+"}, "invalid max-headers '+': invalid digit found in string"},
        {{"--max-buf-size", "-"}, "invalid max-buf-size '-': invalid digit found in string"},
        {{"--max-requests-per-connection", "++1"},
         "invalid max-requests-per-connection '++1': invalid digit found in string"},
        {{"--response-write-timeout", "18446744073709551616"},
         "invalid response-write-timeout '18446744073709551616': number too large to fit in target type"},
        {{"--log-format", "JSON"}, "invalid log format 'JSON': expected text, json, or none"},
        // positionals
        {{"assets", "more"}, "too many positional arguments: 'more'"},
        {{"--directory", "assets", "site"}, "too many positional arguments: 'site'"},
        {{"--port", "1", "a", "b"}, "too many positional arguments: 'b'"},
        {{"99999"},
         "invalid positional port '99999': must be between 0 and 65535 (use `--directory 99999` if this is a "
         "directory name)"},
        {{" 8080"}, "invalid positional port ' 8080': must be a decimal number between 0 and 65535"},
        {{"+8080"}, "invalid positional port '+8080': must be a decimal number between 0 and 65535"},
        {{"--", "-5"}, "invalid positional port '-5': must be a decimal number between 0 and 65535"},
        // final checks
        {{"--bind", ":8080"}, "binding to 0.0.0.0 requires --public to acknowledge public exposure intent"},
        {{"--bind", "[::]:9000"}, "binding to :: requires --public to acknowledge public exposure intent"},
        {{"--tls-key", "k.pem"}, "--tls-key requires --tls-cert to be provided"},
        {{"--content-type", ""}, "default content type must be a non-empty value without CR/LF/NUL"},
        {{"-H", "content-length", "1"}, "extra response header is runtime- or representation-owned: content-length"},
        {{"--bind", ":8080", "--tls-key", "k"},
         "binding to 0.0.0.0 requires --public to acknowledge public exposure intent"},
    };
    for (const auto& [argv, error] : cases) {
        auto r = parse(argv);
        // Ends the test before error() is read from a parse that succeeded, and names the
        // offending row.
        ASSERT_FALSE(r.ok()) << joined(argv);
        EXPECT_EQ(r.error(), error) << joined(argv);
    }
}

TEST(ParseArgs, EqualsExpansion) {
    // Only items that begin with "--" and have a known name are split, so "-H=x", "a=b" and
    // "--other=1" come back untouched. After a bare "--" even "--quiet=1" passes, though before it
    // that item would be an error.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"--port=1", "-H=x", "a=b"}, {"--port", "1", "-H=x", "a=b"}},
        {{"--header=A"}, {"--header", "A"}},
        {{"--header=A=b=c"}, {"--header", "A", "b=c"}},
        {{"--directory==x="}, {"--directory", "=x="}},
        {{"--", "--port=1", "--quiet=1"}, {"--", "--port=1", "--quiet=1"}},
        {{"--other=1", "--"}, {"--other=1", "--"}},
    };
    for (const auto& [argv, want] : cases) {
        // Called without the scan, so the rows can show the item list itself, including names the
        // scan would refuse.
        auto r = expand_equals_forms(argv);
        ASSERT_TRUE(r.ok()) << joined(argv);
        EXPECT_EQ(r.value(), want) << joined(argv);
    }
}

TEST(ParseArgs, DecimalDigits) {
    // A leading zero is no obstacle; the function judges characters and not the number's range.
    EXPECT_TRUE(is_decimal_digits("0123"));
    // The empty string must fail even though it holds no wrong character. The last entry consists
    // of two bytes outside ASCII, which must not count as digits.
    for (const char* s : {"", "+1", " 1", "1a", "\xd9\xa1"}) EXPECT_FALSE(is_decimal_digits(s)) << s;
}

}  // namespace
}  // namespace tarnwick::cli::args
