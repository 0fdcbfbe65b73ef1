#pragma once

// Replacing and removing the home's private record files. A record is never
// written in place: the new bytes go into a private temporary of a unique name in
// the same folder, which is flushed, checked again and renamed over the record, so
// a reader (or the disk after a crash) sees the old record or the new one whole.
// A failed write leaves the old record as it was and removes its temporary.

#include <cstdint>
#include <string_view>

#include "protection/held_folder.hpp"
#include "protection/record_files.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::home {

using protection::HeldFolder;
using protection::RecordKind;
using runtime::IoResult;

// Replaces the record of `kind` in `folder` with `bytes` (at most the kind's limit,
// else the generic refusal before anything is touched). The current record, when
// there is one, must be private before the write and again just before the rename.
[[nodiscard]] IoResult<void> write_record_file(const HeldFolder& folder, RecordKind kind, std::string_view bytes);

// Removes the folder's runtime-instance.json when, and only when, it names
// `generation`: true when it removed the file, false when it left it or found none.
[[nodiscard]] IoResult<bool> remove_record_file(const HeldFolder& folder, std::string_view generation);

// Replaces the home's vornd.token (at most 16384 bytes). The current token must be
// owner-only; the new one is private.
[[nodiscard]] IoResult<void> write_token_record(std::string_view home, std::string_view bytes);

// The steps of a write that a test build can make fail.
enum class RecordWriteFault : std::uint8_t { None, Write, Flush, Identity, Rename };

#ifdef VORN_TEST_HOOKS
// Makes every following write fail at `fault` (None: no fault).
void set_record_write_fault(RecordWriteFault fault);
#endif

}  // namespace vorn::home
