#pragma once

// Buffers for secrets: tokens, grants, keys, session records, recovery codes and
// decrypted payloads. Their storage is released only through zeroize_free_bytes,
// which overwrites every byte of the allocation first, so a secret never stays in
// freed memory. SecretBytes and SecretText are the owners to hold them in: they
// wipe on destruction, on growth (the old allocation) and leave nothing behind when
// moved from. Never put a secret in a std::string: its inline storage and its
// reallocations are freed without wiping.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn {

struct ByteBuffer {
  unsigned char* data = nullptr;  // start of the allocation; meaningless when capacity is 0
  std::size_t length = 0;         // bytes in use, never more than capacity
  std::size_t capacity = 0;       // bytes allocated
};

// Writes zeros over n bytes with writes the compiler may not remove.
void secure_zero(void* p, std::size_t n) noexcept;

// A plain text (a serialized record, a reply body) overwritten over its whole
// capacity when it goes.
struct WipedText {
  std::string text;
  ~WipedText() { secure_zero(text.data(), text.capacity()); }
};

// Zeros the used bytes, then the whole capacity, then frees the allocation. The buffer
// is left empty (no allocation) and may be reused.
void zeroize_free_bytes(ByteBuffer& buffer) noexcept;

#ifdef VORN_TEST_HOOKS
// Called with each allocation just before it is freed (after wiping): lets a test
// inspect the former storage without reading freed memory.
using ReleaseObserver = void (*)(const unsigned char* data, std::size_t capacity);
void set_release_observer(ReleaseObserver observer) noexcept;
#endif

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const unsigned char> bytes);
  explicit SecretBytes(std::string_view bytes);
  ~SecretBytes();

  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;

  void reserve(std::size_t capacity);
  void append(std::span<const unsigned char> bytes);
  void append(std::string_view bytes);
  void push_back(unsigned char byte);
  void resize(std::size_t length);  // new bytes are zero
  void clear() noexcept;            // wipes the used bytes, keeps the allocation
  void release() noexcept;          // wipes and frees

  [[nodiscard]] std::size_t size() const { return buffer_.length; }
  [[nodiscard]] std::size_t capacity() const { return buffer_.capacity; }
  [[nodiscard]] bool empty() const { return buffer_.length == 0; }
  [[nodiscard]] unsigned char* data() { return buffer_.data; }
  [[nodiscard]] const unsigned char* data() const { return buffer_.data; }
  [[nodiscard]] std::span<const unsigned char> bytes() const { return {buffer_.data, buffer_.length}; }
  [[nodiscard]] std::span<unsigned char> mutable_bytes() { return {buffer_.data, buffer_.length}; }
  [[nodiscard]] std::string_view view() const {
    return {reinterpret_cast<const char*>(buffer_.data), buffer_.length};
  }

  // Constant-time comparison of the contents (lengths compared openly).
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;

 private:
  void grow_to(std::size_t capacity);
  ByteBuffer buffer_;
};

// A secret text: bytes with a text view. Same guarantees as SecretBytes.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : bytes_(text) {}

  void append(std::string_view text) { bytes_.append(text); }
  void push_back(char c) { bytes_.push_back(static_cast<unsigned char>(c)); }
  void clear() noexcept { bytes_.clear(); }
  void release() noexcept { bytes_.release(); }

  [[nodiscard]] std::string_view view() const { return bytes_.view(); }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }
  [[nodiscard]] const SecretBytes& bytes() const { return bytes_; }

  friend bool operator==(const SecretText& a, const SecretText& b) noexcept {
    return a.bytes_ == b.bytes_;
  }

 private:
  SecretBytes bytes_;
};

}  // namespace vorn
