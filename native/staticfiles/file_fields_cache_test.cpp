#include "staticfiles/file_fields_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::staticfiles {
namespace {

// Texts of static storage, each its own content type.
constexpr char kOtherTypes[256] = {};

std::vector<std::string> lines(const http::HeaderBlock& block) {
    std::vector<std::string> out;
    for (const auto& f : block) out.push_back(std::string(std::string_view(f.name)) + ": " + f.value.to_string());
    return out;
}

// A key is kept from its second sighting on, and what is kept is a copy
// that does not change with the block it was copied from; a key that
// differs in any part is another key.
TEST(FileFieldsCache, KeepsAKeySeenAgainAndCopiesItsValues) {
    const std::uint64_t owner = FileFieldsCache::next_owner();
    EXPECT_NE(owner, 0u);
    EXPECT_NE(FileFieldsCache::next_owner(), owner);
    static constexpr std::string_view kType = "text/plain";
    struct stat status {};
    status.st_size = 12;
    status.st_mtim = {1700000000, 42};
    const FileFieldsKey key = FileFieldsKey::of(owner, kType, status);

    auto first = FileFieldsCache::find(key);
    EXPECT_EQ(first.fields(), nullptr);
    EXPECT_FALSE(first.wants_fields());
    auto second = FileFieldsCache::find(key);
    EXPECT_EQ(second.fields(), nullptr);
    ASSERT_TRUE(second.wants_fields());

    std::string source = "abc";
    http::HeaderBlock made;
    made.push("x-a", SharedBytes::held(std::make_shared<std::string>(), source));
    made.push("content-length", SharedBytes::copy("12"));
    second.keep(made);
    source = "XYZ";
    const http::HeaderBlock* kept = FileFieldsCache::find(key).fields();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(lines(*kept), (std::vector<std::string>{"x-a: abc", "content-length: 12"}));
    EXPECT_FALSE(FileFieldsCache::find(key).wants_fields());

    // Keys that differ from the kept one in one part each: enough of them
    // that some share its entry, none of which may take its fields.
    using Change = void (*)(FileFieldsKey&, int);
    const Change changes[] = {
        [](FileFieldsKey& k, int i) { k.responder += 1000 + static_cast<std::uint64_t>(i); },
        [](FileFieldsKey& k, int i) { k.content_type = kOtherTypes + i; },
        [](FileFieldsKey& k, int i) { k.size += i; },
        [](FileFieldsKey& k, int i) { k.mtime_sec += i; },
        [](FileFieldsKey& k, int i) { k.mtime_nsec += i; },
    };
    for (const Change change : changes) {
        // The kept key, kept again where a key before took its entry.
        if (!FileFieldsCache::find(key).fields()) FileFieldsCache::find(key).keep(made);
        ASSERT_NE(FileFieldsCache::find(key).fields(), nullptr);
        for (int i = 1; i <= 200; ++i) {
            FileFieldsKey other = key;
            change(other, i);
            const auto slot = FileFieldsCache::find(other);
            EXPECT_EQ(slot.fields(), nullptr) << i;
            EXPECT_FALSE(slot.wants_fields()) << i;
        }
    }
}

}  // namespace
}  // namespace tarnwick::staticfiles
