/*
 * Decides whether the web view may use hardware acceleration, and words the reason for a log or
 * report. read_acceleration_facts gathers what choose_acceleration needs; the choice itself reads
 * only those facts, so it can be tried without a GPU.
 */
#include "window/acceleration.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/gpu.hpp"

namespace vorn::desktop::window {

bool is_software_renderer(std::string_view renderer) {
  std::string folded(renderer);
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; });
  // Mesa's rasterisers and the usual software stand-ins for a GPU.
  constexpr std::array<std::string_view, 5> kSoftware{"llvmpipe", "softpipe", "swrast", "software", "swiftshader"};
  // Names are searched for anywhere in the folded text, since renderer strings carry further
  // details around them. Entries in the list must be lower case to match.
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view name) { return folded.find(name) != std::string::npos; });
}

AccelerationChoice choose_acceleration(const AccelerationFacts& facts) {
  constexpr std::string_view kPrefix = "webview hardware acceleration: ";
  std::string message(kPrefix);
  // The user's variable outranks both GPU checks.
  if (facts.user_setting) {
    return {fw::Acceleration::library_default,
            message + "library default (" + std::string(kCompositingVariable) + "=" + *facts.user_setting +
                " set by the user)"};
  }
  if (!facts.render_node) return {fw::Acceleration::never, message + "never (no GPU render node)"};
  if (facts.renderer && is_software_renderer(*facts.renderer)) {
    return {fw::Acceleration::never, message + "never (software GL renderer " + *facts.renderer + ")"};
  }
  return {fw::Acceleration::library_default,
          message + "library default (GL renderer " + facts.renderer.value_or("unknown") + ")"};
}

AccelerationFacts read_acceleration_facts() {
  AccelerationFacts facts;
  // A variable that is set but empty still counts as the user's setting.
  if (const char* value = std::getenv(std::string(kCompositingVariable).c_str())) facts.user_setting = value;
  if (facts.user_setting) return facts;
  facts.render_node = platform::has_render_node();
  // The renderer is asked for only when a render node exists.
  if (facts.render_node) facts.renderer = platform::gl_renderer();
  return facts;
}

}  // namespace vorn::desktop::window
