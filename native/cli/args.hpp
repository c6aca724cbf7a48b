// The command line's argument list turned into one CliOptions record: the
// "--name=value" expansion, a left-to-right scan of options and positional
// items, the PORT and DIRECTORY slots, and the final checks (bind address,
// public exposure, response settings, TLS paths). The first error ends the
// parse; the texts "help" and "version" are requests, not errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/result.hpp"
#include "cli/bind_address.hpp"
#include "core/runtime_config.hpp"

namespace tarnwick::cli::args {

// The parse results that ask for the usage text and the version line.
inline constexpr std::string_view HELP = "help";
inline constexpr std::string_view VERSION = "version";

enum class LogFormatChoice : std::uint8_t { Text = 0, Json = 1, None = 2 };

// --max-requests-per-connection: not given, 0 (unlimited), or a limit >= 1.
struct RequestsPerConnection {
    enum class Kind : std::uint8_t { Absent, Unlimited, Limit };
    Kind kind = Kind::Absent;
    std::uint64_t limit = 0;

    friend bool operator==(const RequestsPerConnection&, const RequestsPerConnection&) = default;
};

struct CliOptions {
    std::optional<std::uint64_t> max_connections;
    std::optional<std::uint64_t> max_file_streams;
    std::optional<std::uint64_t> max_in_flight_requests;
    std::optional<std::uint64_t> max_buf_size;
    std::optional<std::uint64_t> max_headers;
    std::optional<std::uint64_t> max_header_bytes;
    std::optional<std::uint64_t> max_request_target_bytes;
    RequestsPerConnection max_requests_per_connection;
    std::optional<Duration> header_timeout;
    std::optional<Duration> connection_total_timeout;
    std::optional<Duration> handler_timeout;
    std::optional<Duration> body_read_timeout;
    std::optional<Duration> keep_alive_idle_timeout;
    std::optional<Duration> response_write_timeout;
    std::string directory = ".";
    std::string content_type = "application/octet-stream";
    std::vector<core::HeaderPair> headers;
    std::optional<std::string> tls_cert;
    std::optional<std::string> tls_key;  // the certificate path when only that was given
    Endpoint bind{boost::asio::ip::make_address_v4("127.0.0.1"), 8000};
    bool directory_listing = false;
    bool follow_symlinks = false;
    bool allow_dotfiles = false;
    bool quiet = false;
    LogFormatChoice log_format = LogFormatChoice::Text;
};

// The whole parse; the error is one text (or HELP / VERSION).
Result<CliOptions, std::string> parse_args(std::span<const std::string> argv);

// "--name=value" items split into separate items (before any "--").
Result<std::vector<std::string>, std::string> expand_equals_forms(std::span<const std::string> argv);

// The item after argv[pos], with pos advanced to it; refuses a missing item
// and an item that looks like a flag (a lone "-" is a value).
Result<std::string, std::string> take_value(std::span<const std::string> argv, std::size_t& pos,
                                            std::string_view option);

// Non-empty and ASCII digits only.
bool is_decimal_digits(std::string_view text) noexcept;

}  // namespace tarnwick::cli::args
