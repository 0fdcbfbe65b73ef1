/*
 * Downloads three release documents at once over HTTPS with libcurl's multi interface and gives
 * back either all their bodies or one failure reason. Each transfer has its own Fetch record,
 * which libcurl passes to the header and body callbacks; they note a failure there and stop the
 * transfer, and the driving loop turns finished transfers into a reason. The coroutine at the end
 * asks the cache first, runs the blocking download on another executor, and takes the cache lock a
 * second time to store the result.
 */
#include "native_transport/release_proof.hpp"

#include <curl/curl.h>

#include <array>
#include <utility>

#include "daemon/tasks.hpp"
#include "native_transport/curl_handles.hpp"

#ifdef VORN_TEST_HOOKS
#include "platform/environment.hpp"
#endif

namespace vorn::desktop::native_transport {
namespace {

// It begins and ends with a slash, so the server text in front needs none at its end and the
// version can follow directly.
constexpr std::string_view kReleasePath = "/vorn-releases/desktop/";

using Easy = CurlEasy;
using Multi = CurlMulti;

// One of the three GETs: its limit, the body read so far, and the failure its
// callbacks found (which ends the transfer).
struct Fetch {
  std::string_view name;
  std::size_t limit = 0;
  std::string body;
  std::optional<PreflightFailure> failure;
  bool head_checked = false;
  Easy easy;
};

// Status and announced length, judged once the head is complete (the blank line).
bool head_acceptable(Fetch& fetch) {
  long status = 0;
  curl_easy_getinfo(fetch.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // libcurl reports -1 when the reply announced no length; such a reply passes here and on_body
  // alone holds it to the limit. The sign must be tested before the cast, since -1 as an unsigned
  // 64-bit number would exceed the limit.
  curl_off_t announced = -1;
  curl_easy_getinfo(fetch.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  return status == 200 && (announced < 0 || static_cast<std::uint64_t>(announced) <= fetch.limit);
}

// libcurl passes one complete header line per call. Returning 0 for a non-empty line makes it
// abort the transfer with a write error, so the failure is noted first for outcome to find.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& fetch = *static_cast<Fetch*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") {
    fetch.head_checked = true;
    if (!head_acceptable(fetch)) {
      fetch.failure = PreflightFailure::Unusable;
      return 0;
    }
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& fetch = *static_cast<Fetch*>(user);
  const std::size_t length = size * count;
  // The held body never exceeds the limit, so this subtraction cannot wrap. With a limit of 8,192
  // and 8,000 bytes held, a chunk of 192 still fits and one of 193 ends the transfer.
  if (length > fetch.limit - fetch.body.size()) {
    fetch.failure = PreflightFailure::Unusable;
    return 0;
  }
  fetch.body.append(data, length);
  return length;
}

// The handle keeps a pointer to `fetch` for both callbacks, so the record must stay at its address
// until the transfer is over.
bool set_up(Fetch& fetch, const ReleaseSource& source) {
  fetch.easy.reset(curl_easy_init());
  CURL* easy = fetch.easy.get();
  if (easy == nullptr) return false;
  // libcurl copies string options, so this local text may go when the function returns.
  const std::string url = source.folder + std::string(fetch.name);
  // The first refused option ends the chain and the fetch is not started, so no request goes out
  // without, say, its HTTPS restriction or its callbacks. CURLOPT_NOSIGNAL keeps libcurl from
  // using signals for timeouts, which matters on a worker thread.
  bool ok = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(kReleaseFetchLimit.count())) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HEADERDATA, &fetch) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fetch) == CURLE_OK;
  if (ok && source.ca_file) ok = curl_easy_setopt(easy, CURLOPT_CAINFO, source.ca_file->c_str()) == CURLE_OK;
  return ok;
}

// The reason of a finished transfer: its callbacks' finding, else the transport's.
std::optional<PreflightFailure> outcome(Fetch& fetch, CURLcode code) {
  // This must come before the switch: a transfer stopped by a callback arrives as a write error,
  // which the default case would report as Offline.
  if (fetch.failure) return fetch.failure;
  switch (code) {
    case CURLE_OK:
      // A head that ended without its blank line never reached the check.
      if (!fetch.head_checked && !head_acceptable(fetch)) return PreflightFailure::Unusable;
      return std::nullopt;
    // These codes mean that the request could not be set up on this side, so they say nothing
    // about the network.
    case CURLE_FAILED_INIT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_OUT_OF_MEMORY:
      return PreflightFailure::Unusable;
    default:
      return PreflightFailure::Offline;
  }
}

}  // namespace

