#pragma once

// The release server stand-in: HTTPS on 127.0.0.1 with a certificate from a test
// authority of its own, serving files of the release folder of one
// version ("/vorn-releases/desktop/<version>/<file>") as a test sets them, each with
// one of the answers below. Every connection is served on a thread of its own; the
// server counts the requests it read.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_authority.hpp"

class ReleaseServer {
 public:
  enum class Answer {
    Serve,          // 200 with a declared length
    ServeChunked,   // 200, chunked
    NotFound,       // 404
    DropMidBody,    // 200 declaring the whole length, half the body, then the connection closed
    Slow,           // nothing until the server is released or ends
  };

  explicit ReleaseServer(std::string version) : version_(std::move(version)) {
    made_ = authority_.ready();
    if (!made_) return;
    tls_.use_certificate_chain_file(authority_.server_certificate().string());
    tls_.use_private_key_file(authority_.server_key().string(), boost::asio::ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { accept_loop(); });
  }

  ~ReleaseServer() {
    {
      const std::scoped_lock lock(mutex_);
      ending_ = true;
    }
    released_.notify_all();
    if (accepting_.joinable()) {
      // A connection of its own wakes the accept, which then sees the end.
      boost::asio::ip::tcp::socket wake(io_);
      boost::system::error_code ec;
      wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
      accepting_.join();
    }
    std::vector<std::thread> serving;
    {
      const std::scoped_lock lock(mutex_);
      serving.swap(connections_);
      // Connections a client keeps open end here.
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : serving) t.join();
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // False when the openssl tool could not make the certificates.
  [[nodiscard]] bool ready() const { return made_; }
  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::filesystem::path ca_file() const { return authority_.ca_file(); }

  void set_file(const std::string& name, std::string body, Answer answer = Answer::Serve) {
    const std::scoped_lock lock(mutex_);
    files_[name] = {std::move(body), answer};
  }
  [[nodiscard]] int requests() const { return requests_.load(); }

 private:
  struct File {
    std::string body;
    Answer answer = Answer::Serve;
  };
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      const std::scoped_lock lock(mutex_);
      if (ending_) return;
      open_.insert(socket.native_handle());
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    const int fd = socket.native_handle();
    Stream stream(std::move(socket), tls_);
    struct Forget {
      ReleaseServer* server;
      int fd;
      ~Forget() {
        const std::scoped_lock lock(server->mutex_);
        server->open_.erase(fd);
      }
    } forget{this, fd};
    boost::system::error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::empty_body> request;
      http::read(stream, buffer, request, ec);
      if (ec) return;
      ++requests_;
      const std::string prefix = "/vorn-releases/desktop/" + version_ + "/";
      const std::string target(request.target());
      File file{"", Answer::NotFound};
      {
        const std::scoped_lock lock(mutex_);
        if (target.starts_with(prefix)) {
          if (auto it = files_.find(target.substr(prefix.size())); it != files_.end()) file = it->second;
        }
      }
      if (!answer(stream, file, request.keep_alive())) return;
    }
  }

  // Writes one answer; false when the connection is done with.
  bool answer(Stream& stream, const File& file, bool keep_alive) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    if (file.answer == Answer::Slow) {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [&] { return ending_; });
      return false;
    }
    if (file.answer == Answer::DropMidBody) {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.body.size()) + "\r\n\r\n";
      boost::asio::write(stream, boost::asio::buffer(head), ec);
      boost::asio::write(stream, boost::asio::buffer(file.body.data(), file.body.size() / 2), ec);
      stream.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      stream.next_layer().close(ec);
      return false;
    }
    http::response<http::string_body> response;
    response.version(11);
    response.result(file.answer == Answer::NotFound ? http::status::not_found : http::status::ok);
    response.body() = file.answer == Answer::NotFound ? std::string("not found") : file.body;
    if (file.answer == Answer::ServeChunked) {
      response.chunked(true);
    } else {
      response.prepare_payload();
    }
    response.keep_alive(keep_alive);
    http::write(stream, response, ec);
    return !ec && keep_alive;
  }

  std::string version_;
  TestAuthority authority_{"vorn test release CA"};
  bool made_ = false;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread accepting_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool ending_ = false;
  std::map<std::string, File> files_;
  std::vector<std::thread> connections_;
  std::set<int> open_;
  std::atomic<int> requests_{0};
};
