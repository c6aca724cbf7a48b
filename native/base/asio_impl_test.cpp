#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// The reactor takes a bounded number of ready descriptors per wait: when far
// more turn ready at once, each of them is still served, with its own bytes,
// by the waits that follow.
TEST(AsioReactor, MoreReadyDescriptorsThanOneWaitTakesAreAllServed) {
    constexpr std::size_t kPairs = 300;
    asio::io_context io;
    std::vector<Socket> servers;
    std::vector<Socket> clients;
    std::vector<std::array<char, 16>> bufs(kPairs);
    std::vector<std::string> got(kPairs);
    for (std::size_t i = 0; i < kPairs; ++i) {
        servers.emplace_back(io);
        clients.emplace_back(io);
        asio::local::connect_pair(servers.back(), clients.back());
    }
    // Every read waits for readiness: nothing has been sent yet.
    for (std::size_t i = 0; i < kPairs; ++i)
        servers[i].async_read_some(asio::buffer(bufs[i]), [&, i](boost::system::error_code ec, std::size_t n) {
            got[i] = ec ? "error: " + ec.message() : std::string(bufs[i].data(), n);
        });
    io.poll();
    for (std::size_t i = 0; i < kPairs; ++i) asio::write(clients[i], asio::buffer(std::to_string(i)));
    io.run_for(std::chrono::seconds(10));
    for (std::size_t i = 0; i < kPairs; ++i) EXPECT_EQ(got[i], std::to_string(i)) << "pair " << i;
}

}  // namespace
}  // namespace tarnwick
