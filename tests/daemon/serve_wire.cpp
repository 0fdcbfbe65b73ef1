/*
 * Answers connections with the raw bytes of a file, so that a test controls every byte the client
 * sees. serve does the preparing, listening and accepting, and calls answer_connection with each
 * accepted descriptor. That function cuts requests out of a buffer, prints each one, then builds
 * and writes its answer until the client leaves.
 */
#include "serve_wire.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "request_texts.hpp"
#include "serve.hpp"

namespace vornd_test {
namespace {

// Globals because a ConnectionHandler is a plain function pointer that receives only the
// descriptor. Both are set before serve starts any thread and only read afterwards.
std::string answer_file;
std::size_t answer_piece = 0;

// Appends what the socket gives; false once it closed or failed.
bool receive(int fd, std::string& into) {
  char chunk[4096];
  const auto n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  into.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// The leading line break ties the match to the start of a header line, so "X-Content-Length" does
// not count. The searched text is 17 characters long, and stoul skips the space after it. Without
// the header the body length is 0.
std::size_t content_length(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find("\r\ncontent-length:");
  return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
}

// One request off the front of `buffer`; empty once the client has gone.
std::string next_request(int fd, std::string& buffer) {
  std::size_t head = std::string::npos;
  while ((head = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!receive(fd, buffer)) return {};
  }
  // With the blank line at offset 60 and a Content-Length of 5, the request is 60 + 4 + 5 = 69
  // bytes. Anything beyond stays in the buffer for the next call.
  const std::size_t total = head + 4 + content_length(std::string_view(buffer).substr(0, head));
  while (buffer.size() < total) {
    if (!receive(fd, buffer)) return {};
  }
  std::string request = buffer.substr(0, total);
  buffer.erase(0, total);
  return request;
}

std::string answer_for(const std::string& request) {
  std::ifstream in(answer_file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string nonce = nonce_of(request.substr(request.find("\r\n\r\n") + 4));
  for (auto at = bytes.find("{{nonce}}"); at != std::string::npos; at = bytes.find("{{nonce}}", at)) {
    // 9 is the length of "{{nonce}}". Other bytes stay as they are, so a Content-Length in the
    // file must already allow for the nonce's length.
    bytes.replace(at, 9, nonce);
  }
  return bytes;
}

void write_answer(int fd, std::string_view bytes) {
  const std::size_t piece = answer_piece == 0 ? bytes.size() : answer_piece;
  while (!bytes.empty()) {
    // Ten bytes with a piece of 4 go out as 4, 4 and 2. MSG_NOSIGNAL turns a vanished client into
    // an error return instead of a SIGPIPE that would kill the process.
    const auto n = ::send(fd, bytes.data(), std::min(piece, bytes.size()), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    // Separate pieces reach the client as separate segments.
    if (!bytes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void answer_connection(int fd) {
  // Without TCP_NODELAY the kernel could hold back small pieces and merge them into one segment.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::string buffer;
  for (std::string request = next_request(fd, buffer); !request.empty(); request = next_request(fd, buffer)) {
    print_line("request " + vorn::json::to_compact_text(vorn::json::JsonValue(request)));
    const std::string answer = answer_for(request);
    if (answer.empty()) {
      while (receive(fd, buffer)) {
      }
      break;
    }
    write_answer(fd, answer);
  }
  ::close(fd);
}

}  // namespace

int serve_wire(std::string_view argument, std::string_view host, std::string_view file, std::size_t piece) {
  answer_file = std::string(file);
  answer_piece = piece;
  return serve(argument, host, answer_connection);
}

}  // namespace vornd_test
