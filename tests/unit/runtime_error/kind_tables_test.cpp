/*
 * Pins down how system error numbers become the shared ErrorKind values. There is one table for
 * errno values and another for Windows codes, and they must stay apart because the same number
 * means different things in each. Codes that neither table knows end as Uncategorized. The last
 * test ties the kinds to their printed names and to the count of kinds.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/error_kind.hpp"
#include "runtime_error/windows_codes.hpp"

namespace vorn::runtime {
namespace {

using K = platform::ErrorKind;

// The cases use Linux errno names. EAGAIN and EWOULDBLOCK are the same number there, so the
// mapping must give them one kind.
TEST(ErrorKinds, errno_table_gives_each_code_its_kind) {
  const std::pair<int, K> cases[] = {
      {ENOENT, K::NotFound}, {EACCES, K::PermissionDenied}, {EPERM, K::PermissionDenied},
      {ECONNREFUSED, K::ConnectionRefused}, {ECONNRESET, K::ConnectionReset}, {EHOSTUNREACH, K::HostUnreachable},
      {ENETUNREACH, K::NetworkUnreachable}, {ECONNABORTED, K::ConnectionAborted}, {ENOTCONN, K::NotConnected},
      {EADDRINUSE, K::AddrInUse}, {EADDRNOTAVAIL, K::AddrNotAvailable}, {ENETDOWN, K::NetworkDown},
      {EPIPE, K::BrokenPipe}, {EEXIST, K::AlreadyExists}, {EAGAIN, K::WouldBlock}, {EWOULDBLOCK, K::WouldBlock},
      {ENOTDIR, K::NotADirectory}, {EISDIR, K::IsADirectory}, {ENOTEMPTY, K::DirectoryNotEmpty},
      {EROFS, K::ReadOnlyFilesystem}, {ELOOP, K::FilesystemLoop}, {ESTALE, K::StaleNetworkFileHandle},
      {EINVAL, K::InvalidInput}, {ETIMEDOUT, K::TimedOut}, {ENOSPC, K::StorageFull}, {ESPIPE, K::NotSeekable},
      {EDQUOT, K::QuotaExceeded}, {EFBIG, K::FileTooLarge}, {EBUSY, K::ResourceBusy},
      {ETXTBSY, K::ExecutableFileBusy}, {EDEADLK, K::Deadlock}, {EXDEV, K::CrossesDevices},
      {EMLINK, K::TooManyLinks}, {ENAMETOOLONG, K::InvalidFilename}, {E2BIG, K::ArgumentListTooLong},
      {EINTR, K::Interrupted}, {ENOSYS, K::Unsupported}, {EOPNOTSUPP, K::Unsupported}, {ENOMEM, K::OutOfMemory},
      {EINPROGRESS, K::InProgress},
      // Everything else, the Windows time-out code 121 (EREMOTEIO here) included.
      {EREMOTEIO, K::Uncategorized}, {ENXIO, K::Uncategorized}, {0, K::Uncategorized}, {-1, K::Uncategorized},
  };
  for (const auto& [code, kind] : cases) {
    EXPECT_EQ(platform::os_error_kind({code}), kind) << code;
  }
  // Of the two codes that mean PermissionDenied in the table, EACCES and EPERM, the ready-made
  // error uses EACCES.
  EXPECT_EQ(platform::access_denied_error().code, EACCES);
}

// Small numbers are Win32 codes and those from 10013 to 10069 are mostly Winsock codes. 17 is
// CrossesDevices here but EEXIST, so AlreadyExists, as a Linux errno; 32 is Uncategorized here but
// EPIPE there. An HRESULT is not unwrapped: -2147024891 is 0x80070005, which contains code 5, yet
// it stays Uncategorized instead of becoming PermissionDenied.
TEST(ErrorKinds, windows_table_gives_each_code_its_kind) {
  const std::pair<std::vector<std::int32_t>, K> cases[] = {
      {{2, 3, 15, 53, 67}, K::NotFound},
      {{5, 10013}, K::PermissionDenied},
      {{10061}, K::ConnectionRefused},
      {{10054}, K::ConnectionReset},
      {{1232, 10065}, K::HostUnreachable},
      {{1231, 10051}, K::NetworkUnreachable},
      {{10053}, K::ConnectionAborted},
      {{10057}, K::NotConnected},
      {{10048}, K::AddrInUse},
      {{10049}, K::AddrNotAvailable},
      {{10050}, K::NetworkDown},
      {{109, 232}, K::BrokenPipe},
      {{80, 183}, K::AlreadyExists},
      {{10035}, K::WouldBlock},
      {{267}, K::NotADirectory},
      {{336}, K::IsADirectory},
      {{145}, K::DirectoryNotEmpty},
      {{19}, K::ReadOnlyFilesystem},
      {{1921}, K::FilesystemLoop},
      {{87, 10022}, K::InvalidInput},
      {{121, 258, 594, 995, 1053, 1121, 1460, 5910, 7012, 7040, 8014, 8226, 9705, 10060, 13805, 15402, 15403},
       K::TimedOut},
      {{39, 112}, K::StorageFull},
      {{132}, K::NotSeekable},
      {{1295, 10069}, K::QuotaExceeded},
      {{223}, K::FileTooLarge},
      {{170}, K::ResourceBusy},
      {{1131}, K::Deadlock},
      {{17}, K::CrossesDevices},
      {{1142}, K::TooManyLinks},
      {{123, 161, 206}, K::InvalidFilename},
      {{120}, K::Unsupported},
      {{8, 14}, K::OutOfMemory},
      {{0, 1, 4, 32, 33, 122, -2147024891}, K::Uncategorized},
  };
  for (const auto& [codes, kind] : cases) {
    // The code is printed on failure because several codes share one row.
    for (const auto code : codes) EXPECT_EQ(windows_error_kind(code), kind) << code;
  }
}

TEST(ErrorKinds, names_are_the_enumerators_in_order) {
  EXPECT_EQ(platform::error_kind_name(K::NotFound), "NotFound");
  EXPECT_EQ(platform::error_kind_name(K::StaleNetworkFileHandle), "StaleNetworkFileHandle");
  EXPECT_EQ(platform::error_kind_name(K::UnexpectedEof), "UnexpectedEof");
  EXPECT_EQ(platform::error_kind_name(K::Uncategorized), "Uncategorized");
  // Uncategorized has to stay the last enumerator. A kind added after it, or a count that is not
  // raised with a new kind, breaks this equality.
  EXPECT_EQ(static_cast<std::size_t>(K::Uncategorized) + 1, platform::kErrorKindCount);
}

}  // namespace
}  // namespace vorn::runtime
