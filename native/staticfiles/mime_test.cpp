// Content types by file-name extension.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "staticfiles/mime.hpp"

namespace tarnwick::staticfiles {
namespace {

// Each extension in the table is looked up again through lookup, so an entry that the hashed slots
// failed to reach would show here as a miss.
TEST(Mime, TableHoldsTheFiftyFiveEntries) {
    const mime::MimeTable t = mime::table();
    ASSERT_EQ(t.size(), 55u);
    std::set<std::string_view> seen;
    for (const mime::MimeEntry& e : t) {
        // insert reports false in second when the extension was already seen, so a duplicate fails
        // here under its own name.
        EXPECT_TRUE(seen.insert(e.extension).second) << e.extension;
        auto found = mime::lookup(e.extension);
        // An assertion that ends the test, because the next line dereferences the optional, which
        // must not be empty.
        ASSERT_TRUE(found.has_value()) << e.extension;
        EXPECT_EQ(*found, e.content_type);
    }
    // The loop above compares the table only with itself and would accept a wrong type text. These
    // literals pin some of the texts independently.
    const std::pair<std::string_view, std::string_view> spot_checks[] = {
        {"avif", "image/avif"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"json", "application/json; charset=utf-8"},
        {"manifest", "text/cache-manifest"},
        {"tsv", "text/tab-separated-values; charset=utf-8"},
        {"toml", "text/plain; charset=utf-8"},
        {"ico", "image/x-icon"},
        {"mjs", "application/javascript; charset=utf-8"},
        {"yml", "text/yaml; charset=utf-8"},
        {"zst", "application/zstd"},
        {"bz2", "application/x-bzip2"},
        {"eot", "application/vnd.ms-fontobject"},
        {"m4a", "audio/mp4"},
        {"svg", "image/svg+xml"},
    };
    // The stand-by text "none" turns a missing entry into a readable mismatch instead of a read of
    // an empty optional.
    for (auto [ext, type] : spot_checks) EXPECT_EQ(mime::lookup(ext).value_or("none"), type) << ext;
    // Exact, case-sensitive lookup; no entry beyond the table.
    // A zero byte after an extension is no padding: "png\0" is not "png".
    for (std::string_view miss : {std::string_view("HTML"), std::string_view("Png"), std::string_view(""),
                                  std::string_view("exe"), std::string_view("htmlx"), std::string_view("ht"),
                                  std::string_view(".html"), std::string_view("manifests"),
                                  std::string_view("png\0", 4), std::string_view("js\0\0", 4)})
        EXPECT_FALSE(mime::lookup(miss).has_value()) << miss;
}

// The cases cover both stages: choosing the file name, then its extension. "a.png/" and "a.png/."
// end in pieces that are skipped, so the name is "a.png", while "a.css/.." stops at ".." with no
// name. In "..x.js" the last dot is at index 3, giving "js"; in ".bashrc" it is at index 0, which
// counts as no extension. "a.MANIFESTS" has nine letters after the dot and is turned away by the
// length limit before any lookup.
TEST(Mime, ContentTypeForPath) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"INDEX.HTML", "text/html; charset=utf-8"},
        {"Index.Html", "text/html; charset=utf-8"},
        {"/docs/a/report.PDF", "application/pdf"},
        {"archive.tar.gz", "application/gzip"},
        {"archive.TAR", "application/x-tar"},
        {".hidden.css", "text/css; charset=utf-8"},
        {"..x.js", "application/javascript; charset=utf-8"},
        {"a.png/", "image/png"},
        {"a.png/.", "image/png"},
        {"./a.png", "image/png"},
        {".bashrc", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"notes.", "application/octet-stream"},
        {"a.css/..", "application/octet-stream"},
        {"..", "application/octet-stream"},
        {".", "application/octet-stream"},
        {"/", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"dir.html/file", "application/octet-stream"},
        {"a.unknown", "application/octet-stream"},
        {"a.MANIFESTS", "application/octet-stream"},
        // Only ASCII letters fold: a mixed extension is retried with those
        // lowered and matches nothing; no upper-case letter means one lookup.
        {"a.HT\xC3\x89ML", "application/octet-stream"},
        {"a.\xC3\xA9", "application/octet-stream"},
    };
    for (auto [path, type] : cases) EXPECT_EQ(mime::content_type_for_path(path), type) << path;
}

// Components are read from the last one backwards. The empty one in {"a.css", ""} yields no piece,
// so the walk goes on to "a.css"; "b" and ".." each end the walk, so the "a.css" before them is
// not used. An empty list leaves the name empty and gives the default type.
TEST(Mime, ContentTypeForComponents) {
    const std::pair<std::vector<std::string>, std::string_view> cases[] = {
        {{"a", "b", "Photo.JPG"}, "image/jpeg"},
        {{"style.css"}, "text/css; charset=utf-8"},
        {{"a.css", "b"}, "application/octet-stream"},
        {{"a.css", ".."}, "application/octet-stream"},
        {{"a.css", ""}, "text/css; charset=utf-8"},
        {{}, "application/octet-stream"},
    };
    // The vector has no stream operator of its own, so PrintToString makes the text for the
    // failure message.
    for (const auto& [components, type] : cases)
        EXPECT_EQ(mime::content_type_for_components(components), type) << testing::PrintToString(components);
}

}  // namespace
}  // namespace tarnwick::staticfiles
