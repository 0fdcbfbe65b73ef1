/*
 * Takes the executable's path as reported for this pid, opens it level by level without following
 * links, checks each handle and hashes the file at the end. The hash comes after the checks, so a
 * digest is computed just for a file that passed them. The opened handles move into the result,
 * and a step that fails ends the work with an error.
 */
#include "home/current_process.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>

#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "protection/current_process.hpp"
#include "protection/inspect.hpp"
#include "protection/rules.hpp"

namespace vorn::home {
namespace {

using runtime::from_os;
using runtime::generic_refusal;
using runtime::IoError;
using runtime::IoResult;

constexpr std::size_t kChunk = 65536;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

IoResult<std::array<unsigned char, 32>> hash_file(int fd) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(generic_refusal());
  auto chunk = std::make_unique<unsigned char[]>(kChunk);
  for (;;) {
    const auto n = VORN_TRY(from_os(platform::read_some(fd, std::span(chunk.get(), kChunk))));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), chunk.get(), n) != 1) return std::unexpected(generic_refusal());
  }
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return std::unexpected(generic_refusal());
  }
  return digest;
}

// The number of levels of an absolute path: "/" and each name.
std::size_t level_count(std::string_view path) {
  // "/" gives 1; "/opt/app" gives 3, from the root, the one later slash and the last name. The
  // path must not be empty, because substr(1) would throw.
  std::size_t count = 1;
  for (const char c : path.substr(1)) count += c == '/' ? 1 : 0;
  return path.size() > 1 ? count + 1 : count;
}

}  // namespace

IoResult<CurrentProcess> describe_current_process() {
  const auto start = VORN_TRY(protection::process_creation_time());
  const auto self = ::getpid();
  if (self <= 0) return std::unexpected(generic_refusal());
  const auto image_path = VORN_TRY(from_os(platform::process_image_path(self)));

  const auto slash = image_path.find_last_of('/');
  if (!image_path.starts_with('/') || slash == std::string::npos) {
    return std::unexpected(generic_refusal());
  }
  const std::string folder = slash == 0 ? std::string("/") : image_path.substr(0, slash);
  // The index in levels at which the strict folder rule starts: a trust root of "/opt/app" counts
  // 3 levels, so indexes 0 and 1 pass true below, and 2 onward pass false.
  const auto strict_from = level_count(protection::payload_trust_root(folder)) - 1;

  auto levels = VORN_TRY(protection::open_chain_no_follow(image_path));
  if (levels.size() < 2) return std::unexpected(generic_refusal());
  CurrentProcess current{std::get<records::ProcessStart::Linux>(start.value).start_ticks,
                         {},
                         {},
                         std::move(levels.back()),
                         static_cast<std::uint32_t>(self)};
  levels.pop_back();
  std::string path;
  for (std::size_t j = 0; j < levels.size(); ++j) {
    if (j > 0) {
      // The search starts past the slash that ended the previous level: for "/opt/app/x", path
      // grows from "" to "/opt" and then "/opt/app".
      const auto end = image_path.find('/', path.size() + 1);
      path = image_path.substr(0, end);
    }
    VORN_TRY(protection::inspect_install_folder(levels[j], j == 0 ? "/" : path, j < strict_from));
    current.folder_handles.push_back(std::move(levels[j]));
  }

  const auto summary = protection::inspect_protection(current.image_handle);
  if (!summary || !protection::is_install_file(*summary)) return std::unexpected(generic_refusal());
  // The file the walk opened must be the one the image was loaded from.
  const auto image = VORN_TRY(from_os(platform::process_image_file(self)));
  const auto opened = VORN_TRY(from_os(platform::file_key(current.image_handle.fd())));
  if (image != opened) return std::unexpected(generic_refusal());

  // Reading goes through the handle already checked, not through the path, so a rename in between
  // cannot put another file under the hash.
  const auto reader = VORN_TRY(protection::reopen(current.image_handle, O_RDONLY));
  current.image_sha256 = VORN_TRY(hash_file(reader.get()));
  return current;
}

}  // namespace vorn::home
