/*
 * Seals and opens small blobs with AES-256-GCM under a key that is derived anew for each call.
 * `protect` makes sure the key file exists, reads it, derives the key and writes format byte,
 * nonce, ciphertext and tag into one buffer; `unprotect` checks the shape of the blob, repeats the
 * derivation and releases the plaintext once the tag has matched. The key file is the one lasting
 * state, and it is read from disk every time. The random helpers serve the key, the nonces and the
 * temporary names.
 */
#include "platform/user_data_protection.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <utility>

#include "platform/private_files.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/scoped_fd.hpp"

namespace vorn::platform {
namespace {

namespace sys = vorn::platform;

// These sizes fix the layout of stored blobs. An empty plaintext gives 1 + 12 + 16 = 29 bytes, the
// shortest blob that `unprotect` accepts.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr unsigned char kFormat = 0x01;

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// A key is used only as the euid's own regular file, 0600, of exactly 32 bytes;
// anything else is refused and left exactly as it is.
Result<SecretBytes, std::string> read_key(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO put in the key's place, and O_NOFOLLOW
  // refuses a link. The checks below use fstat on this descriptor, so the file inspected is the
  // file read.
  const sys::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    return failure("cannot open the protection key " + path.string() + ": " + sys::last_os_error().message());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return failure("cannot inspect the protection key " + path.string() + ": " + sys::last_os_error().message());
  }
  // The mask 07777 takes in the setuid, setgid and sticky bits, so a mode such as 04600 is refused
  // like 0640.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600 ||
      st.st_size != static_cast<off_t>(kKeySize)) {
    return failure("the protection key " + path.string() + " is not a private 32-byte file of this user");
  }
  SecretBytes key;
  key.resize(kKeySize);
  std::size_t got = 0;
  while (got < kKeySize) {
    auto n = sys::read_some(fd.get(), key.mutable_bytes().subspan(got));
    if (!n) return failure("cannot read the protection key " + path.string() + ": " + n.error().message());
    // The size was 32 a moment ago, so an early end means that the file was shortened meanwhile; a
    // partial key is never returned.
    if (*n == 0) return failure("the protection key " + path.string() + " is not a private 32-byte file of this user");
    got += *n;
  }
  return key;
}

// Creates the key once: a new private temporary is linked to the key's name, so a
// reader never sees a partial key and a concurrent creator's key is never replaced.
Result<void, std::string> create_key(const std::filesystem::path& folder, const std::filesystem::path& path) {
  VORN_TRY_VOID(create_private_directory(folder));
  SecretBytes key;
  key.resize(kKeySize);
  fill_random_or_abort(key.mutable_bytes());
  // The temporary lies in the key's own folder because a hard link cannot cross file systems. The
  // process id and the random part keep concurrent creators from sharing a name.
  const std::filesystem::path temporary =
      folder / (".user-data.key.tmp-" + std::to_string(::getpid()) + "-" + random_hex16_or_abort());
  auto written = write_private_file(temporary, key.bytes());
  // Unlike rename, link fails when the name exists. EEXIST therefore counts as success: another
  // creator was first, its key stands, and this one is discarded with the temporary.
  if (written && ::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    written = failure("cannot create the protection key " + path.string() + ": " + sys::last_os_error().message());
  }
  ::unlink(temporary.c_str());
  return written;
}

Result<SecretBytes, std::string> derive(const SecretBytes& user_key, const std::string& machine_id, std::uint32_t uid) {
  // The explicit lengths keep the zero bytes, at which a plain literal would end: 17 characters
  // and a zero make 18. For machine id "ab" and uid 1000 the info is the label, a zero, "ab", a
  // zero and "uid:1000". Any change to these bytes yields another key, and existing blobs would no
  // longer open.
  std::string info("vorn user data v1\0", 18);
  info += machine_id;
  info += std::string("\0uid:", 5);
  info += std::to_string(uid);
  const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return failure("HKDF is not available");
  const std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return failure("HKDF is not available");
  char digest[] = "SHA256";
  // The parameters hold pointers, not copies, so `digest`, `user_key` and `info` must live until
  // EVP_KDF_derive returns. A length of 0 for the digest name lets OpenSSL measure the string.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(user_key.data()),
                                        user_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  SecretBytes key;
  key.resize(kKeySize);
  if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) return failure("the key derivation failed");
  return key;
}

[[noreturn]] void no_random_source() {
  std::fputs("internal error: secret store: no random source\n", stderr);
  std::abort();
}

}  // namespace

bool fill_random_with_fallback(std::span<unsigned char> into) {
  // RAND_bytes is asked only after the first source fails, and it fills the whole span from the
  // start, so nothing of a partial first attempt is relied on.
  return sys::fill_random(into) || RAND_bytes(into.data(), static_cast<int>(into.size())) == 1;
}

void fill_random_or_abort(std::span<unsigned char> into) {
  if (!fill_random_with_fallback(into)) no_random_source();
}

