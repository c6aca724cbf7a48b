// The fields of whole-file answers, kept per thread for files that are
// asked for again. Without conditional or range headers a file's answer is
// always a 200 whose fields follow from the responder, the file's size,
// modification time and content type alone; a file served over and over
// would have the same dates and tags formatted and the same fields made
// for every request. A thread keeps the fields of a few such files and
// copies them into the next answer instead.
//
// A key is kept only once it is seen a second time, so a stream of
// different files costs a key's store per request, not a copy of each
// answer's fields. The kept values live in a block of their own: a kept
// entry never holds a response's buffers, and an answer made from it keeps
// its values after the entry is replaced.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/header_block.hpp"

namespace tarnwick::staticfiles {

// What a whole-file answer's fields follow from.
struct FileFieldsKey {
    std::uint64_t responder = 0;  // one number per responder, never reused (its configuration)
    const char* content_type = nullptr;  // the type's text, of the responder's or static storage
    std::size_t content_type_size = 0;
    off_t size = 0;
    time_t mtime_sec = 0;
    long mtime_nsec = 0;

    static FileFieldsKey of(std::uint64_t responder, std::string_view content_type, const struct stat& status) noexcept {
        return {responder, content_type.data(), content_type.size(), status.st_size, status.st_mtim.tv_sec,
                status.st_mtim.tv_nsec};
    }
    friend bool operator==(const FileFieldsKey&, const FileFieldsKey&) = default;
};

class FileFieldsCache {
public:
    // One entry of the calling thread's cache, found for a key.
    class Slot {
    public:
        // The kept fields of the key, or null.
        const http::HeaderBlock* fields() const noexcept;
        // Whether fields made for the key are worth keeping: the key was
        // seen before and nothing is kept for it yet.
        bool wants_fields() const noexcept;
        // Keeps a copy of the fields (their values copied into one block).
        void keep(const http::HeaderBlock& fields);

    private:
        friend class FileFieldsCache;
        struct Entry;
        Slot(Entry& entry, bool seen_before) noexcept : entry_(&entry), seen_before_(seen_before) {}
        Entry* entry_;
        bool seen_before_;
    };

    // The calling thread's entry for the key; a key not met before takes
    // the entry over (dropping what it held) and is noted as seen.
    static Slot find(const FileFieldsKey& key);

    // A number no other responder has (0 is never given).
    static std::uint64_t next_owner() noexcept;
};

}  // namespace tarnwick::staticfiles
