#pragma once

// Owners of libcurl's easy and multi handles, and its once-only global set-up, for
// the program's HTTPS clients (the release proof, the account service).

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vorn::desktop::native_transport {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlEasy = std::unique_ptr<CURL, EasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, MultiDeleter>;

// Before the first handle is made; curl's global set-up is not thread-safe.
inline void curl_global_setup() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace vorn::desktop::native_transport
