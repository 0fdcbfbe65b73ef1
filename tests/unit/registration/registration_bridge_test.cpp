/*
 * Checks how registrations kept as runtime.json in a home's local folder are read, rechecked
 * against a binding and locked, using two real homes on disk. The fixture opens the local folder
 * as a held folder and writes serialized descriptors into it, so a test goes from a real record to
 * the bridge's answer. Reading has three outcomes that stay apart: no record, a record, or an
 * error. The lock cases need a second process, because they show what happens while someone else
 * holds a home.
 */
#include "registration/registration_bridge.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "home/record_writer.hpp"
#include "home_probe_runner.hpp"
#include "registration_fixture.hpp"
#include "runtime_home.hpp"

namespace vorn::registration {
namespace {

namespace fs = std::filesystem;

class RegistrationFiles : public RegistrationFixture {
 protected:
  HeldFolder local(const RuntimeHome& home) {
    auto folder = protection::open_protected(home.text(), "local", false);
    EXPECT_TRUE(folder) << runtime::format_diagnostics(folder.error());
    return std::move(*folder);
  }
  // Calling this again for the same home replaces its record, which is how the recheck test
  // changes the stored lifecycle. A failed ASSERT here returns from the helper only, and the test
  // body goes on.
  void register_home(const RuntimeHome& home, Lifecycle lifecycle = Lifecycle::manual) {
    const auto text = serialize_runtime_descriptor(descriptor_for(home.text(), lifecycle));
    ASSERT_TRUE(text);
    ASSERT_TRUE(home::write_record_file(local(home), protection::RecordKind::Runtime, *text));
  }

  RuntimeHome first;
  RuntimeHome second;
};

TEST_F(RegistrationFiles, reads_nothing_the_record_or_a_refusal) {
  EXPECT_EQ(read_registration(local(first)).value().has_value(), false);

  register_home(first);
  const auto read = read_registration(local(first));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->descriptor, descriptor_for(first.text()));
  EXPECT_EQ((*read)->bytes.view(), read_text(first.local() / "runtime.json"));

  // Valid JSON that is not a full descriptor must come back as an error. An empty optional would
  // make a damaged home look unregistered.
  write_file(first.local() / "runtime.json", "{\"schema\":1}");
  const auto garbage = read_registration(local(first));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(*garbage.error().message(), "runtime registration unavailable");

  fs::remove(first.local() / "runtime.json");
  write_file(first.temp() / "elsewhere.json", "{}");
  // The target holds only "{}", which would not parse as a descriptor either, so the check name in
  // the diagnostics is what ties the refusal to the read.
  fs::create_symlink(first.temp() / "elsewhere.json", first.local() / "runtime.json");
  const auto linked = read_registration(local(first));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(runtime::format_diagnostics(linked.error()).starts_with("check=descriptor.read "))
      << runtime::format_diagnostics(linked.error());
  EXPECT_EQ(linked.error().kind(), runtime::ErrorKind::PermissionDenied);
}

TEST_F(RegistrationFiles, recheck_holds_the_binding_to_the_registry_copy) {
  register_home(first);
  const HeldFolder home = local(first);
  const RegistrationBinding binding{daemon_executable_path(*installed), *installed, home, home,
                                    descriptor_for(first.text()), false};
  EXPECT_TRUE(recheck_binding(binding));

  // Only the lifecycle differs from the bound descriptor, so the recheck must compare more than
  // the identity fields.
  register_home(first, Lifecycle::persistent);
  const auto changed = recheck_binding(binding);
  ASSERT_FALSE(changed);
  EXPECT_EQ(*changed.error().message(), "runtime registration unavailable");
}

TEST_F(RegistrationFiles, locks_each_lock_file_once) {
  const HeldFolder a = local(first);
  const HeldFolder b = local(second);
  {
    // The inner scope ends this result before the same home is locked again below.
    const auto same = lock_registration_homes(a, a);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->same_object);
    EXPECT_EQ(same->locks.size(), 1u);
  }
  const auto both = lock_registration_homes(a, b);
  ASSERT_TRUE(both);
  EXPECT_FALSE(both->same_object);
  ASSERT_EQ(both->locks.size(), 2u);
  const auto id0 = protection::file_identity(both->locks[0].file).value();
  const auto id1 = protection::file_identity(both->locks[1].file).value();
  // Locks are ordered by volume serial, then file index, so (1, 7) comes before (1, 9) whichever
  // home was passed first. Two callers naming the homes in opposite order therefore cannot wait on
  // each other.
  EXPECT_LT(std::pair(id0.volume_serial, id0.file_index), std::pair(id1.volume_serial, id1.file_index));
}

TEST_F(RegistrationFiles, a_lock_held_by_another_process_refuses_either_order) {
  const HeldFolder a = local(first);
  const HeldFolder b = local(second);
  for (const RuntimeHome* held : {&first, &second}) {
    const auto holder = start_home_probe("hold-lock", held->path());
    ASSERT_TRUE(holder->wait_for("locked"));
    for (const bool swapped : {false, true}) {
      const auto result = swapped ? lock_registration_homes(b, a) : lock_registration_homes(a, b);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), runtime::ErrorKind::PermissionDenied);
      EXPECT_EQ(*result.error().message(), "runtime registration unavailable");
    }
    // The kernel drops the lock with the process, so the exit must be awaited before the next
    // round. The final call also shows that refused attempts kept neither lock.
    holder->signal(SIGKILL);
    ASSERT_TRUE(holder->wait_exit());
  }
  EXPECT_TRUE(lock_registration_homes(a, b));
}

}  // namespace
}  // namespace vorn::registration
