#include "window/acceleration.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/gpu.hpp"

// Mesa's driver, loaded and unloaded inside eglInitialize and eglTerminate, keeps a
// small allocation of its own. Once it is unloaded its frames have no module, so the
// leak checker walks the stack the slow way, up to libEGL, which the suppression names.
extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libEGL_mesa.so\n"; }

namespace vorn::desktop::window {
namespace {

TEST(Acceleration, is_chosen_from_the_machine_and_the_users_variable) {
  using fw::Acceleration;
  struct Case {
    AccelerationFacts facts;
    Acceleration policy;
    std::string message;
  };
  const std::string p = "webview hardware acceleration: ";
  const std::vector<Case> cases = {
      {{std::nullopt, false, std::nullopt}, Acceleration::never, p + "never (no GPU render node)"},
      {{std::nullopt, true, "llvmpipe (LLVM 15.0.6, 256 bits)"}, Acceleration::never,
       p + "never (software GL renderer llvmpipe (LLVM 15.0.6, 256 bits))"},
      {{std::nullopt, true, "Software Rasterizer"}, Acceleration::never,
       p + "never (software GL renderer Software Rasterizer)"},
      {{std::nullopt, true, "Google SwiftShader"}, Acceleration::never,
       p + "never (software GL renderer Google SwiftShader)"},
      {{std::nullopt, true, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)"}, Acceleration::library_default,
       p + "library default (GL renderer Mesa Intel(R) UHD Graphics 620 (KBL GT2))"},
      {{std::nullopt, true, std::nullopt}, Acceleration::library_default, p + "library default (GL renderer unknown)"},
      // The user's own choice holds either way round; the library reads the variable.
      {{"0", false, std::nullopt}, Acceleration::library_default,
       p + "library default (WEBKIT_DISABLE_COMPOSITING_MODE=0 set by the user)"},
      {{"1", true, "llvmpipe"}, Acceleration::library_default,
       p + "library default (WEBKIT_DISABLE_COMPOSITING_MODE=1 set by the user)"},
  };
  for (const auto& c : cases) {
    const auto choice = choose_acceleration(c.facts);
    EXPECT_EQ(choice.policy, c.policy) << c.message;
    EXPECT_EQ(choice.message, c.message);
  }
}

TEST(Acceleration, reads_the_machine_it_runs_on) {
  std::error_code ec;
  bool node = false;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    node = node || entry.path().filename().string().starts_with("renderD");
  }
  EXPECT_EQ(platform::has_render_node(), node);
  // Mesa answers even without a GPU, with its software renderer.
  const auto renderer = platform::gl_renderer();
  ASSERT_TRUE(renderer.has_value());
  EXPECT_FALSE(renderer->empty());
  if (!node) {
    EXPECT_TRUE(is_software_renderer(*renderer)) << *renderer;
  }
}

}  // namespace
}  // namespace vorn::desktop::window