std::optional<std::string> random_hex16() {
  unsigned char bytes[8];
  if (!fill_random_with_fallback(bytes)) return std::nullopt;
  std::uint64_t value = 0;
  // The first byte ends up highest, and the format pads with zeros: the bytes 00 00 00 00 00 00 01
  // ff give "00000000000001ff". The buffer has 17 places for 16 digits and the terminator.
  for (const unsigned char b : bytes) value = (value << 8) | b;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string random_hex16_or_abort() {
  auto text = random_hex16();
  if (!text) no_random_source();
  return std::move(*text);
}

UserDataProtector::UserDataProtector(std::filesystem::path key_folder, std::string machine_id, std::uint32_t uid)
    : key_folder_(std::move(key_folder)), machine_id_(std::move(machine_id)), uid_(uid) {}

Result<UserDataProtector, std::string> UserDataProtector::current() {
  // The static is set up once, even with several threads calling. A failure is kept too, so later
  // changes to the environment or the machine id have no effect in this process.
  static const Result<UserDataProtector, std::string> once = []() -> Result<UserDataProtector, std::string> {
    std::filesystem::path state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
      state = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
      state = std::filesystem::path(home) / ".local" / "state";
    } else {
      return failure("no home folder for the protection key");
    }
    std::ifstream in("/etc/machine-id");
    std::string line;
    std::getline(in, line);
    // Trims blanks and a carriage return: " abc\r" gives first 1 and last 3, hence "abc". A
    // missing file leaves `line` empty, so it ends in the same failure as a blank one.
    const auto first = line.find_first_not_of(" \t\r");
    const auto last = line.find_last_not_of(" \t\r");
    if (first == std::string::npos) return failure("cannot read /etc/machine-id");
    return UserDataProtector(state / "Vorn", line.substr(first, last - first + 1), ::geteuid());
  }();
  return once;
}

Result<std::vector<unsigned char>, std::string> UserDataProtector::protect(
    std::span<const unsigned char> plaintext) const {
  const auto fails = [](const std::string& why) { return failure("CryptProtectData failed: " + why); };
  const std::filesystem::path path = key_path();
  struct stat st {};
  // lstat counts a dangling link as present, so no key is created behind it and `read_key` refuses
  // it. Creation is tried only on ENOENT; after any other error a key may well exist.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fails("cannot inspect the protection key " + path.string() + ": " + sys::last_os_error().message());
    if (auto made = create_key(key_folder_, path); !made) return fails(made.error());
  }
  // The key is read back even just after its creation, because another process may have linked its
  // own first.
  auto user_key = read_key(path);
  if (!user_key) return fails(user_key.error());
  auto key = derive(*user_key, machine_id_, uid_);
  if (!key) return fails(key.error());

  // For 10 bytes of plaintext the blob has 39: the format at 0, the nonce at 1 to 12, the
  // ciphertext at 13 to 22 and the tag at 23 to 38.
  std::vector<unsigned char> blob(1 + kNonceSize + plaintext.size() + kTagSize);
  blob[0] = kFormat;
  // Every blob of this user and machine has the same derived key, and GCM loses its protection
  // when a nonce repeats under one key, so each blob draws a new one.
  fill_random_or_abort(std::span(blob).subspan(1, kNonceSize));
  const std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  unsigned char* out = blob.data() + 1 + kNonceSize;
  // The update without an output buffer feeds the format byte in as authenticated data, so the tag
  // covers it though it stays readable. The tag can be fetched only after the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), blob.data() + 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, blob.data(), 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + plaintext.size()) != 1) {
    return fails("the encryption failed");
  }
  return blob;
}

Result<SecretBytes, std::string> UserDataProtector::unprotect(std::span<const unsigned char> blob) const {
  const auto fails = [](const std::string& why) { return failure("CryptUnprotectData failed: " + why); };
  // This check also keeps the subtraction below from wrapping: a 39-byte blob leaves 39 - 1 - 12 -
  // 16 = 10 bytes of ciphertext.
  if (blob.size() < 1 + kNonceSize + kTagSize) return fails("the protected data is too short");
  if (blob[0] != kFormat) return fails("unknown protected data format " + std::to_string(blob[0]));
  auto user_key = read_key(key_path());
  if (!user_key) return fails(user_key.error());
  auto key = derive(*user_key, machine_id_, uid_);
  if (!key) return fails(key.error());

  const auto sealed = blob.subspan(1 + kNonceSize, blob.size() - 1 - kNonceSize - kTagSize);
  SecretBytes plain;
  plain.resize(sealed.size());
  const std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  unsigned char* tag = const_cast<unsigned char*>(blob.data() + blob.size() - kTagSize);
  // The steps must mirror `protect`, format byte included. The update already writes plaintext,
  // but it is unproven until the final step compares the tag, so `plain` is returned only after
  // that. A wrong key and a changed byte both show up as the same tag mismatch, hence the shared
  // message.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), blob.data() + 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, blob.data(), 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed.data(), static_cast<int>(sealed.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &n) != 1) {
    return fails("the data was protected for another user or machine, or has been changed");
  }
  return plain;
}

}  // namespace vorn::platform
