#include "cloud/transport.hpp"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "native_transport/curl_handles.hpp"

namespace vorn::desktop::cloud::detail {
namespace {

using native_transport::CurlEasy;
using native_transport::CurlMulti;

// The request's header lines. curl copies each line into memory it frees without
// wiping, and a line may hold a bearer or a device proof: every copy is overwritten
// before it goes. curl prints no header unless told to be verbose, which it never is.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() {
    for (curl_slist* node = list_; node != nullptr; node = node->next) secure_zero(node->data, std::strlen(node->data));
    curl_slist_free_all(list_);
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  bool add(const char* line) {
    curl_slist* grown = curl_slist_append(list_, line);
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  [[nodiscard]] curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What the callbacks gather: the final status line's code and the header lines
// after it, then the body.
struct Received {
  CURL* easy = nullptr;
  std::optional<std::size_t> limit;
  std::optional<std::uint16_t> status;
  std::vector<std::pair<std::string, std::string>> headers;
  SecretBytes body;
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& received = *static_cast<Received*>(user);
  const std::size_t length = size * count;
  const std::string_view line = trim(std::string_view(data, length));
  if (line.starts_with("HTTP/")) {
    // A new head: an interim 1xx answer is followed by the final one.
    received.headers.clear();
    const std::size_t space = line.find(' ');
    unsigned code = 0;
    if (space != std::string_view::npos) {
      const std::string_view digits = line.substr(space + 1, 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), code);
    }
    if (code >= 200 && code <= 999) received.status = static_cast<std::uint16_t>(code);
  } else if (const std::size_t colon = line.find(':'); received.status && colon != std::string_view::npos) {
    received.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  } else if (line.empty() && received.status && received.limit) {
    // The head is complete: a body announced over the limit ends the transfer.
    curl_off_t announced = -1;
    curl_easy_getinfo(received.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0 && static_cast<std::uint64_t>(announced) > *received.limit) return 0;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& received = *static_cast<Received*>(user);
  const std::size_t length = size * count;
  if (received.limit && length > *received.limit - received.body.size()) return 0;
  received.body.append(std::string_view(data, length));
  return length;
}

const char* method_text(CloudMethod method) {
  switch (method) {
    case CloudMethod::Get:
      return "GET";
    case CloudMethod::Post:
      return "POST";
    case CloudMethod::Patch:
      return "PATCH";
    case CloudMethod::Delete:
      return "DELETE";
  }
  return "GET";
}

// Failures that arose while the connection was being made: name resolution, the TCP
// connect, the proxy tunnel, the TLS handshake and the peer's certificate.
bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// A send or receive failure before the TLS handshake completed (a tunnel or
// handshake cut short) is a connection failure too.
bool during_handshake(CURL* easy, CURLcode code) {
  if (code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR && code != CURLE_GOT_NOTHING) return false;
  curl_off_t handshake_done = 0;
  return curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshake_done) == CURLE_OK && handshake_done == 0;
}

// curl's one line for the failure, with the request URL left out.
std::string transport_text(CURLcode code, const char* detail, std::string_view url) {
  std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  if (const std::size_t end = text.find_first_of("\r\n"); end != std::string::npos) text.resize(end);
  for (std::size_t at; !url.empty() && (at = text.find(url)) != std::string::npos;) text.erase(at, url.size());
  return std::string(trim(text));
}

CloudError network(const PreparedRequest& request, std::string_view reason) {
  return CloudError{"network", request.base + ": " + std::string(reason), 0, std::nullopt};
}

bool set_up(CURL* easy, PreparedRequest& request, const HeaderList& headers, Received& received, char* detail) {
  bool ok = curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kExchangeLimitMs) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HEADERDATA, &received) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received) == CURLE_OK;
  if (ok && request.method != CloudMethod::Get) {
    ok = curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_text(request.method)) == CURLE_OK;
  }
  if (ok && request.body) {
    // Sent from the caller's buffer, never copied by curl.
    ok = curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) ==
             CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->empty() ? "" : reinterpret_cast<const char*>(
                                                                                        request.body->data())) ==
             CURLE_OK;
  }
  if (ok && request.ca_file) ok = curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file->c_str()) == CURLE_OK;
  return ok;
}

// The header lines in their order: accept, user-agent, then the request's own.
// curl's own Accept, User-Agent and Content-Type give way to them; "Expect:" keeps a
// larger body from waiting for an interim answer.
bool add_headers(HeaderList& headers, const PreparedRequest& request) {
  const std::string agent = "user-agent: " + request.user_agent;
  if (!headers.add("accept: application/json") || !headers.add(agent.c_str())) return false;
  for (const SecretText& line : request.lines) {
    SecretText terminated(line.view());
    terminated.push_back('\0');
    if (!headers.add(terminated.view().data())) return false;
  }
  return (request.body || headers.add("Content-Type:")) && headers.add("Expect:");
}

}  // namespace

bool is_header_value(std::string_view value) noexcept {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

void TransferAbort::request() {
  requested_.store(true);
  const std::scoped_lock lock(mutex_);
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void TransferAbort::attach(void* multi) {
  const std::scoped_lock lock(mutex_);
  multi_ = multi;
}

Result<CloudReply, CloudError> perform_transfer(PreparedRequest& request, TransferAbort& abort) {
  native_transport::curl_global_setup();
  Received received;
  std::array<char, CURL_ERROR_SIZE> detail{};
  HeaderList headers;
  CurlEasy easy(curl_easy_init());
  CurlMulti multi(curl_multi_init());
  received.easy = easy.get();
  received.limit = request.reply_limit;
  if (!easy || !multi || !add_headers(headers, request) ||
      !set_up(easy.get(), request, headers, received, detail.data()) ||
      curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
    return fail(network(request, "the transfer could not be set up"));
  }

  abort.attach(multi.get());
  std::optional<CURLcode> result;
  while (!result && !abort.requested()) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    if (!result && curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  abort.attach(nullptr);
  curl_multi_remove_handle(multi.get(), easy.get());
  // The buffer the body was sent from is wiped here, whatever the outcome.
  request.body.reset();

  if (!result) return fail(network(request, abort.requested() ? "request abandoned" : "the transfer failed"));
  if (received.status) {
    // The status line arrived: a body cut short counts as empty.
    const bool read = *result == CURLE_OK;
    if (!read) received.body.release();
    return CloudReply{*received.status, std::move(received.headers), std::move(received.body), read};
  }
  if (*result == CURLE_OPERATION_TIMEDOUT) {
    return fail(network(request, "no answer within " + std::to_string(kExchangeLimitMs / 1000) + " s"));
  }
  if (is_connect_failure(*result) || during_handshake(easy.get(), *result)) {
    return fail(network(request, "connection failed"));
  }
  return fail(network(request, transport_text(*result, detail.data(), request.url)));
}

}  // namespace vorn::desktop::cloud::detail
