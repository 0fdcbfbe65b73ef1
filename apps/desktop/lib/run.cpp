#include "lib/run.hpp"

namespace vorn::desktop {

int run(int /*argc*/, char** /*argv*/) { return 0; }

}  // namespace vorn::desktop
