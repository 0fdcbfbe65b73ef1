#pragma once

namespace vorn::desktop {

// Starts the desktop program on the calling (main) thread and returns its exit code.
int run(int argc, char** argv);

}  // namespace vorn::desktop
