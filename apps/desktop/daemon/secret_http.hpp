/*
 * Gives Beast message types whose storage is cleared on release. WipingAllocator backs the header
 * fields and the flat read buffer, while SecretBody's reader appends each received piece to the
 * parser's SecretBytes value. SecretResponseParser joins the two, so header fields and body each
 * go to storage of their own kind.
 */
#pragma once

// Beast's parts for messages that may carry secrets: header memory overwritten
// with zeros before it goes back, and a reply body read straight into a secret
// buffer.

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/secret.hpp"

namespace vorn::desktop::daemon {

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  // Containers rebind the allocator to their own element types through this conversion. It carries
  // no state, so any two of the same type compare equal.
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    // The count is in elements, so it is scaled to bytes; the wipe must come first, while the
    // block is still owned.
    secure_zero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) = default;
};

using WipingFields = boost::beast::http::basic_fields<WipingAllocator<char>>;
using WipingBuffer = boost::beast::basic_flat_buffer<WipingAllocator<char>>;

struct SecretBody {
  using value_type = SecretBytes;

  class reader {
   public:
    template <bool isRequest, class F>
    reader(boost::beast::http::header<isRequest, F>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
      std::size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        body_.append(std::span(static_cast<const unsigned char*>(b.data()), b.size()));
        n += b.size();
      }
      ec = {};
      // Tells the parser how much was consumed: pieces of 10 and 6 bytes give 16.
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using SecretResponseParser = boost::beast::http::response_parser<SecretBody, WipingAllocator<char>>;

}  // namespace vorn::desktop::daemon
