/*
 * Reads two environment variables at registration and arms the matching test hooks. One is a
 * countdown that makes a chosen property set fail. The other opens a log and hooks the release of
 * secret buffers: the inspector notes length and digest before the wipe, and the observer then
 * checks the memory and writes the line. The two share a thread-local buffer, so they must run in
 * that order on one thread.
 */
#include "napi/test_seams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "common/release_inspector.hpp"
#include "common/secret.hpp"
#include "platform/environment.hpp"

namespace vorn::napi {
namespace {

int g_property_sets_left = 0;  // 0: none fails
int g_release_log = -1;
// The length and SHA-256 of the bytes this thread's release is about to wipe.
thread_local char t_released[96];

void inspect_release(const unsigned char* data, std::size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data, length, digest, &size, EVP_sha256(), nullptr) != 1) size = 0;
  int at = std::snprintf(t_released, sizeof t_released, "%zu ", length);
  // Each step writes two hex digits and a terminator that the next step overwrites. A failed
  // digest leaves size at 0, so only the length is noted.
  for (unsigned int i = 0; i < size && at > 0; ++i) at += std::snprintf(t_released + at, 3, "%02x", digest[i]);
}

void log_release(const unsigned char* data, std::size_t capacity) {
  bool zeroed = true;
  for (std::size_t i = 0; i < capacity; ++i) zeroed = zeroed && data[i] == 0;
  char line[160];
  const int n = std::snprintf(line, sizeof line, "%s %zu %s\n", t_released, capacity, zeroed ? "zeroed" : "dirty");
  if (n > 0) (void)!::write(g_release_log, line, static_cast<std::size_t>(n));
}

}  // namespace

void install_test_seams() {
  if (const auto nth = platform::environment_variable("VORN_TEST_FAIL_PROPERTY_SET")) {
    // Text that is not a number leaves the counter unchanged.
    std::from_chars(nth->data(), nth->data() + nth->size(), g_property_sets_left);
  }
  // The descriptor check keeps a second registration from opening the log again.
  if (const auto log = platform::environment_variable("VORN_TEST_RELEASE_LOG"); log && g_release_log < 0) {
    g_release_log = ::open(log->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (g_release_log >= 0) {
      set_release_inspector(inspect_release);
      set_release_observer(log_release);
    }
  }
}

// With a start of 2, the first call leaves 1 and returns false, the second reaches 0 and returns
// true, and later calls return false.
bool property_set_fails() { return g_property_sets_left > 0 && --g_property_sets_left == 0; }

}  // namespace vorn::napi
