#pragma once

// The two enumerations that several records share, `Lifecycle` and `RuntimeTarget`,
// live with the record layer that reads and writes them by name.

#include "json/enums.hpp"

namespace vorn::records {

using json::Lifecycle;
using json::lifecycle_as_str;
using json::lifecycle_from_name;
using json::runtime_target_as_str;
using json::runtime_target_from_name;
using json::RuntimeTarget;

}  // namespace vorn::records
