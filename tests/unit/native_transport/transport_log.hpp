#pragma once

#include <string>

// The prefix of the transport's warnings in the captured log.
inline const std::string kWarn = "WARN  vorn_desktop_lib::native_transport: ";
