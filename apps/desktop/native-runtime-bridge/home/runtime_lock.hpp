#pragma once

// The runtime lock: the exclusive lock on the home's "local/runtime.lock" that keeps
// a second daemon or a concurrent set-up out of a home. It never waits: a lock held
// by anyone (this process included, through another open of the file) fails at
// once. The lock lasts until its descriptor is closed or its process ends.

#include "protection/held_folder.hpp"
#include "protection/paths.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::home {

using protection::HeldFolder;
using protection::ObjectHandle;
using runtime::IoResult;

struct RuntimeLock {
  ObjectHandle file;  // open for reading and writing
};

// runtime.lock in `folder` opened for reading and writing, created 0600 when
// missing (an existing file keeps its mode); it must be private.
[[nodiscard]] IoResult<ObjectHandle> open_runtime_lock_file(const HeldFolder& folder);

// The existing runtime.lock in `folder`, which must be private, opened for reading
// and writing.
[[nodiscard]] IoResult<ObjectHandle> check_runtime_lock_file(const HeldFolder& folder);

// Takes the exclusive lock of `file`; on failure the file is closed and the
// system's error returned (EWOULDBLOCK while another holds it).
[[nodiscard]] IoResult<RuntimeLock> lock_file_exclusive(ObjectHandle file);

}  // namespace vorn::home
