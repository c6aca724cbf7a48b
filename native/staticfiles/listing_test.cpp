// Directory listing pages: escaping, links, ordering and the byte bound.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/test_descriptors.hpp"
#include "staticfiles/listing.hpp"
#include "staticfiles/secure_root.hpp"

namespace tarnwick::staticfiles {
namespace {

// Spelled out again instead of using kListingHead, so a change to the fixed text there shows up as
// a mismatch here.
const std::string kHead =
    "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Directory listing</title>\n</head>\n"
    "<body>\n<h1>Directory listing</h1>\n<ul>\n";
const std::string kTail = "</ul>\n</body>\n</html>\n";

TEST(EscapeHtml, Table) {
    // The NUL row passes its length because a string built from the bare literal would end at the
    // zero byte and be empty. C2 9F and C2 A0 stand on either side of the end of the C1 range. In
    // the last row the cut-off sequence becomes a single U+FFFD and the "<" after it must survive
    // to be escaped.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text / 123", "plain text / 123"},
        {"a&b\"c'd<e>f", "a&amp;b&quot;c&#x27;d&lt;e&gt;f"},
        {std::string("\0", 1), "&#x0;"},
        {"\x07", "&#x7;"},
        {"\t\n", "&#x9;&#xA;"},
        {"\x1F\x7F", "&#x1F;&#x7F;"},
        {"\xC2\x80", "&#x80;"},
        {"x\xC2\x85y", "x&#x85;y"},
        {"\xC2\x9F", "&#x9F;"},
        {"\xC2\xA0\xC3\xA9\xE2\x80\xA8", "\xC2\xA0\xC3\xA9\xE2\x80\xA8"},  // U+00A0 on are copied
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        // Not UTF-8: one U+FFFD per invalid sequence, then escaped as usual.
        {"a\xFF<", "a\xEF\xBF\xBD&lt;"},
        {"\xC2", "\xEF\xBF\xBD"},
        {"\xE2\x80<", "\xEF\xBF\xBD&lt;"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(lib::escape_html(in), out) << testing::PrintToString(in);
}

TEST(ListingEntry, RawNamesBecomeUtf8AndSortByBytes) {
    EXPECT_EQ(ListingEntry::from_raw_name("caf\xC3\xA9", false).name, "caf\xC3\xA9");
    // Neither FF nor FE can start a sequence, so each is replaced on its own and the name ends in
    // two U+FFFD.
    EXPECT_EQ(ListingEntry::from_raw_name("a\xFF\xFE", true), (ListingEntry{"a\xEF\xBF\xBD\xEF\xBF\xBD", true}));

    // Each neighbour tests one rule: "B" (0x42) sorts before "a" (0x61), "a" before its extension
    // "a-", and "a-" (0x2D) before "ab" (0x62). The name starting with C3 would come first if
    // bytes compared as signed. The two "b" entries have equal names and must keep their input
    // order, file before directory.
    std::vector<ListingEntry> entries = {
        {"b", false}, {"\xC3\xA9", false}, {"ab", true}, {"a", false}, {"B", false}, {"b", true}, {"a-", false},
    };
    sort_listing_entries(entries);
    const std::vector<ListingEntry> expected = {
        {"B", false}, {"a", false}, {"a-", false}, {"ab", true}, {"b", false}, {"b", true}, {"\xC3\xA9", false},
    };
    // Entry equality includes is_dir, which is what tells the two "b" entries apart and makes the
    // stability visible.
    EXPECT_EQ(entries, expected);
}

TEST(ListingPage, EmptyDirectoryAndBounds) {
    auto page = render_listing_page({}, 155);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page.value(), kHead + kTail);
    EXPECT_EQ(page.value().size(), 155u);

    // 154 is one byte short of the empty page. The tiny bounds would slip through if the check
    // subtracted the fixed sizes from max_bytes, since the unsigned result would wrap around.
    for (std::size_t bound : {154u, 1u, 0u}) {
        auto refused = render_listing_page({}, bound);
        ASSERT_FALSE(refused.ok()) << bound;
        EXPECT_EQ(display(refused.error()), "directory listing exceeds configured bound");
    }
    EXPECT_EQ(display(ListingError::Failed), "directory listing failed");

    // One file item "a" is 25 + 1 + 1 bytes: the page is 182 bytes.
    const std::vector<ListingEntry> one = {{"a", false}};
    // 133 + 27 + 22 = 182. A bound of 181 passes the check made before the loop and is refused by
    // the one after the item.
    EXPECT_EQ(render_listing_page(one, 182).value().size(), 182u);
    EXPECT_EQ(render_listing_page(one, 181).error(), ListingError::ExceedsBound);
    // A directory item adds two "/": 27 + 1 + 1 bytes.
    const std::vector<ListingEntry> dir = {{"d", true}};
    // 133 + 29 + 22 = 184.
    EXPECT_EQ(render_listing_page(dir, 184).value().size(), 184u);
    EXPECT_EQ(render_listing_page(dir, 183).error(), ListingError::ExceedsBound);
}

TEST(ListingPage, ItemsLinksAndTexts) {
    // Deliberately unsorted: the page must list the items in exactly this order. Several names
    // need different treatment in link and text, such as C2 85, which is "%C2%85" in the link but
    // "&#x85;" in the text. The last name is repaired before rendering, so its link carries the
    // encoded U+FFFD and not the raw FF.
    const std::vector<ListingEntry> entries = {
        {"a.txt", false},
        {"b", true},
        {"a b&c.txt", false},
        {"\xC3\xA9", false},
        {"<x>\"'", true},
        {"q?#%~_.-Z9", false},
        {"\xC2\x85", false},
        ListingEntry::from_raw_name("n\xFF", false),
    };
    auto page = render_listing_page(entries, 10485760);
    ASSERT_TRUE(page.ok());
    const std::string expected = kHead +
                                 "<li><a href=\"a.txt\">a.txt</a></li>\n"
                                 "<li><a href=\"b/\">b/</a></li>\n"
                                 "<li><a href=\"a%20b%26c.txt\">a b&amp;c.txt</a></li>\n"
                                 "<li><a href=\"%C3%A9\">\xC3\xA9</a></li>\n"
                                 "<li><a href=\"%3Cx%3E%22%27/\">&lt;x&gt;&quot;&#x27;/</a></li>\n"
                                 "<li><a href=\"q%3F%23%25~_.-Z9\">q?#%~_.-Z9</a></li>\n"
                                 "<li><a href=\"%C2%85\">&#x85;</a></li>\n"
                                 "<li><a href=\"n%EF%BF%BD\">n\xEF\xBF\xBD</a></li>\n" +
                                 kTail;
    EXPECT_EQ(page.value(), expected);
    // The bound counts the whole page, tail included.
    EXPECT_TRUE(render_listing_page(entries, expected.size()).ok());
    EXPECT_FALSE(render_listing_page(entries, expected.size() - 1).ok());
}

TEST(ListingPlan, GetAndHead) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Vectors compare in order, so the tests fix the sequence of the headers as well as their
    // values. A GET plan must not carry content-length.
    const Headers get_headers = {
        {"content-type", "text/html; charset=utf-8"},
        {"x-content-type-options", "nosniff"},
        {"content-security-policy", "default-src 'none'; base-uri 'none'; form-action 'none'"},
        {"referrer-policy", "no-referrer"},
    };
    auto get = listing_plan({}, 155, false);
    ASSERT_TRUE(get.ok());
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->headers, get_headers);
    EXPECT_EQ(get->body, PlanBody(PlanBody::Bytes{kHead + kTail}));

