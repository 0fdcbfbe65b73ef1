#pragma once

// The account-service stand-in: HTTPS on 127.0.0.1 with a certificate from a test
// authority of its own, answering each request by the reply scripted for its method
// and path (the target without its query), and recording every request it read.
// Requests under "/v1/auth/native/" are answered only when their device proof holds
// for the registered device, as the service checks it; otherwise with the service's
// 401 "auth.native.invalid_proof". A CONNECT proxy stand-in beside it records the
// tunnels it opened. Every connection is served on a thread of its own.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proof_check.hpp"

namespace vorn::test {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct ScriptedReply {
  enum class Kind {
    Answer,             // the status, header lines and body below
    Hold,               // that answer once the test releases it
    Silent,             // no answer at all
    CloseAfterRequest,  // the connection closed as soon as the request has been read
  };
  Kind kind = Kind::Answer;
  unsigned status = 200;
  HeaderLines headers;  // in order, repeats kept; the content length is added
  std::string body;
  bool chunked = false;  // the body sent in chunks, its length never announced
  // When set, the body is made from the request's body as it arrives (a reply that
  // names what its request named, such as a fresh idempotency key).
  std::function<std::string(const std::string& request_body)> body_of_request{};
};

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderLines headers;  // as received, in order
  std::string body;
  // Native-auth requests only: empty when the device proof held, else what failed.
  std::string proof_fault;
};

class AccountServer {
 public:
  AccountServer();
  ~AccountServer();
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  // False when the certificates could not be made or the port not opened.
  [[nodiscard]] bool ready() const;
  [[nodiscard]] std::string origin() const;  // "https://127.0.0.1:<port>"
  [[nodiscard]] std::filesystem::path ca_file() const;

  // The reply to every request with this method and path; unscripted ones get 404.
  void script(const std::string& method, const std::string& path, ScriptedReply reply);
  // Replies given in turn to the requests with this method and path, the last one
  // to every request after it; an empty list unscripts them.
  void script_sequence(const std::string& method, const std::string& path, std::vector<ScriptedReply> replies);
  // Held replies are answered, now and from now on.
  void release();
  // The device whose proofs native-auth requests must carry.
  void register_device(RegisteredDevice device);
  // The service's clock for the proof's time, in unix seconds; until set, the system clock.
  void set_proof_time(std::int64_t unix_s);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // Connections whose client closed them (or reset them) while the stand-in waited.
  [[nodiscard]] std::size_t peer_closes() const;
  // Wait, within a bound that only a failing test reaches, until the count is reached.
  bool wait_for_requests(std::size_t count) const;
  bool wait_for_peer_closes(std::size_t count) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A CONNECT proxy on 127.0.0.1 that opens each requested tunnel and relays bytes.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  [[nodiscard]] std::string url() const;  // "http://127.0.0.1:<port>"
  // The CONNECT targets ("127.0.0.1:<port>") of the tunnels opened, in order.
  [[nodiscard]] std::vector<std::string> tunnels() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorn::test
