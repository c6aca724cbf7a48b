#include "staticfiles/file_fields_cache.hpp"

#include "base/thread_owned.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <utility>

namespace tarnwick::staticfiles {

struct FileFieldsCache::Slot::Entry {
    FileFieldsKey key;
    // Empty until the key is seen again (no answer has fewer than two fields).
    http::HeaderBlock fields;
};

namespace {

// Entries per thread: a site's busiest files, not its whole tree. Keeping
// them took a 1 KiB GET from 14.4k to 13.2k instructions (callgrind, wrk -c8);
// the count itself was not measured.
constexpr std::size_t kEntries = 16;
// The entry is picked by the hash's top four bits.
static_assert(kEntries <= 16, "entry_index() reaches 16 entries at most");

std::size_t entry_index(const FileFieldsKey& key) noexcept {
    std::uint64_t h = key.responder * 0x9E3779B97F4A7C15ULL;
    h ^= static_cast<std::uint64_t>(key.size) + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(key.mtime_sec) + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(key.mtime_nsec) + (h << 6) + (h >> 2);
    h ^= reinterpret_cast<std::uintptr_t>(key.content_type) + (h << 6) + (h >> 2);
    h *= 0xFF51AFD7ED558CCDULL;
    return static_cast<std::size_t>(h >> 60) % kEntries;
}

}  // namespace

FileFieldsCache::Slot FileFieldsCache::find(const FileFieldsKey& key) {
    auto* entries = ThreadOwned<std::array<Slot::Entry, kEntries>>::get();
    if (entries == nullptr) throw std::bad_alloc();
    Slot::Entry& entry = (*entries)[entry_index(key)];
    if (entry.key == key) return Slot(entry, true);
    entry.key = key;
    entry.fields = http::HeaderBlock();
    return Slot(entry, false);
}

const http::HeaderBlock* FileFieldsCache::Slot::fields() const noexcept {
    return entry_->fields.empty() ? nullptr : &entry_->fields;
}

bool FileFieldsCache::Slot::wants_fields() const noexcept { return seen_before_ && entry_->fields.empty(); }

void FileFieldsCache::Slot::keep(const http::HeaderBlock& fields) {
    std::size_t total = 0;
    for (const http::HeaderField& field : fields) total += field.value.size();
    const SharedBytes values = SharedBytes::written(total, [&](char* room) {
        for (const http::HeaderField& field : fields) {
            const std::string_view value = field.value.view();
            room = std::copy(value.begin(), value.end(), room);
        }
        return total;
    });
    http::HeaderBlock::Fields kept;
    kept.reserve(fields.size());
    std::size_t at = 0;
    for (const http::HeaderField& field : fields) {
        kept.push_back(http::HeaderField{field.name, values.slice(at, field.value.size())});
        at += field.value.size();
    }
    entry_->fields = http::HeaderBlock(std::move(kept));
}

std::uint64_t FileFieldsCache::next_owner() noexcept {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace tarnwick::staticfiles
