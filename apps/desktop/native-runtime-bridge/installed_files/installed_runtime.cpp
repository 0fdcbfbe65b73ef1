/*
 * Verifies an installed runtime folder against its signed manifest and returns the result together
 * with the handles it was checked through. The three loading functions all run verify, which
 * checks the signature before it uses a manifest field, then the names, files, identities and
 * contents, and finally ties the main executable to the running image or a peer where one is asked
 * for. InstalledRuntime keeps the folder, the file list, the manifest bytes and the binding, so
 * that recheck_installed_runtime can repeat the cheaper checks later without hashing the files
 * again.
 */
#include "installed_files/installed_runtime.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <utility>

#include "manifest/signed_manifest.hpp"
#include "platform/file_io.hpp"
#include "platform/no_follow.hpp"
#include "records/names.hpp"

namespace vorn::installed_files {

using protection::VerifiedFolder;
using records::FileRef;
using runtime::RuntimeCheckCode;

namespace {

constexpr std::string_view kPayloadUnavailable = "installed runtime payload unavailable";

IoError tampered(std::string_view path) { return runtime::runtime_error(RuntimeCheckCode::PayloadTampered, path); }

IoResult<platform::ScopedFd> open_for_reading(const protection::ObjectHandle& file) {
  return protection::reopen(file, O_RDONLY);
}

// Every name in the manifest pair and the entries, by the prefix rule: a name
// is used once, never also as a folder, and a folder is written one way.
IoResult<void> check_name_structure(const std::vector<FileRef>& files) {
  // The spelling under which a name or folder was first met, and whether it was a whole name; the
  // map's key is its upper-case form.
  struct Seen {
    std::string written;
    bool file = false;
  };
  std::map<std::string, Seen> seen;
  // The manifest pair goes in first, so an entry that reuses either name is refused.
  std::vector<std::string_view> names = {kManifestName, kSignatureName};
  for (const auto& f : files) names.push_back(f.path);
  for (const std::string_view name : names) {
    std::size_t end = 0;
    while (true) {
      end = name.find('/', end);
      const bool whole = end == std::string_view::npos;
      const std::string_view prefix = whole ? name : name.substr(0, end);
      // Upper-case keys make names that differ only in case collide. A name that cannot be
      // converted is refused.
      auto key = records::to_upper_full(prefix);
      if (!key) return std::unexpected(payload_refusal());
      const auto found = seen.find(*key);
      if (found == seen.end()) {
        seen.emplace(std::move(*key), Seen{std::string(prefix), whole});
      } else if (found->second.written != prefix || whole || found->second.file) {
        return std::unexpected(payload_refusal());
      }
      if (whole) break;
      // Steps past the slash, or the next search would find the same one again.
      ++end;
    }
  }
  return {};
}

// Two names that reach one file are refused.
IoResult<void> check_identities(const VerifiedFolder& folder, const std::vector<FileRef>& files) {
  std::vector<protection::FileIdentity> identities;
  // The manifest pair is compared too, so a listed file cannot be the manifest or its signature
  // under another name.
  std::vector<std::string_view> names = {kManifestName, kSignatureName};
  for (const auto& f : files) names.push_back(f.path);
  for (const std::string_view name : names) {
    const auto identity = VORN_TRY(protection::recorded_file_identity(folder, name));
    for (const auto& earlier : identities) {
      if (earlier == identity) return std::unexpected(payload_refusal());
    }
    identities.push_back(identity);
  }
  return {};
}

IoResult<void> check_content(const VerifiedFolder& folder, const FileRef& ref) {
  // Taken before the hash and compared with a second record after it, so that a change to the file
  // during the reading is noticed.
  const auto before = VORN_TRY(protection::current_file_record(folder, ref.path));
  const protection::VerifiedFile* file = VORN_TRY(protection::find_file(folder, ref.path));
  // The permission bits are part of what is signed on this platform.
  const auto status = platform::object_status(file->handle.fd());
  // An entry without a mode counts as tampered, as does a file whose status cannot be read. Size
  // and mode go first, which spares hashing a file that cannot match.
  if (before.size != ref.size || !ref.mode || !status || (status->mode & 0777) != *ref.mode) {
    return std::unexpected(tampered(ref.path));
  }
  auto digest = sha256_file(file->handle, ref.size);
  if (!digest) return std::unexpected(runtime::runtime_error_from_io(std::move(digest.error()),
                                                                     RuntimeCheckCode::PayloadTampered, ref.path));
  if (*digest != ref.sha256) return std::unexpected(tampered(ref.path));
  const auto after = VORN_TRY(protection::current_file_record(folder, ref.path));
  if (!protection::full_file_match(after, before)) return std::unexpected(tampered(ref.path));
  return {};
}

IoResult<void> check_peer(const VerifiedFolder& folder, const std::string& main_path, peer::PeerHolder& holder) {
  const protection::VerifiedFile* file = VORN_TRY(protection::find_file(folder, main_path));
  if (!peer::PeerProcess::verify_unchanged(holder, *file)) return std::unexpected(payload_refusal());
  return {};
}

// A given process decides the binding and own_image matters only without one; with neither, the
// result carries NoBinding.
IoResult<InstalledRuntime> verify(std::string_view path, MainExecutable main, peer::SharedPeer process,
                                  bool own_image) {
  PayloadFolder payload = VORN_TRY(open_payload_folder(path));
  auto manifest = manifest::verify_manifest_signature(payload.manifest_bytes, payload.signature_bytes);
  if (!manifest) {
    return std::unexpected(
        IoError(runtime::ErrorKind::InvalidData, runtime::RuntimeCheckError{RuntimeCheckCode::SignatureInvalid, {}}));
  }
  // The target is read only now, once the signature over the manifest bytes has been accepted.
  if (manifest->target != records::RuntimeTarget::linux_x64) {
    return std::unexpected(runtime::runtime_error(RuntimeCheckCode::VersionMismatch, "target"));
  }
  std::vector<FileRef> files = {manifest->cli, manifest->daemon};
  files.insert(files.end(), manifest->resources.begin(), manifest->resources.end());
  const std::string main_path = main == MainExecutable::Daemon ? manifest->daemon.path : manifest->cli.path;
  // Names are settled before any listed file is opened, so a clash is refused without touching
  // those files.
  VORN_TRY_VOID(check_name_structure(files));
  for (const auto& f : files) {
    // Only the chosen main file is added as an executable; the other program is added like a
    // resource.
    auto added = f.path == main_path ? protection::add_executable(payload.folder, f.path)
                                     : protection::add_file(payload.folder, f.path);
    if (!added) return std::unexpected(payload_missing_error(std::move(added.error()), f.path));
  }
  // The snapshot has to hold before identities and contents are read from the folder's records.
  VORN_TRY_VOID(protection::verify_snapshot(payload.folder));
  VORN_TRY_VOID(check_identities(payload.folder, files));
  for (const auto& f : files) VORN_TRY_VOID(check_content(payload.folder, f));

  Binding binding = NoBinding{};
  if (process) {
    VORN_TRY_VOID(check_peer(payload.folder, main_path, *process));
    binding = std::move(process);
  } else if (own_image) {
    const protection::VerifiedFile* file = VORN_TRY(protection::find_file(payload.folder, main_path));
    binding = VORN_TRY(protection::bind_running_image(file->handle.fd()));
  }
  InstalledRuntime runtime{std::move(*manifest), std::move(payload.folder), std::move(files), main_path,
                           std::move(payload.manifest_bytes), std::move(payload.signature_bytes), std::move(binding)};
  // Hashing takes time, so the finished object goes through the same re-check that later callers
  // use before it is handed out.
  VORN_TRY_VOID(recheck_installed_runtime(runtime));
  return runtime;
}

}  // namespace

IoError payload_refusal() { return IoError(runtime::ErrorKind::PermissionDenied, std::string(kPayloadUnavailable)); }

// Recognised by kind and exact text, so the message is part of the contract and a reworded or
// wrapped refusal no longer matches.
bool is_payload_refusal(const IoError& error) {
  return error.kind() == runtime::ErrorKind::PermissionDenied && error.message() &&
         *error.message() == kPayloadUnavailable;
}

IoError payload_missing_error(IoError error, std::string_view name) {
  // Only a missing file becomes PayloadMissing; a denied or failed open keeps its own error.
  if (error.kind() != runtime::ErrorKind::NotFound) return error;
  return runtime::runtime_error_from_io(std::move(error), RuntimeCheckCode::PayloadMissing, std::string(name));
}

IoResult<std::string> read_bounded_file(const protection::ObjectHandle& file, std::size_t limit) {
  const platform::ScopedFd fd = VORN_TRY(open_for_reading(file));
  const auto status = VORN_TRY(runtime::from_os(platform::object_status(fd.get())));
  // An empty file is refused like one above the limit, and this happens before the buffer is
  // allocated.
  if (status.size == 0 || status.size > limit) return std::unexpected(payload_refusal());
  std::string bytes(status.size, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::span<unsigned char> into(reinterpret_cast<unsigned char*>(bytes.data()) + done, bytes.size() - done);
    const std::size_t got = VORN_TRY(runtime::from_os(platform::read_at(fd.get(), into, done)));
    // A read may return less than asked, so the loop goes on; zero bytes before the recorded size
    // means that the file has shrunk.
    if (got == 0) return std::unexpected(payload_refusal());
    done += got;
  }
  unsigned char extra = 0;
  // One more byte is asked for at the end: for a size of 100 the read at offset 100 must return
  // nothing, or the file has grown.
  if (VORN_TRY(runtime::from_os(platform::read_at(fd.get(), {&extra, 1}, done))) != 0) {
    return std::unexpected(payload_refusal());
  }
  return bytes;
}

// The size comes from the caller and not from the file: a shorter or a longer file is refused. For
// size 0 the loop is skipped and the digest is that of empty input.
IoResult<std::string> sha256_file(const protection::ObjectHandle& file, std::uint64_t size) {
  const platform::ScopedFd fd = VORN_TRY(open_for_reading(file));
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(payload_refusal());
  const auto buffer = std::make_unique<std::array<unsigned char, kHashBlock>>();
  std::uint64_t done = 0;
  while (done < size) {
    // The last read is cut to what remains, so bytes beyond size never enter the digest.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashBlock, size - done));
    const std::size_t got = VORN_TRY(runtime::from_os(platform::read_at(fd.get(), {buffer->data(), want}, done)));
    if (got == 0) return std::unexpected(payload_refusal());
    if (EVP_DigestUpdate(ctx.get(), buffer->data(), got) != 1) return std::unexpected(payload_refusal());
    done += got;
  }
  // The buffer can be reused because its contents have already been hashed; this byte is only a
  // test for the end of the file.
  if (VORN_TRY(runtime::from_os(platform::read_at(fd.get(), {buffer->data(), 1}, done))) != 0) {
    return std::unexpected(payload_refusal());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return std::unexpected(payload_refusal());
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // Lower-case digits, 64 for the 32 bytes of SHA-256; the caller compares the text exactly, so
    // case matters.
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xf];
  }
  return text;
}

