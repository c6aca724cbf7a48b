// The interim-response gate: check order, limits, suppression, the queue and
// its writer's wake-up and 100 Continue.
#include <gtest/gtest.h>

#include <thread>

#include "http/interim.hpp"

namespace tarnwick::http {
namespace {

// A field the block refuses fails the test at once in the report, but building goes on with the
// remaining fields.
HeaderBlock interim_fields(const std::vector<std::pair<std::string, std::string>>& fields) {
    HeaderBlock b;
    for (const auto& [n, v] : fields) EXPECT_TRUE(b.try_append(n, v));
    return b;
}

// Many cases break two rules at once, so the expected text shows which check wins: status,
// commitment, duplicate 100, framing fields, count, then bytes. Reordering the checks in send
// breaks these cases even if each check still works.
TEST(InterimSender, CheckOrder) {
    // Each case: the state to reach first (sends before), then one send and its outcome.
    struct Case {
        const char* label;
        bool commit_first;
        std::vector<std::uint16_t> earlier;
        std::uint16_t status;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string error;  // empty: accepted
    };
    // Header bytes are name plus value lengths: "link" is 4, so a value of 8189 makes 8193, one
    // over the limit, and 8188 makes exactly 8192, which passes.
    const Case cases[] = {
        {"101 reserved", false, {}, 101, {}, "not an interim status: 101"},
        {"200 is final", false, {}, 200, {}, "not an interim status: 200"},
        {"99", false, {}, 99, {}, "not an interim status: 99"},
        {"199 accepted", false, {}, 199, {}, ""},
        {"status before commitment", true, {}, 200, {}, "not an interim status: 200"},
        {"commitment first", true, {}, 103, {{"content-length", "1"}}, "interim response after final commitment"},
        {"commitment before duplicate", true, {}, 100, {}, "interim response after final commitment"},
        {"duplicate continue", false, {100}, 100, {}, "duplicate 100 Continue suppressed"},
        {"duplicate before framing", false, {100}, 100, {{"Transfer-Encoding", "x"}},
         "duplicate 100 Continue suppressed"},
        {"103 after 100", false, {100}, 103, {}, ""},
        {"content-length before transfer-encoding", false, {}, 103,
         {{"Transfer-Encoding", "x"}, {"Content-Length", "1"}}, "forbidden interim header: content-length"},
        {"transfer-encoding", false, {}, 103, {{"TRANSFER-ENCODING", "x"}}, "forbidden interim header: transfer-encoding"},
        {"framing before count", false, {103, 103, 103, 103}, 103, {{"content-length", "1"}},
         "forbidden interim header: content-length"},
        {"fifth", false, {103, 103, 103, 103}, 103, {}, "too many interim responses: 5 exceeds 4"},
        {"count before bytes", false, {103, 103, 103, 103}, 103, {{"x", std::string(9000, 'v')}},
         "too many interim responses: 5 exceeds 4"},
        {"bytes", false, {}, 103, {{"link", std::string(8189, 'v')}}, "interim headers too large: 8193 exceeds 8192 bytes"},
        {"8192 bytes pass", false, {}, 103, {{"link", std::string(8188, 'v')}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const InterimSender sender(HttpVersion::Http11);
        if (c.commit_first) sender.commit_final();
        // The setup sends must be accepted, or the case would be testing a different state from
        // the one it names.
        for (std::uint16_t s : c.earlier) ASSERT_TRUE(sender.send(s, HeaderBlock()));
        const auto count_before = sender.sent_count();
        auto r = sender.send(c.status, interim_fields(c.fields));
        if (c.error.empty()) {
            ASSERT_TRUE(r);
            // HTTP/1.1 is not suppressed, so an accepted send returns false; the result's value is
            // separate from its success.
            EXPECT_FALSE(r.value());
            EXPECT_EQ(sender.sent_count(), count_before + 1);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.error);
            // A refusal must not use up a slot.
            EXPECT_EQ(sender.sent_count(), count_before);
        }
    }
}

TEST(InterimSender, CountsBytesAfterDroppingHopByHop) {
    const InterimSender sender(HttpVersion::Http11);
    // Only x-named survives the filter, costing 7 bytes for the name and 1 for the value, which
    // gives the 8 below.
    auto r = sender.send(103, interim_fields({{"connection", "x-named"}, {"Upgrade", "h2c"}, {"x-named", "1"}}));
    ASSERT_TRUE(r);
    // Connection tokens are not consulted: x-named stays.
    EXPECT_EQ(sender.sent_bytes(), 8u);
    // Both fields are dropped, so this response adds no bytes, yet it still takes the second slot.
    ASSERT_TRUE(sender.send(103, interim_fields({{"connection", "close"}, {"upgrade", "x"}})));
    EXPECT_EQ(sender.sent_bytes(), 8u);
    // A refused send uses up no slot and no bytes.
    ASSERT_FALSE(sender.send(103, interim_fields({{"link", std::string(9000, 'v')}})));
    // 4 + 8180 is 8184, and with the 8 already counted the total is exactly 8192. Had the refused
    // send been counted, this one would fail.
    ASSERT_TRUE(sender.send(100, interim_fields({{"link", std::string(8180, 'v')}})));
    EXPECT_EQ(sender.sent_count(), 3u);
    EXPECT_EQ(sender.sent_bytes(), 8192u);

    // All three accepted responses come out together in sending order, the second with an empty
    // block.
    const std::vector<InterimResponse> queued = sender.take_queued();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0].status, 103);
    ASSERT_EQ(queued[0].headers.size(), 1u);
    EXPECT_EQ(queued[0].headers[0].name, "x-named");
    EXPECT_TRUE(queued[1].headers.empty());
    EXPECT_EQ(queued[2].status, 100);
    EXPECT_TRUE(sender.take_queued().empty());
    // Taking the queue does not reset the limits.
    auto fourth = sender.send(103, HeaderBlock());
    ASSERT_TRUE(fourth);
    // Three responses were taken and the fourth is still queued, but the limit counts all four, so
    // the next is number 5.
    EXPECT_EQ(sender.send(103, HeaderBlock()).error(), InterimError::too_many_responses(5, 4));
}

TEST(InterimSender, SuppressedForHttp10AndSharedBetweenHandles) {
    const InterimSender old(HttpVersion::Http10);
    auto r = old.send(103, HeaderBlock());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r.value());
    // Suppression only skips the wake and shows in the return value; the response still enters the
    // queue.
    EXPECT_EQ(old.take_queued().size(), 1u);  // still checked, counted and queued

