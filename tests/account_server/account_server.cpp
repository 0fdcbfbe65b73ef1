/*
 * Runs two loopback servers for tests: a TLS server that records HTTP requests and answers them
 * from scripted replies, and a CONNECT proxy that relays bytes and records its targets. Both rest
 * on a listener that gives each accepted connection a thread making blocking calls. Those threads
 * share a State under its mutex with the test's calls, which script replies, release held
 * connections and wait for what was recorded. At the end, blocked connections are woken and their
 * threads joined before the State they use is destroyed.
 */
#include "account_server.hpp"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "test_authority.hpp"

namespace vorn::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Long enough for a loaded machine; only a failing test waits this long.
constexpr std::chrono::seconds kWaitBound{60};

// A loopback listener whose accepted connections each run `serve` on a thread of
// their own. Ending shuts every open connection down and joins the threads.
class Listener {
 public:
  using Serve = std::function<void(tcp::socket)>;

  explicit Listener(Serve serve) : serve_(std::move(serve)) {
    boost::system::error_code ec;
    acceptor_.open(tcp::v4(), ec);
    // Port 0 lets the system pick a free port, so several servers can run side by side.
    if (!ec) acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0}, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    // A failed set-up leaves the port at 0, which AccountServer takes as not ready, and starts no
    // accept thread for stop to join.
    if (ec) return;
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { accept_loop(); });
  }

  ~Listener() { stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Run by the owner's destructor before the state its connections use goes.
  void stop() {
    {
      const std::scoped_lock lock(mutex_);
      // The owner calls stop and the destructor calls it again; the second call finds the flag set
      // and does nothing.
      if (ending_) return;
      ending_ = true;
    }
    if (accepting_.joinable()) {
      // Shutting the listener down wakes the blocked accept.
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      // Once the accept thread is joined, no connection can be added behind the swap below.
      accepting_.join();
    }
    std::vector<std::thread> serving;
    {
      const std::scoped_lock lock(mutex_);
      // The threads are moved out so that they can be joined without the lock. Each one takes this
      // mutex when its connection ends, so joining them under it would deadlock.
      serving.swap(threads_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : serving) t.join();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      // Held until the descriptor and the thread are both listed, so stop sees the two together. A
      // connection accepted once ending has begun is dropped when its socket goes out of scope.
      const std::scoped_lock lock(mutex_);
      if (ec || ending_) return;
      const int fd = socket.native_handle();
      open_.insert(fd);
      // A finished thread stays in the list until stop joins it.
      threads_.emplace_back([this, fd, s = std::move(socket)]() mutable {
        serve_(std::move(s));
        const std::scoped_lock forget(mutex_);
        open_.erase(fd);
      });
    }
  }

  Serve serve_;
  // Declared before the acceptor, which is built from it. It is never run, as the calls on its
  // sockets block.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread accepting_;
  std::mutex mutex_;
  bool ending_ = false;
  std::vector<std::thread> threads_;
  std::set<int> open_;
};

