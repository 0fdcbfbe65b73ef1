// The bridge module loads into a program that is not node, with lazy binding, so
// its C entry points can be reached without the Node-API symbols of a host.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {

struct Unload {
  void operator()(void* handle) const { ::dlclose(handle); }
};

TEST(BridgeModule, loads_lazily_and_reports_node_api_version_8) {
  const std::unique_ptr<void, Unload> module(::dlopen(VORN_BRIDGE_MODULE, RTLD_LAZY | RTLD_LOCAL));
  ASSERT_TRUE(module) << ::dlerror();
  using Version = std::int32_t (*)();
  const auto version = reinterpret_cast<Version>(::dlsym(module.get(), "node_api_module_get_api_version_v1"));
  ASSERT_NE(version, nullptr) << ::dlerror();
  EXPECT_EQ(version(), 8);
  EXPECT_NE(::dlsym(module.get(), "napi_register_module_v1"), nullptr);
}

}  // namespace
