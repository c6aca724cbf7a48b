#include "staticfiles/file_fields_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::staticfiles {
namespace {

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

    FileFieldsKey others[] = {key, key, key, key, key};
    others[0].responder = FileFieldsCache::next_owner();
    others[1].content_type = "text/plain2";
    others[2].size += 1;
    others[3].mtime_sec += 1;
    others[4].mtime_nsec += 1;
    for (const FileFieldsKey& other : others) {
        EXPECT_EQ(FileFieldsCache::find(other).fields(), nullptr);
        // The kept key may have lost its entry to the other one: seen anew, it is kept again.
        auto again = FileFieldsCache::find(key);
        if (!again.fields()) {
            EXPECT_FALSE(again.wants_fields());
            ASSERT_TRUE(FileFieldsCache::find(key).wants_fields());
            FileFieldsCache::find(key).keep(made);
        }
    }
}

}  // namespace
}  // namespace tarnwick::staticfiles