    Headers head_headers = get_headers;
    // Lands directly after content-type, where listing_plan puts it for HEAD. The value is the
    // size of the empty page, 133 + 22.
    head_headers.insert(head_headers.begin() + 1, {"content-length", "155"});
    auto head = listing_plan({}, 155, true);
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers, head_headers);
    // The body is empty although content-length announces 155 bytes.
    EXPECT_TRUE(head->body.is<PlanBody::Empty>());

    // HEAD is refused at the same bound as GET, because the page is rendered for both.
    EXPECT_EQ(listing_plan({}, 154, true).error(), ListingError::ExceedsBound);
}

TEST(ListingPlan, ReadsTheDirectory) {
    // Taken before anything is opened, to be compared once the directory objects are gone.
    const std::size_t fds_before = testing_fds::open_descriptors();
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/tarnwick-listing-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir_path(tmpl);
    std::filesystem::create_directory(dir_path / "b");
    // Each descriptor is closed at once, leaving just the empty file and nothing to disturb the
    // count. ".hidden" must be missing from the page under the policy used below.
    for (const char* name : {"a.txt", ".hidden"}) ::close(::open((dir_path / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    {
        // The enclosing block ends the life of both ResolvedDirectory objects, and so of the
        // descriptor, before the final count.
        ResolvedDirectory dir{dir_path.string(), {}, UniqueFd(::open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
        ASSERT_TRUE(dir.fd.valid());
        StaticPolicy policy;
        policy.directory_listing = true;
        auto plan = listing_response(dir, policy, 100, 1000, false);
        ASSERT_TRUE(plan.ok());
        // listing_response does not sort, so the expected order, "a.txt" before "b", depends on
        // what list() returns.
        const std::string page = kHead +
                                 "<li><a href=\"a.txt\">a.txt</a></li>\n"
                                 "<li><a href=\"b/\">b/</a></li>\n" +
                                 kTail;
        EXPECT_EQ(plan->body, PlanBody(PlanBody::Bytes{page}));
        // Lists the same descriptor a second time. If the first read left it at the end of the
        // directory, the page would come out empty and fit the bound, and there would be no error
        // to find. The full page has 155 + 35 + 29 = 219 bytes, so the bound is 218.
        EXPECT_EQ(listing_response(dir, policy, 100, page.size() - 1, false).error(), ListingError::ExceedsBound);

        // The path still names an existing directory; what is absent is an open descriptor, and
        // that alone must lead to Failed.
        ResolvedDirectory unreadable{dir_path.string(), {}, UniqueFd()};
        auto failed = listing_response(unreadable, policy, 100, 1000, false);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(display(failed.error()), "directory listing failed");
    }
    std::filesystem::remove_all(dir_path);
    EXPECT_EQ(testing_fds::open_descriptors(), fds_before);
}

}  // namespace
}  // namespace tarnwick::staticfiles
