#pragma once

// This process: its start identity (the boot it runs in and its start time in
// clock ticks since that boot; a process id can be reused, the pair cannot), the
// proof that its executable image is one particular file, and the root below which
// a payload's folders get the strict inspection.

#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "records/instance.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::protection {

using runtime::IoResult;

// The "linux" start identity of the current process. A failed read gives its
// system error; an empty value the generic refusal.
[[nodiscard]] IoResult<records::ProcessStart> process_creation_time();

// The folder whose levels and everything below get the strict inspection: the
// grandparent when `folder`'s parent is named "runtime" (any ASCII case), else
// `folder` itself.
[[nodiscard]] std::string payload_trust_root(std::string_view folder);

// The file this process's image was loaded from and the start it was bound in.
struct ImageBinding {
  platform::FileKey image;
  records::ProcessStart start;
};

// A binding when this process's executable image is the file open as `file`
// (borrowed); else the generic refusal.
[[nodiscard]] IoResult<ImageBinding> bind_running_image(int file);

// The process and its image file are still the bound ones; else the generic
// refusal (or the start identity's read error).
[[nodiscard]] IoResult<void> recheck_running_image(const ImageBinding& binding);

}  // namespace vorn::protection
