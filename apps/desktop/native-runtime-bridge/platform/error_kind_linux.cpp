/*
 * Translates errno values into ErrorKind through one switch, and supplies EACCES as a ready-made
 * denial, which the same switch maps to PermissionDenied. The mapping loses detail, because some
 * codes share a kind, so the OsError has to be kept wherever the exact code matters.
 */
#include "platform/error_kind.hpp"

#include <cerrno>

namespace vorn::platform {

ErrorKind os_error_kind(OsError error) {
  switch (error.code) {
    case ENOENT: return ErrorKind::NotFound;
    // EACCES and EPERM share a kind, so callers deciding by kind cannot tell them apart.
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case EHOSTUNREACH: return ErrorKind::HostUnreachable;
    case ENETUNREACH: return ErrorKind::NetworkUnreachable;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ENOTCONN: return ErrorKind::NotConnected;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case ENETDOWN: return ErrorKind::NetworkDown;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EEXIST: return ErrorKind::AlreadyExists;
    // A separate EWOULDBLOCK case would be a duplicate label and fail to compile.
    case EAGAIN: return ErrorKind::WouldBlock;  // EWOULDBLOCK is the same code on Linux
    case ENOTDIR: return ErrorKind::NotADirectory;
    case EISDIR: return ErrorKind::IsADirectory;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case ELOOP: return ErrorKind::FilesystemLoop;
    case ESTALE: return ErrorKind::StaleNetworkFileHandle;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case ENOSPC: return ErrorKind::StorageFull;
    case ESPIPE: return ErrorKind::NotSeekable;
    case EDQUOT: return ErrorKind::QuotaExceeded;
    case EFBIG: return ErrorKind::FileTooLarge;
    case EBUSY: return ErrorKind::ResourceBusy;
    case ETXTBSY: return ErrorKind::ExecutableFileBusy;
    case EDEADLK: return ErrorKind::Deadlock;
    case EXDEV: return ErrorKind::CrossesDevices;
    case EMLINK: return ErrorKind::TooManyLinks;
    case ENAMETOOLONG: return ErrorKind::InvalidFilename;
    case E2BIG: return ErrorKind::ArgumentListTooLong;
    case EINTR: return ErrorKind::Interrupted;
    case ENOSYS:
    // ENOTSUP has the same value as EOPNOTSUPP on Linux, so it arrives here too.
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case EINPROGRESS: return ErrorKind::InProgress;
    // Code 0 also ends here. InvalidData, WriteZero, UnexpectedEof and Other have no case above,
    // so this function never returns them.
    default: return ErrorKind::Uncategorized;
  }
}

OsError access_denied_error() { return OsError{EACCES}; }

}  // namespace vorn::platform
