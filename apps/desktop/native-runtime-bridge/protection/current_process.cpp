/*
 * Ties the running process to one executable file and one start. Binding compares the file key of
 * the process's image with that of the given descriptor, records the start identity, and then runs
 * the same recheck that callers can repeat later against the binding. Apart from this, a path
 * helper picks the folder where strict inspection begins.
 */
#include "protection/current_process.hpp"

#include <unistd.h>

#include <algorithm>

namespace vorn::protection {
namespace {

using runtime::from_os;
using runtime::generic_refusal;

// Only the given name is lowered, and only A to Z. The sizes must be compared first, because
// std::equal takes its length from the name alone and would otherwise read past the constant.
bool is_runtime_name(std::string_view name) {
  constexpr std::string_view runtime = "runtime";
  return name.size() == runtime.size() && std::equal(name.begin(), name.end(), runtime.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// The parent of a path of "/"-separated names; "/" for a top-level name.
std::string_view parent_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string_view name_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

IoResult<records::ProcessStart> process_creation_time() {
  auto boot = VORN_TRY(from_os(platform::boot_id()));
  auto ticks = VORN_TRY(from_os(platform::process_start_ticks(::getpid())));
  // An identity with an empty half could match a different start, so none is made.
  if (boot.empty() || ticks.empty()) return std::unexpected(generic_refusal());
  return records::ProcessStart{records::ProcessStart::Linux{std::move(boot), std::move(ticks)}};
}

// "/opt/app/runtime/v1" gives "/opt/app", and "/runtime/v1" gives "/". For the relative
// "runtime/v1" the grandparent is empty, so the folder itself is returned, as it is when the
// parent has another name.
std::string payload_trust_root(std::string_view folder) {
  const auto parent = parent_of(folder);
  if (parent.empty() || parent == "/" || !is_runtime_name(name_of(parent))) return std::string(folder);
  const auto grandparent = parent_of(parent);
  return std::string(grandparent.empty() ? folder : grandparent);
}

IoResult<ImageBinding> bind_running_image(int file) {
  const auto image = VORN_TRY(from_os(platform::process_image_file(::getpid())));
  const auto given = VORN_TRY(from_os(platform::file_key(file)));
  if (image != given) return std::unexpected(generic_refusal());
  ImageBinding binding{image, VORN_TRY(process_creation_time())};
  // The image was looked up before the start was read; checking both again returns a binding only
  // if neither changed in between.
  VORN_TRY_VOID(recheck_running_image(binding));
  return binding;
}

IoResult<void> recheck_running_image(const ImageBinding& binding) {
  const auto image = platform::process_image_file(::getpid());
  if (!image || *image != binding.image) return std::unexpected(generic_refusal());
  if (VORN_TRY(process_creation_time()) != binding.start) return std::unexpected(generic_refusal());
  return {};
}

}  // namespace vorn::protection