// The bytes returned are only read, not yet verified; verify checks the signature before it uses
// them.
IoResult<PayloadFolder> open_payload_folder(std::string_view path) {
  const std::string root = protection::payload_trust_root(path);
  auto opened = protection::open_beneath(path, root);
  if (!opened) return std::unexpected(payload_missing_error(std::move(opened.error()), path));
  PayloadFolder payload{std::move(*opened), {}, {}};
  for (const std::string_view name : {kManifestName, kSignatureName}) {
    auto added = protection::add_file(payload.folder, name);
    if (!added) return std::unexpected(payload_missing_error(std::move(added.error()), name));
  }
  const protection::VerifiedFile* manifest = VORN_TRY(protection::find_file(payload.folder, kManifestName));
  auto manifest_bytes = read_bounded_file(manifest->handle, kManifestLimit);
  if (!manifest_bytes) {
    return std::unexpected(runtime::runtime_error_from_io(std::move(manifest_bytes.error()),
                                                          RuntimeCheckCode::PayloadTampered, std::string(kManifestName)));
  }
  const protection::VerifiedFile* signature = VORN_TRY(protection::find_file(payload.folder, kSignatureName));
  auto signature_bytes = read_bounded_file(signature->handle, kSignatureLimit);
  if (!signature_bytes) {
    // An unreadable signature is reported as an invalid one and without a path, whereas an
    // unreadable manifest counts as tampered.
    return std::unexpected(runtime::runtime_error_from_io(std::move(signature_bytes.error()),
                                                          RuntimeCheckCode::SignatureInvalid, std::nullopt));
  }
  payload.manifest_bytes = std::move(*manifest_bytes);
  payload.signature_bytes = std::move(*signature_bytes);
  return payload;
}

