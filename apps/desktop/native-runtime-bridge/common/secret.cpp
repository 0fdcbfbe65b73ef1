/*
 * Keeps secret bytes in one heap allocation that is overwritten with zeros before it is freed.
 * Growth, move assignment, release and destruction hand the old storage to zeroize_free_bytes,
 * while clear and a shrinking resize wipe in place and keep the allocation. The contents are the
 * first length bytes of a capacity that may be larger. A ByteBuffer with capacity 0 owns nothing,
 * and that is the state a moved-from or released object is left in.
 */
#include "common/secret.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "common/release_inspector.hpp"

namespace vorn {
namespace {

#ifdef VORN_TEST_HOOKS
std::atomic<ReleaseObserver> g_release_observer{nullptr};
std::atomic<ReleaseInspector> g_release_inspector{nullptr};
#endif

unsigned char* allocate(std::size_t capacity) {
  void* p = std::malloc(capacity);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return static_cast<unsigned char*>(p);
}

}  // namespace

#ifdef VORN_TEST_HOOKS
void set_release_observer(ReleaseObserver observer) noexcept { g_release_observer.store(observer); }
void set_release_inspector(ReleaseInspector inspector) noexcept { g_release_inspector.store(inspector); }
#endif

void secure_zero(void* p, std::size_t n) noexcept {
  // Stores through a volatile pointer count as visible effects, so they are kept even though
  // nothing may read the memory again.
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] = 0;
  }
  // Keeps the stores ordered before whatever follows (the free).
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void zeroize_free_bytes(ByteBuffer& buffer) noexcept {
  if (buffer.capacity == 0) {
    buffer = ByteBuffer{};
    return;
  }
#ifdef VORN_TEST_HOOKS
  if (auto inspector = g_release_inspector.load()) {
    inspector(buffer.data, buffer.length);
  }
#endif
  secure_zero(buffer.data, buffer.length);
  buffer.length = 0;
  // Covers the spare room too: with length 10 and capacity 64 the first pass clears 10 bytes and
  // this one all 64.
  secure_zero(buffer.data, buffer.capacity);
#ifdef VORN_TEST_HOOKS
  if (auto observer = g_release_observer.load()) {
    observer(buffer.data, buffer.capacity);
  }
#endif
  std::free(buffer.data);
  buffer = ByteBuffer{};
}

SecretBytes::SecretBytes(std::span<const unsigned char> bytes) { append(bytes); }

SecretBytes::SecretBytes(std::string_view bytes) { append(bytes); }

SecretBytes::~SecretBytes() { zeroize_free_bytes(buffer_); }

SecretBytes::SecretBytes(const SecretBytes& other) { append(other.bytes()); }

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // Wipes the old contents but keeps the storage, which append reuses when the new bytes fit.
    clear();
    append(other.bytes());
  }
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : buffer_(std::exchange(other.buffer_, ByteBuffer{})) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    zeroize_free_bytes(buffer_);
    buffer_ = std::exchange(other.buffer_, ByteBuffer{});
  }
  return *this;
}

// The capacity must be at least the current length. Allocating comes first, so a failed allocation
// throws with the old contents untouched.
void SecretBytes::grow_to(std::size_t capacity) {
  // Never realloc: the old allocation must be wiped before it is freed.
  unsigned char* fresh = allocate(capacity);
  if (buffer_.length != 0) {
    std::memcpy(fresh, buffer_.data, buffer_.length);
  }
  // Saved now, because zeroize_free_bytes resets buffer_.
  const std::size_t length = buffer_.length;
  zeroize_free_bytes(buffer_);
  buffer_ = ByteBuffer{fresh, length, capacity};
}

void SecretBytes::reserve(std::size_t capacity) {
  if (capacity > buffer_.capacity) {
    grow_to(capacity);
  }
}

void SecretBytes::append(std::span<const unsigned char> bytes) {
  if (bytes.empty()) {
    return;
  }
  const std::size_t needed = buffer_.length + bytes.size();
  if (needed > buffer_.capacity) {
    // At least doubling keeps moves rare: from a capacity of 100, a need of 150 gives 200 and a
    // need of 250 gives 250.
    grow_to(std::max(needed, buffer_.capacity * 2));
  }
  std::memcpy(buffer_.data + buffer_.length, bytes.data(), bytes.size());
  buffer_.length = needed;
}

void SecretBytes::append(std::string_view bytes) {
  append(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

void SecretBytes::push_back(unsigned char byte) { append(std::span(&byte, 1)); }

void SecretBytes::resize(std::size_t length) {
  if (length > buffer_.capacity) {
    grow_to(std::max(length, buffer_.capacity * 2));
  }
  if (length > buffer_.length) {
    std::memset(buffer_.data + buffer_.length, 0, length - buffer_.length);
  } else {
    // The cut-off bytes are wiped now, since they stay inside the allocation.
    secure_zero(buffer_.data + length, buffer_.length - length);
  }
  buffer_.length = length;
}

void SecretBytes::clear() noexcept {
  if (buffer_.capacity != 0) {
    secure_zero(buffer_.data, buffer_.length);
  }
  buffer_.length = 0;
}

void SecretBytes::release() noexcept { zeroize_free_bytes(buffer_); }

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  // Gathers the differences of all bytes instead of stopping at the first, so the time taken does
  // not show where it is; only unequal lengths end early.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a.data()[i] ^ b.data()[i]);
  }
  return diff == 0;
}

}  // namespace vorn
