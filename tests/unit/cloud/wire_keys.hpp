#pragma once

// Key texts of one 32-byte value in both base64 forms, with "+", "/" and "-", "_".
#include <string>

namespace vorn::desktop::cloud::test {

inline const std::string kKey44 = "yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc=";
inline const std::string kSecret43 = "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc";

}  // namespace vorn::desktop::cloud::test
