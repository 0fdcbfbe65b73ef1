/*
 * Answers each of these changes with a plain Unsupported error and leaves the handle unused; being
 * neither EACCES nor InvalidData, that error falls through to the last case of repair_error.
 */
#include "home/repair_executor.hpp"

namespace vorn::home {

namespace {

runtime::IoError unsupported() { return runtime::IoError(runtime::ErrorKind::Unsupported); }

}  // namespace

runtime::IoResult<void> set_owner_to_user(const protection::ObjectHandle&) { return std::unexpected(unsupported()); }

runtime::IoResult<void> replace_dacl_keeping(const protection::ObjectHandle&,
                                             std::span<const protection::AccessEntrySummary>) {
  return std::unexpected(unsupported());
}

runtime::IoResult<void> remove_other_logon_entries(const protection::ObjectHandle&, std::size_t) {
  return std::unexpected(unsupported());
}

}  // namespace vorn::home
