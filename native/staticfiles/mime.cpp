#include "staticfiles/mime.hpp"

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
static_assert(table_is_sorted(), "the table is in the order it is documented in");

constexpr std::size_t kLongestExtension = 8;  // "manifest"

// An extension of up to eight bytes as one number (first byte highest,
// zeros past the end), so that the lookup, run for every file response,
// hashes and compares numbers instead of texts. Its length is kept beside
// it: "png" and "png\0" have the same number. fold: with ASCII upper-case
// letters lowered.
constexpr std::uint64_t key_of(std::string_view ext, bool fold = false) noexcept {
    std::uint64_t key = 0;
    for (const char c : ext) key = (key << 8) | (fold ? ascii::to_lower(ascii::byte(c)) : ascii::byte(c));
    if (ext.empty() || ext.size() >= kLongestExtension) return key;
    return key << (8 * (kLongestExtension - ext.size()));
}

constexpr std::array<std::uint64_t, kTable.size()> kKeys = [] {
    std::array<std::uint64_t, kTable.size()> keys{};
    for (std::size_t i = 0; i < kTable.size(); ++i) keys[i] = key_of(kTable[i].extension);
    return keys;
}();

// Open addressing over 128 slots (the table is under half full), probed
// from the key's hash onwards; a slot of the table's own holds its index
// plus one, 0 is empty.
constexpr std::size_t kSlots = 128;
constexpr std::size_t slot_of(std::uint64_t key) noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 57);
}

constexpr std::array<std::uint8_t, kSlots> kSlotsTable = [] {
    std::array<std::uint8_t, kSlots> slots{};
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        std::size_t at = slot_of(kKeys[i]);
        while (slots[at] != 0) at = (at + 1) % kSlots;
        slots[at] = static_cast<std::uint8_t>(i + 1);
    }
    return slots;
}();

constexpr bool extensions_fit() {
    for (const MimeEntry& e : kTable)
        if (e.extension.empty() || e.extension.size() > kLongestExtension) return false;
    return true;
}
static_assert(extensions_fit(), "every extension fits its key");
static_assert(kTable.size() * 2 < kSlots, "probes stay short");

// The entry whose extension has that key and length, if any.
const MimeEntry* find(std::uint64_t key, std::size_t size) noexcept {
    for (std::size_t at = slot_of(key);; at = (at + 1) % kSlots) {
        const std::uint8_t slot = kSlotsTable[at];
        if (slot == 0) return nullptr;
        const MimeEntry& entry = kTable[slot - 1];
        if (kKeys[slot - 1] == key && entry.extension.size() == size) return &entry;
    }
}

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
    if (const MimeEntry* entry = find(key_of(ext), ext.size())) return entry->content_type;
    return std::nullopt;
}

std::string_view content_type_for_file_name(std::string_view name) noexcept {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return kDefaultContentType;
    const std::string_view ext = name.substr(dot + 1);
    if (ext.size() > kLongestExtension) return kDefaultContentType;
    // The table's extensions are lower case, so an extension with ASCII
    // upper-case letters matches only as those letters lowered: one lookup
    // of the lowered text serves both.
    const MimeEntry* entry = find(key_of(ext, true), ext.size());
    return entry ? entry->content_type : kDefaultContentType;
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