    const InterimSender a(HttpVersion::Http2);
    const InterimSender b = a;  // another handle on the same state
    ASSERT_TRUE(a.send(103, HeaderBlock()));
    // Joining before the checks makes the commitment certain to have happened, so the outcome does
    // not depend on timing.
    std::thread t([&b] { b.commit_final(); });
    t.join();
    EXPECT_TRUE(a.final_committed());
    // No 100 has been sent on this state, so the refusal of 100 comes from the commitment and not
    // from the duplicate check.
    for (std::uint16_t s : {100, 103, 199})
        EXPECT_EQ(a.send(s, HeaderBlock()).error(), InterimError::after_final_commitment());
    // The count is read through the other handle: the one send made through a counts, the three
    // refused ones do not.
    EXPECT_EQ(b.sent_count(), 1u);
}

TEST(InterimSender, WakesItsWriterAndSharesOne100WithIt) {
    int wakes = 0;
    const InterimSender sender(HttpVersion::Http11, [&wakes] { ++wakes; });
    ASSERT_TRUE(sender.send(103, HeaderBlock()));
    // Refused before anything is queued, so it must not reach the wake.
    ASSERT_FALSE(sender.send(200, HeaderBlock()));
    EXPECT_EQ(wakes, 1);  // accepted responses only

    // Shares the counter with the first sender, so a wake from the HTTP/1.0 sender would show up
    // as 2.
    const InterimSender old(HttpVersion::Http10, [&wakes] { ++wakes; });
    ASSERT_TRUE(old.send(103, HeaderBlock()));
    EXPECT_EQ(wakes, 1);  // a suppressed response is never written

    // The writer's own 100 first: the service's 100 is a duplicate; no slot is used.
    EXPECT_TRUE(sender.claim_continue());
    EXPECT_EQ(sender.send(100, HeaderBlock()).error(), InterimError::duplicate_continue());
    // A second claim fails too, because the first one left the flag set.
    EXPECT_FALSE(sender.claim_continue());
    // The one counted response is the 103 from the start; neither the claim nor the refused 100
    // adds to it.
    EXPECT_EQ(sender.sent_count(), 1u);
    // The service's 100 first: the writer sends none.
    const InterimSender other(HttpVersion::Http11);
    ASSERT_TRUE(other.send(100, HeaderBlock()));
    EXPECT_FALSE(other.claim_continue());
}

TEST(InterimError, Texts) {
    // These two kinds are built directly, as send itself returns neither.
    EXPECT_EQ(InterimError::invalid_header(HeaderFieldError::NameTooLong).display(),
              "invalid interim header: header name too long");
    EXPECT_EQ(InterimError::invalid_limits("interim state poisoned").display(),
              "invalid interim limits: interim state poisoned");
    // Pins the numeric value, so that inserting or reordering kinds is noticed.
    EXPECT_EQ(static_cast<int>(InterimError::Kind::InvalidLimits), 7);
}

}  // namespace
}  // namespace tarnwick::http
