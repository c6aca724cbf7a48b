#include "staticfiles/mime.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/ascii.hpp"

namespace tarnwick::staticfiles::mime {

namespace {

constexpr std::array<MimeEntry, 55> kTable = {{
    {"aac", "audio/aac"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eot", "application/vnd.ms-fontobject"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"ini", "text/plain; charset=utf-8"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"m4a", "audio/mp4"},
    {"manifest", "text/cache-manifest"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "application/javascript; charset=utf-8"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"ogg", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "text/plain; charset=utf-8"},
    {"tsv", "text/tab-separated-values; charset=utf-8"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml; charset=utf-8"},
    {"xz", "application/x-xz"},
    {"yaml", "text/yaml; charset=utf-8"},
    {"yml", "text/yaml; charset=utf-8"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
}};

constexpr bool table_is_sorted() {
    for (std::size_t i = 1; i < kTable.size(); ++i)
        if (!(kTable[i - 1].extension < kTable[i].extension)) return false;
    return true;
}
static_assert(table_is_sorted(), "the lookup is a binary search");

constexpr std::size_t kLongestExtension = 8;  // "manifest"

// An extension of up to eight bytes as one number that orders as the text
// does (first byte highest, zeros past the end), so that the lookup, run for
// every file response, compares numbers instead of texts.
constexpr std::uint64_t key_of(std::string_view ext) noexcept {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < ext.size(); ++i) key = (key << 8) | static_cast<unsigned char>(ext[i]);
    // Zeros past the end: the first byte lands highest.
    if (ext.empty() || ext.size() >= kLongestExtension) return key;
    return key << (8 * (kLongestExtension - ext.size()));
}

constexpr std::array<std::uint64_t, kTable.size()> kKeys = [] {
    std::array<std::uint64_t, kTable.size()> keys{};
    for (std::size_t i = 0; i < kTable.size(); ++i) keys[i] = key_of(kTable[i].extension);
    return keys;
}();

constexpr bool keys_fit_and_are_sorted() {
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        if (kTable[i].extension.empty() || kTable[i].extension.size() > kLongestExtension) return false;
        if (i > 0 && !(kKeys[i - 1] < kKeys[i])) return false;
    }
    return true;
}
static_assert(keys_fit_and_are_sorted(), "every extension fits its key, in the table's order");

// Finds the file name of a path: its last "/"-separated piece, skipping
// empty and "." pieces (so "a/./" names "a"); a last piece ".." means no
// file name. Texts are fed from the end of the path towards its start.
struct FileNameFinder {
    std::string_view name;
    bool done = false;

    void feed_back(std::string_view text) noexcept {
        while (!done) {
            const std::size_t slash = text.rfind('/');
            const std::string_view piece = slash == std::string_view::npos ? text : text.substr(slash + 1);
            if (!piece.empty() && piece != ".") {
                if (piece != "..") name = piece;
                done = true;
                return;
            }
            if (slash == std::string_view::npos) return;
            text = text.substr(0, slash);
        }
    }
};

}  // namespace

MimeTable table() noexcept { return kTable; }

std::optional<std::string_view> lookup(std::string_view ext) noexcept {
    if (ext.size() > kLongestExtension) return std::nullopt;
    const std::uint64_t key = key_of(ext);
    const auto it = std::lower_bound(kKeys.begin(), kKeys.end(), key);
    if (it == kKeys.end() || *it != key) return std::nullopt;
    // Equal keys, unequal texts only for an extension with a zero byte.
    const MimeEntry& entry = kTable[static_cast<std::size_t>(it - kKeys.begin())];
    if (entry.extension != ext) return std::nullopt;
    return entry.content_type;
}

std::string_view content_type_for_file_name(std::string_view name) noexcept {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return kDefaultContentType;
    const std::string_view ext = name.substr(dot + 1);
    if (auto t = lookup(ext)) return *t;
    // Retried with ASCII upper-case letters lowered, when it has any.
    if (ext.size() > kLongestExtension || !std::any_of(ext.begin(), ext.end(), [](char c) {
            return c >= 'A' && c <= 'Z';
        }))
        return kDefaultContentType;
    std::array<char, kLongestExtension> lowered{};
    for (std::size_t i = 0; i < ext.size(); ++i) lowered[i] = static_cast<char>(ascii::to_lower(ascii::byte(ext[i])));
    return lookup(std::string_view(lowered.data(), ext.size())).value_or(kDefaultContentType);
}

std::string_view content_type_for_path(std::string_view path) noexcept {
    FileNameFinder finder;
    finder.feed_back(path);
    return content_type_for_file_name(finder.name);
}

std::string_view content_type_for_components(std::span<const std::string> components) noexcept {
    // The joined path's pieces are the components' pieces in order, so the
    // components are walked from the end without building the joined text.
    FileNameFinder finder;
    for (auto it = components.rbegin(); it != components.rend() && !finder.done; ++it) finder.feed_back(*it);
    return content_type_for_file_name(finder.name);
}

}  // namespace tarnwick::staticfiles::mime
