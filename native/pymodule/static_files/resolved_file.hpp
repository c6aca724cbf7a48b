// The Python ResolvedFile class: a regular file found under a secure root,
// with its status, its content type and its descriptor, taken at most once.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "pymodule/python.hpp"

namespace tarnwick::py {

// The open descriptor of a resolved file. Taking it leaves the slot empty for good.
class FileDescriptorSlot {
public:
    explicit FileDescriptorSlot(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
    UniqueFd take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(fd_);
    }

private:
    std::mutex mutex_;
    UniqueFd fd_;
};

struct ResolvedFileValue {
    std::vector<std::string> components;
    std::string_view content_type;  // text of the built-in table
    struct stat status {};
    std::unique_ptr<FileDescriptorSlot> slot;
};

// The ResolvedFile type object (borrowed, process lifetime), or null with a
// Python error set.
PyObject* resolved_file_type() noexcept;
// Is o a ResolvedFile?
bool is_resolved_file(PyObject* o) noexcept;
// A new ResolvedFile holding value.
PyObject* new_resolved_file(ResolvedFileValue value);
// The file status of a ResolvedFile (the caller checked the type).
const struct stat& resolved_file_status(PyObject* file) noexcept;

}  // namespace tarnwick::py