// Waits until `fd` can be read (or has ended) or one of the wake-ups is signalled;
// true for `fd`.
bool readable_before(int fd, int wake, int other_wake) {
  // A negative other_wake leaves the third entry out of the poll, so two descriptors are watched
  // instead of three.
  std::array<pollfd, 3> fds{{{fd, POLLIN, 0}, {wake, POLLIN, 0}, {other_wake, POLLIN, 0}}};
  // Repeats a poll that fails, as it does when a signal interrupts it.
  while (::poll(fds.data(), other_wake < 0 ? 2 : 3, -1) < 0) {
  }
  // False means that only a wake-up was signalled; the caller then looks at its flags again.
  return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

struct AccountServer::State {
  TestAuthority authority{"vorn test account CA"};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  // Signalled once and never read, so they stay readable: the release, the end.
  int released_wake = ::eventfd(0, EFD_CLOEXEC);
  int ending_wake = ::eventfd(0, EFD_CLOEXEC);
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Per method and path: the replies in turn, and how many were given.
  struct Sequence {
    std::vector<ScriptedReply> replies;
    std::size_t given = 0;
  };
  // The path in the key has no query string.
  std::map<std::pair<std::string, std::string>, Sequence> replies;
  std::vector<RecordedRequest> requests;
  std::size_t peer_closes = 0;
  std::optional<RegisteredDevice> device;
  std::optional<std::int64_t> proof_time;
  // Kept for the server's whole life, so the proof check gets the same set whichever connection a
  // request comes on.
  std::set<std::string> request_ids;
  bool released = false;
  bool ending = false;
  bool made = false;
  std::unique_ptr<Listener> listener;

  using Stream = asio::ssl::stream<tcp::socket>;

  static void signal(int wake) {
    // An eventfd takes writes of eight bytes, hence the 64-bit value.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
  }

  void note_peer_close() {
    // Takes the lock itself, so callers must not hold it.
    const std::scoped_lock lock(mutex);
    ++peer_closes;
    changed.notify_all();
  }

  // Holds the connection until the test releases it (when `answer_on_release`) or
  // the stand-in ends; true when the reply is to be written. A client that closes
  // meanwhile is counted.
  bool hold(Stream& stream, bool answer_on_release) {
    const int fd = stream.next_layer().native_handle();
    for (;;) {
      {
        // The flags are checked before every poll, and release and the destructor set theirs
        // before signalling. A change is therefore seen either here or through the wake-up.
        const std::scoped_lock lock(mutex);
        if (ending) return false;
        if (answer_on_release && released) return true;
      }
      // Without answer_on_release the release descriptor is not watched: it stays readable once
      // signalled, and the loop would spin on it without ever returning.
      if (!readable_before(fd, ending_wake, answer_on_release ? released_wake : -1)) continue;
      std::array<char, 256> scratch{};
      boost::system::error_code ec;
      // Bytes that arrive while the connection is held are discarded; only a failed read ends the
      // wait here.
      stream.read_some(asio::buffer(scratch), ec);
      if (ec) {
        note_peer_close();
        return false;
      }
    }
  }

  void serve(tcp::socket socket) {
    Stream stream(std::move(socket), tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    // A failed handshake is neither recorded nor counted as a close by the peer.
    if (ec) return;
    // Lives across requests, because a read may already take in bytes of the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      http::read(stream, buffer, request, ec);
      if (ec) {
        // These are the forms in which a client's close shows up, such as stream_truncated when
        // TCP ends without a TLS close. Other errors, a malformed request for instance, end the
        // connection uncounted.
        if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
            ec == asio::error::connection_reset) {
          note_peer_close();
        }
        return;
      }
      // The answer for a method and path without a script.
      ScriptedReply reply{ScriptedReply::Kind::Answer, 404, {}, "not found"};
      {
        const std::scoped_lock lock(mutex);
        RecordedRequest recorded{std::string(request.method_string()), std::string(request.target()), {},
                                 request.body(), {}};
        for (const auto& field : request) {
          recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        // Replies are looked up without the query, so "/a?b=1" finds the script for "/a", while
        // the recorded target keeps it. Without a question mark the whole target is taken.
        const std::string path = recorded.target.substr(0, recorded.target.find('?'));
        if (auto it = replies.find({recorded.method, path}); it != replies.end()) {
          Sequence& sequence = it->second;
          // The last reply repeats: with two scripted, successive requests get index 0, 1, 1 and
          // so on. The list is never empty here, since script_sequence erases the entry instead,
          // so the subtraction cannot wrap.
          reply = sequence.replies[std::min(sequence.given, sequence.replies.size() - 1)];
          ++sequence.given;
        }
        // Runs with the mutex held, so the test's function must not call back into this server's
        // methods.
        if (reply.body_of_request) reply.body = reply.body_of_request(recorded.body);
        if (path.starts_with("/v1/auth/native/")) {
          // The check comes after the scripted reply was taken, so a refused request still uses up
          // its turn. The 401 replaces the whole reply, even one that would have held or closed
          // the connection.
          recorded.proof_fault = proof_fault(recorded, path);
          if (!recorded.proof_fault.empty()) {
            reply = {ScriptedReply::Kind::Answer, 401, {},
                     R"({"error":"auth.native.invalid_proof","message":"the device proof does not hold"})"};
          }
        }
        // Recorded before anything is sent, so a test can wait for a request whose reply is still
        // being held.
        requests.push_back(std::move(recorded));
        changed.notify_all();
      }
      using Kind = ScriptedReply::Kind;
      if (reply.kind == Kind::CloseAfterRequest) {
        // Closes the TCP connection with neither a response nor a TLS close.
        stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        stream.next_layer().close(ec);
        return;
      }
      // Only Hold is answered after the release; the remaining kinds wait until the client closes
      // or the server ends. The lock is free by now, as hold takes it itself.
      if (reply.kind != Kind::Answer && !hold(stream, reply.kind == Kind::Hold)) return;
      http::response<http::string_body> response;
      response.version(11);
      response.result(reply.status);
      for (const auto& [name, value] : reply.headers) response.insert(name, value);
      response.body() = reply.body;
      // A chunked response carries no Content-Length; prepare_payload sets one for the plain kind.
      if (reply.chunked) {
        response.chunked(true);
      } else {
        response.prepare_payload();
      }
      response.keep_alive(request.keep_alive());
      http::write(stream, response, ec);
      if (ec || !request.keep_alive()) return;
    }
  }

  // With the lock held.
  std::string proof_fault(const RecordedRequest& request, const std::string& path) {
    // Until a device is registered, every request under the native path is refused.
    if (!device) return "no registered device";
    const std::int64_t now =
        proof_time ? *proof_time
                   : std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The proof is checked against the path without its query.
    return check_device_proof({request.method, path, request.headers, request.body}, *device, now, request_ids);
  }

  bool wait_until(const std::function<bool()>& reached) const {
    std::unique_lock lock(mutex);
    // The condition runs with the lock held and may read the state directly. The result is false
    // if it still does not hold after the time limit.
    return changed.wait_for(lock, kWaitBound, reached);
  }
};

AccountServer::AccountServer() : state_(std::make_unique<State>()) {
  State& s = *state_;
  // Returning early leaves made false and no listener, so origin reports port 0.
  if (!s.authority.ready() || s.released_wake < 0 || s.ending_wake < 0) return;
  s.tls.use_certificate_chain_file(s.authority.server_certificate().string());
  s.tls.use_private_key_file(s.authority.server_key().string(), asio::ssl::context::pem);
  // The listener accepts as soon as it exists, so the certificate and key are loaded before it.
  s.listener = std::make_unique<Listener>([&s](tcp::socket socket) { s.serve(std::move(socket)); });
  s.made = s.listener->port() != 0;
}

AccountServer::~AccountServer() {
  {
    const std::scoped_lock lock(state_->mutex);
    // The flag is set before the wake-up, so a held connection that wakes finds it.
    state_->ending = true;
  }
  State::signal(state_->ending_wake);
  // Joins the connection threads first, because held ones poll the two descriptors closed below.
  if (state_->listener) state_->listener->stop();
  for (const int fd : {state_->released_wake, state_->ending_wake}) {
    if (fd >= 0) ::close(fd);
  }
}

bool AccountServer::ready() const { return state_->made; }

std::string AccountServer::origin() const {
  return "https://127.0.0.1:" + std::to_string(state_->listener ? state_->listener->port() : 0);
}

std::filesystem::path AccountServer::ca_file() const { return state_->authority.ca_file(); }

void AccountServer::script(const std::string& method, const std::string& path, ScriptedReply reply) {
  std::vector<ScriptedReply> replies;
  replies.push_back(std::move(reply));
  script_sequence(method, path, std::move(replies));
}

void AccountServer::script_sequence(const std::string& method, const std::string& path,
                                    std::vector<ScriptedReply> replies) {
  const std::scoped_lock lock(state_->mutex);
  // An empty list removes the script and brings back the 404; any other list replaces the old one
  // and starts again at its first reply.
  if (replies.empty()) {
    state_->replies.erase({method, path});
  } else {
    state_->replies[{method, path}] = State::Sequence{std::move(replies), 0};
  }
}

void AccountServer::release() {
  {
    const std::scoped_lock lock(state_->mutex);
    // Never reset, so Hold replies requested after the release are answered at once.
    state_->released = true;
  }
  State::signal(state_->released_wake);
}

void AccountServer::register_device(RegisteredDevice device) {
  const std::scoped_lock lock(state_->mutex);
  state_->device = std::move(device);
}

void AccountServer::set_proof_time(std::int64_t unix_s) {
  const std::scoped_lock lock(state_->mutex);
  // From here on proofs are judged at this fixed time instead of the system clock's.
  state_->proof_time = unix_s;
}

std::vector<RecordedRequest> AccountServer::requests() const {
  const std::scoped_lock lock(state_->mutex);
  // Returns a copy, so the test can read it while connections go on recording.
  return state_->requests;
}

std::size_t AccountServer::peer_closes() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->peer_closes;
}

