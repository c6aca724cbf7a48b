// For tests: connection settings with every limit set, as a server's are,
// and no date field (answers compare byte for byte).
#pragma once

#include "connection/connection_settings.hpp"

namespace tarnwick::connection {

inline ConnectionSettings test_settings() {
    ConnectionSettings s;
    s.header_read_timeout = Duration::from_secs(10);
    s.connection_total_timeout = Duration::from_secs(60);
    s.handler_timeout = Duration::from_secs(30);
    s.body_read_timeout = Duration::from_secs(30);
    s.graceful_shutdown_timeout = Duration::from_secs(10);
    s.keep_alive_idle_timeout = Duration::from_secs(60);
    s.response_write_timeout = Duration::from_secs(30);
    s.response_policy.date_policy = DatePolicy::Suppress;
    s.max_buf_size = 65536;
    s.max_headers = 100;
    s.max_header_bytes = 32768;
    s.max_request_target_bytes = 8192;
    s.stream_chunk_size = 131072;
    return s;
}

}  // namespace tarnwick::connection
