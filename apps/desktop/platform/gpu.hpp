#pragma once

// Facts about the machine's graphics, for the webview's hardware-acceleration
// choice. Nothing here decides; the window module does.

#include <optional>
#include <string>

namespace vorn::platform {

// True when the machine offers a GPU render node (/dev/dri/renderD*), the device
// through which an unprivileged process draws with the GPU.
bool has_render_node();

// The GL renderer that a context made now would use ("llvmpipe (LLVM 15.0.6, 256
// bits)", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)"), or none when no context can
// be made. Costs a driver load: call it only when the answer matters.
std::optional<std::string> gl_renderer();

}  // namespace vorn::platform
