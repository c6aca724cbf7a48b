// Heavy third-party headers shared by every library; compiled once per build tree.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/version.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The headers compiled here are the Boost that the configure step named.
static_assert(BOOST_VERSION == TARNWICK_BOOST_VERSION, "the compiler finds another Boost than the one configured");
