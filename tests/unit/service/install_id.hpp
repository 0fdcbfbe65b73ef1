#pragma once

// The install id the service tests register and name their units by.
inline constexpr const char* kId = "0b5e6d1c-3f2a-4c8e-9d7b-1a2b3c4d5e6f";