std::string_view failure_name(PreflightFailure failure) {
  switch (failure) {
    case PreflightFailure::Offline:
      return "Offline";
    case PreflightFailure::Unusable:
      return "Unusable";
    case PreflightFailure::Service:
      return "Service";
  }
  // Reached only by a value outside the enumerators.
  return "Service";
}

ReleaseSource release_source(std::string_view version) {
  ReleaseSource source;
  std::string server = VORN_RELEASE_SERVER;
#ifdef VORN_TEST_HOOKS
  if (auto stand_in = platform::environment_variable("VORN_TEST_RELEASE_SERVER")) server = std::move(*stand_in);
  source.ca_file = platform::environment_variable("VORN_TEST_RELEASE_CA");
#endif
  // For version "1.2.0" the folder ends in "/vorn-releases/desktop/1.2.0/", and set_up appends the
  // document's name to it.
  source.folder = server + std::string(kReleasePath) + std::string(version) + "/";
  return source;
}

Result<ReleaseProof, PreflightFailure> fetch_release_proof(const ReleaseSource& source) {
  curl_global_setup();
  // The order matches the members of ReleaseProof, because the bodies are moved out by index at
  // the end. The array does not grow or move, which keeps the pointers given to the callbacks
  // valid.
  std::array<Fetch, 3> fetches{{
      {"release.json", kReleaseLimit, {}, {}, false, {}},
      {"SHA256SUMS.txt", kSumsLimit, {}, {}, false, {}},
      {"SHA256SUMS.txt.minisig", kSignatureLimit, {}, {}, false, {}},
  }};
  Multi multi(curl_multi_init());
  if (!multi) return fail(PreflightFailure::Unusable);
  for (Fetch& fetch : fetches) {
    if (!set_up(fetch, source) || curl_multi_add_handle(multi.get(), fetch.easy.get()) != CURLM_OK) {
      // Fetches after the failing one have no handle yet and are skipped. The failing one may have
      // a handle that was never added, for which the removal does nothing.
      for (Fetch& added : fetches) {
        if (added.easy) curl_multi_remove_handle(multi.get(), added.easy.get());
      }
      return fail(PreflightFailure::Unusable);
    }
  }

  std::optional<PreflightFailure> failure;
  std::size_t finished = 0;
  int running = 1;
  while (!failure && finished < fetches.size()) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      failure = PreflightFailure::Offline;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      for (Fetch& fetch : fetches) {
        if (fetch.easy.get() != message->easy_handle) continue;
        ++finished;
        // Several transfers can finish in one round; the first reason found stays and later ones
        // do not replace it.
        if (auto reason = outcome(fetch, message->data.result); reason && !failure) failure = reason;
      }
    }
    // Without the test of `running`, a round with no active transfer but fewer than three
    // completion messages would keep polling; the check after the loop reports that case as
    // Offline.
    if (failure || finished == fetches.size() || running == 0) break;
    // Waits for socket activity, at most 100 ms, so the loop neither spins nor sleeps past a
    // timeout for long.
    if (curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr) != CURLM_OK) failure = PreflightFailure::Offline;
  }
  if (!failure && finished < fetches.size()) failure = PreflightFailure::Offline;
  // The first failure abandons the transfers still running.
  for (Fetch& fetch : fetches) curl_multi_remove_handle(multi.get(), fetch.easy.get());
  if (failure) return fail(*failure);
  return ReleaseProof{std::move(fetches[0].body), std::move(fetches[1].body), std::move(fetches[2].body)};
}

boost::asio::awaitable<Result<ReleaseProof, PreflightFailure>> native_release_metadata(
    ReleaseProofCache& cache, boost::asio::any_io_executor blocking, std::string version) {
  {
    // The inner block releases the lock before the co_await below. `*held` is the guard, `**held`
    // the optional and `***held` the proof, which is returned as a copy so that the cache keeps
    // its own.
    auto held = cache.lock();
    if (!held) co_return fail(PreflightFailure::Unusable);
    if (**held) co_return ***held;
  }
  // A named work object: a lambda made inside the awaited expression would not
  // outlive it with this compiler.
  auto work = [source = release_source(version)] { return fetch_release_proof(source); };
  auto fetched = co_await daemon::run_blocking(std::move(blocking), std::move(work));
  // There are two layers of failure: the outer one is from running the work at all, the inner one
  // is the reason fetch_release_proof gave. Both return before the cache is touched, so a later
  // call tries the download again.
  if (!fetched) co_return fail(PreflightFailure::Unusable);
  if (!*fetched) co_return fail(fetched->error());
  auto held = cache.lock();
  if (!held) co_return fail(PreflightFailure::Unusable);
  **held = std::move(**fetched);
  co_return ***held;
}

}  // namespace vorn::desktop::native_transport
