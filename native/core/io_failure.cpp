/*
 * Turns system error numbers and Boost error codes into IoFailure values, and gives kinds and
 * failures their text. A code of the system or generic category enters by its number, which the
 * errno switch sorts into a kind. A code of another category keeps just its message, under the
 * kind Other. The kind is settled when the value is built, and its name is later looked up by
 * position in a table.
 */
#include "core/io_failure.hpp"

#include <cerrno>

namespace tarnwick::core {

std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
    // The names stand in the order of the enumerators, because the enum value is the index:
    // AddrInUse is 8 and names[8] is "AddrInUse". A kind added or moved in the enum needs the same
    // change here and in IO_ERROR_KIND_COUNT; a missing entry would still compile and leave an
    // empty name at the end.
    static constexpr std::string_view names[IO_ERROR_KIND_COUNT] = {
        "NotFound",           "PermissionDenied",      "ConnectionRefused",    "ConnectionReset",
        "HostUnreachable",    "NetworkUnreachable",    "ConnectionAborted",    "NotConnected",
        "AddrInUse",          "AddrNotAvailable",      "NetworkDown",          "BrokenPipe",
        "AlreadyExists",      "WouldBlock",            "NotADirectory",        "IsADirectory",
        "DirectoryNotEmpty",  "ReadOnlyFilesystem",    "FilesystemLoop",       "StaleNetworkFileHandle",
        "InvalidInput",       "InvalidData",           "TimedOut",             "WriteZero",
        "StorageFull",        "NotSeekable",           "QuotaExceeded",        "FileTooLarge",
        "ResourceBusy",       "ExecutableFileBusy",    "Deadlock",             "CrossesDevices",
        "TooManyLinks",       "InvalidFilename",       "ArgumentListTooLong",  "Interrupted",
        "Unsupported",        "UnexpectedEof",         "OutOfMemory",          "InProgress",
        "TooManyOpenFiles",   "Other",                 "Uncategorized",
    };
    const auto i = static_cast<std::size_t>(kind);
    // A value cast from outside the enum, such as 50, gets the fallback name instead of reading
    // past the table.
    return i < IO_ERROR_KIND_COUNT ? names[i] : std::string_view("Uncategorized");
}

IoErrorKind io_error_kind_from_errno(int code) noexcept {
    using K = IoErrorKind;
    // InvalidData, WriteZero, UnexpectedEof and Other have no case here, so a failure gets one of
    // them only through custom().
    switch (code) {
        case EPERM: case EACCES: return K::PermissionDenied;
        case ENOENT: return K::NotFound;
        case EINTR: return K::Interrupted;
        case E2BIG: return K::ArgumentListTooLong;
        case EDEADLK: return K::Deadlock;
        case ENOMEM: return K::OutOfMemory;
        case EBUSY: return K::ResourceBusy;
        case EEXIST: return K::AlreadyExists;
        case EXDEV: return K::CrossesDevices;
        case ENOTDIR: return K::NotADirectory;
        case EISDIR: return K::IsADirectory;
        case EINVAL: return K::InvalidInput;
        case ENFILE: case EMFILE: return K::TooManyOpenFiles;
        case ETXTBSY: return K::ExecutableFileBusy;
        case EFBIG: return K::FileTooLarge;
        case ENOSPC: return K::StorageFull;
        case ESPIPE: return K::NotSeekable;
        case EROFS: return K::ReadOnlyFilesystem;
        case EMLINK: return K::TooManyLinks;
        case EPIPE: return K::BrokenPipe;
        case EAGAIN: return K::WouldBlock;  // EWOULDBLOCK is the same number here
        case EINPROGRESS: return K::InProgress;
        case EADDRINUSE: return K::AddrInUse;
        case EADDRNOTAVAIL: return K::AddrNotAvailable;
        case ENETDOWN: return K::NetworkDown;
        case ENETUNREACH: return K::NetworkUnreachable;
        case ECONNABORTED: return K::ConnectionAborted;
        case ECONNRESET: return K::ConnectionReset;
        case ENOTCONN: return K::NotConnected;
        case ETIMEDOUT: return K::TimedOut;
        case ECONNREFUSED: return K::ConnectionRefused;
        case ELOOP: return K::FilesystemLoop;
        case ENAMETOOLONG: return K::InvalidFilename;
        case EHOSTUNREACH: return K::HostUnreachable;
        case ENOTEMPTY: return K::DirectoryNotEmpty;
        case EDQUOT: return K::QuotaExceeded;
        case ESTALE: return K::StaleNetworkFileHandle;
        case ENOSYS: case EOPNOTSUPP: return K::Unsupported;
        // Zero lands here too, so a success code passed to os() yields Uncategorized.
        default: return K::Uncategorized;
    }
}

IoFailure IoFailure::from_error_code(const boost::system::error_code& ec) {
    const auto& cat = ec.category();
    // The number is looked up as an errno value, which holds only for these two categories. Asio's
    // end-of-file code has a category of its own and so becomes Other with its message, not
    // UnexpectedEof.
    if (cat == boost::system::system_category() || cat == boost::system::generic_category())
        return os(ec.value());
    return custom(IoErrorKind::Other, ec.message());
}

// The number decides, since os() leaves the message empty.
std::string IoFailure::display() const { return code_ ? os_error_text(*code_) : message_; }

}  // namespace tarnwick::core
