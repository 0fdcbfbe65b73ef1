// The origin of a start whose VORND_PORT holds no port: 127.0.0.1 and 27100. It
// probes port 27100, so it runs while no other test runs.

#include "start_fixture.hpp"

namespace {

using namespace vorn::desktop::daemon;

class DaemonStartPort : public StartFixture {};

TEST_F(DaemonStartPort, a_vornd_port_that_is_no_port_falls_back_to_27100) {
  scenario();
  resource_folder = nullptr;  // every start ends before the runtime check
  std::size_t seen = 0;
  for (const char* value : {"80a", "65536", "-1", "", "+", "\xff", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(value ? value : "(absent)");
    const ScopedEnv port_value("VORND_PORT", value);
    const DaemonStatus status = start();
    const auto all = events(seen + 2);
    ASSERT_EQ(all.size(), seen + 2);
    EXPECT_EQ(all[seen], status_of(DaemonState::starting, "http://127.0.0.1:27100").serialize());
    EXPECT_EQ(status.detail, "runtime resources unavailable");
    seen = all.size();
  }
}

}  // namespace