IoResult<InstalledRuntime> load_installed_runtime(std::string_view path, MainExecutable main) {
  return verify(path, main, nullptr, true);
}

IoResult<InstalledRuntime> verify_installed_runtime_for_setup(std::string_view path) {
  return verify(path, MainExecutable::Daemon, nullptr, false);
}

IoResult<InstalledRuntime> verify_installed_runtime_of_peer(std::string_view path, peer::SharedPeer process) {
  // Without this test a null process would pass through verify as NoBinding, and the peer would
  // never be compared.
  if (!process) return std::unexpected(payload_refusal());
  return verify(path, MainExecutable::Daemon, std::move(process), false);
}

IoResult<void> recheck_installed_runtime(const InstalledRuntime& runtime) {
  const VerifiedFolder& folder = runtime.folder;
  VORN_TRY_VOID(protection::verify_snapshot(folder));
  const protection::VerifiedFile* manifest = VORN_TRY(protection::find_file(folder, kManifestName));
  const std::string manifest_bytes = VORN_TRY(read_bounded_file(manifest->handle, kManifestLimit));
  const protection::VerifiedFile* signature = VORN_TRY(protection::find_file(folder, kSignatureName));
  const std::string signature_bytes = VORN_TRY(read_bounded_file(signature->handle, kSignatureLimit));
  // Bytes equal to those whose signature was verified need no second signature check.
  if (manifest_bytes != runtime.manifest_bytes || signature_bytes != runtime.signature_bytes) {
    return std::unexpected(tampered(kManifestName));
  }
  VORN_TRY_VOID(check_identities(folder, runtime.files));
  const protection::VerifiedFile* main = VORN_TRY(protection::find_file(folder, runtime.main_path));
  // A runtime verified for set-up holds NoBinding and takes neither branch.
  if (const auto* image = std::get_if<protection::ImageBinding>(&runtime.binding)) {
    VORN_TRY_VOID(protection::recheck_running_image(*image));
  } else if (const auto* process = std::get_if<peer::SharedPeer>(&runtime.binding)) {
    if (!peer::PeerProcess::verify_unchanged(**process, *main)) return std::unexpected(payload_refusal());
  }
  // The snapshot is verified a second time so that a change made during the checks above is caught
  // too.
  return protection::verify_snapshot(folder);
}

}  // namespace vorn::installed_files