bool AccountServer::wait_for_requests(std::size_t count) const {
  // Counts from the server's start, not from the previous wait; more than count also satisfies it.
  return state_->wait_until([&] { return state_->requests.size() >= count; });
}

bool AccountServer::wait_for_peer_closes(std::size_t count) const {
  return state_->wait_until([&] { return state_->peer_closes >= count; });
}

struct ConnectProxy::State {
  mutable std::mutex mutex;
  std::vector<std::string> tunnels;
  std::unique_ptr<Listener> listener;

  // Relays bytes both ways until either side ends.
  static void relay(int a, int b) {
    std::array<pollfd, 2> fds{{{a, POLLIN, 0}, {b, POLLIN, 0}}};
    std::array<char, 16384> chunk{};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::read(fds[i].fd, chunk.data(), chunk.size());
        // The end of either side ends the tunnel in both directions. A half-closed connection is
        // not carried on.
        if (got <= 0) return;
        // A write may take only part of the chunk, so the rest is sent before the next read.
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t put = ::write(fds[1 - i].fd, chunk.data() + sent, static_cast<std::size_t>(got - sent));
          if (put <= 0) return;
          sent += put;
        }
      }
    }
  }

  void serve(tcp::socket client) {
    asio::streambuf received;
    boost::system::error_code ec;
    asio::read_until(client, received, "\r\n\r\n", ec);
    if (ec) return;
    // The read can go past the blank line, so everything received is kept and split below.
    const std::string all(asio::buffers_begin(received.data()), asio::buffers_end(received.data()));
    // "CONNECT host:port HTTP/1.1"; bytes read past the head belong to the tunnel.
    const std::string line = all.substr(0, all.find("\r\n"));
    const std::string early = all.substr(all.find("\r\n\r\n") + 4);
    if (!line.starts_with("CONNECT ")) return;
    const std::string target = line.substr(8, line.find(' ', 8) - 8);
    const std::size_t colon = target.rfind(':');
    if (colon == std::string::npos) return;
    tcp::socket upstream(client.get_executor());
    upstream.connect({asio::ip::make_address(target.substr(0, colon), ec),
                      static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)))},
                     ec);
    if (ec) return;
    {
      const std::scoped_lock lock(mutex);
      // Recorded once the upstream connection stands but before the client hears of it, so a test
      // that has its tunnel also finds it listed.
      tunnels.push_back(target);
    }
    const std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
    asio::write(client, asio::buffer(established), ec);
    if (ec) return;
    // Sent ahead of the relay, which reads only from the sockets and would lose what is already in
    // the buffer.
    if (!early.empty()) asio::write(upstream, asio::buffer(early), ec);
    // Both sockets keep owning their descriptors and close when this returns. At the end the
    // listener shuts down only the client's side; the relay then reads its end and returns, which
    // closes the upstream too.
    relay(client.native_handle(), upstream.native_handle());
  }
};

ConnectProxy::ConnectProxy() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.listener = std::make_unique<Listener>([&s](tcp::socket socket) { s.serve(std::move(socket)); });
}

// Joins the connection threads while the mutex and the list they use still exist.
ConnectProxy::~ConnectProxy() { state_->listener->stop(); }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(state_->listener->port()); }

std::vector<std::string> ConnectProxy::tunnels() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->tunnels;
}

}  // namespace vorn::test
