#pragma once

// The shared log of released secret buffers under the names the cloud tests use.
#include "secret_releases.hpp"

namespace vorn::desktop::cloud::test {

using vorn::test::inspect_release;
using vorn::test::observe_release;
using vorn::test::Released;
using vorn::test::released;
using vorn::test::released_mutex;
using vorn::test::released_texts;
using vorn::test::ReleasedTexts;
using vorn::test::ReleaseLog;

}  // namespace vorn::desktop::cloud::test
