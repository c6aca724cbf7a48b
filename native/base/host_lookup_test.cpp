// Host lookup: literals stay as they are; names go to the system resolver.
#include <gtest/gtest.h>
#include <netdb.h>

#include "base/host_lookup.hpp"
#include "base/socket_address.hpp"

namespace tarnwick {
namespace {

// Port 0 and port 65535 cover both ends of the range, and the size check shows that a literal
// brings no further addresses with it.
TEST(HostLookup, LiteralsGiveExactlyThemselves) {
    struct Case {
        const char* host;
        std::uint16_t port;
        const char* text;
    };
    for (const Case& c : {Case{"127.0.0.1", 8000, "127.0.0.1:8000"}, Case{"0.0.0.0", 0, "0.0.0.0:0"},
                          Case{"::1", 443, "[::1]:443"}, Case{"::", 65535, "[::]:65535"}}) {
        auto found = lookup_host(c.host, c.port);
        ASSERT_TRUE(found) << c.host;
        ASSERT_EQ(found->size(), 1u) << c.host;
        EXPECT_EQ(socket_address_text(found->front()), c.text);
    }
}

TEST(HostLookup, NamesResolveAndNulIsRefused) {
    auto local = lookup_host("localhost", 80);
    ASSERT_TRUE(local);
    ASSERT_FALSE(local->empty());
    for (const auto& ep : *local) {
        EXPECT_TRUE(ep.address().is_loopback());
        EXPECT_EQ(ep.port(), 80);
    }

    // The explicit length of 10 keeps the NUL and "host" in the view; built from the bare literal,
    // it would end at "local".
    auto nul = lookup_host(std::string_view("local\0host", 10), 80);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().gai_code, EAI_NONAME);
    EXPECT_EQ(nul.error().display(), ::gai_strerror(EAI_NONAME));
}

}  // namespace
}  // namespace tarnwick
