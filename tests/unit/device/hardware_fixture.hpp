#pragma once

#include <string>

// The hardware hash of the tests' fixture machine: its machine id, disk serial and CPU.
inline const std::string kHwHash = "4635dc6f45246fe97fdaef40ad884bf92bba1dc3db92794e162afa7219c6912f";
