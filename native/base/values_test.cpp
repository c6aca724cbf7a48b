// Durations, descriptors, system-error texts, shared bytes and socket addresses.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/duration.hpp"
#include "base/io_error.hpp"
#include "base/shared_bytes.hpp"
#include "base/socket_address.hpp"
#include "base/unique_fd.hpp"

namespace tarnwick {
namespace {

// Both ends of the range are pinned: sums past the clock's last time point clamp to it instead of
// wrapping into the past, and a zero duration leaves the start unchanged.
TEST(Duration, DeadlinesSaturate) {
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    EXPECT_EQ(deadline_after(now, Duration::from_secs(UINT64_MAX)), clock::time_point::max());
    // Where the clock counts signed 64-bit nanoseconds, its range ends near 9,223,372,036 seconds,
    // so this value is too large although it fits easily in 64 bits as seconds.
    EXPECT_EQ(deadline_after(now, Duration::from_secs(9'300'000'000ULL)), clock::time_point::max());
    EXPECT_EQ(deadline_after(now, Duration::from_millis(1500)) - now, std::chrono::milliseconds(1500));
    EXPECT_EQ(deadline_after(now, Duration{}), now);
}

TEST(Duration, ArithmeticAndConversion) {
    EXPECT_EQ(Duration::from_millis(2500), (Duration{2, 500'000'000}));
    EXPECT_EQ(Duration::max().saturating_add(Duration::from_secs(1)), Duration::max());
    // The nanoseconds add up to 1,100,000,000, so one second is carried: 1.9 s + 0.2 s = 2.1 s.
    EXPECT_EQ((Duration{1, 900'000'000}).saturating_add(Duration{0, 200'000'000}), (Duration{2, 100'000'000}));
    EXPECT_EQ(Duration::from_secs(1).saturating_sub(Duration::from_secs(2)), Duration{});
    // Here a second must be borrowed, because 100 ns is less than 200 ns; 1,000,000,100 - 200
    // leaves 999,999,900.
    EXPECT_EQ((Duration{2, 100}).saturating_sub(Duration{1, 200}), (Duration{0, 999'999'900}));
    EXPECT_EQ(Duration::from_secs_f64(0.25), (Duration{0, 250'000'000}));
    // Negative and unrepresentably large inputs give an empty result rather than a clamped one.
    EXPECT_FALSE(Duration::from_secs_f64(-1.0));
    EXPECT_FALSE(Duration::from_secs_f64(1e300));
    EXPECT_EQ(Duration::max().as_millis_saturating(), UINT64_MAX);
}

TEST(UniqueFd, ClosesOnceAndMovedFromDoesNothing) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd a(raw);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
        UniqueFd d = b.dup();
        ASSERT_TRUE(d.valid());
        // A plain dup() clears close-on-exec on the new descriptor, so the flag is checked on the
        // duplicate itself.
        EXPECT_NE(::fcntl(d.get(), F_GETFD) & FD_CLOEXEC, 0);
    }
    // The block has destroyed the owners, so the number must no longer name an open descriptor.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(IoError, DisplayText) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ((IoError{EACCES}).display(), "Permission denied (os error 13)");
}

TEST(SharedBytes, SlicesShareAndClamp) {
    SharedBytes b(std::string("hello world"));
    auto s = b.slice(6);
    EXPECT_EQ(s.view(), "world");
    // Equal addresses prove that the slice points into the same storage and is not a copy.
    EXPECT_EQ(s.data(), b.data() + 6);
    EXPECT_EQ(b.slice(3, 2).view(), "lo");
    EXPECT_TRUE(b.slice(50, 2).empty());
    EXPECT_TRUE(SharedBytes().empty());
}

TEST(SharedBytes, UnownedStaticTextIsSharedAsItStands) {
    // Static storage keeps the characters alive for as long as the unowned views point at them.
    static constexpr std::string_view kText = "nosniff";
    const SharedBytes bytes = SharedBytes::unowned(kText);
    const SharedBytes copy = bytes;
    EXPECT_EQ(copy.data(), kText.data());
    EXPECT_EQ(copy.view(), "nosniff");
    EXPECT_EQ(copy.slice(2, 3).view(), "sni");
    SharedBytes head = copy.slice(0, 2);
    // The two slices touch, bytes 0 to 1 and bytes 2 to 6, so they can be joined into one view of
    // all seven.
    EXPECT_TRUE(head.absorb(copy.slice(2)));
    EXPECT_EQ(head.view(), "nosniff");
    EXPECT_TRUE(SharedBytes::unowned("").empty());
}

TEST(SocketAddress, Text) {
    namespace ip = boost::asio::ip;
    EXPECT_EQ(socket_address_text(ip::make_address("127.0.0.1"), 8080), "127.0.0.1:8080");
    EXPECT_EQ(socket_address_text(ip::make_address("::1"), 443), "[::1]:443");
    EXPECT_EQ(socket_address_text(ip::tcp::endpoint(ip::make_address("2001:db8::1"), 0)), "[2001:db8::1]:0");
    // An IPv4-mapped address keeps its IPv6 form, brackets included.
    EXPECT_EQ(socket_address_text(ip::make_address("::ffff:1.2.3.4"), 1), "[::ffff:1.2.3.4]:1");
}

}  // namespace
}  // namespace tarnwick
