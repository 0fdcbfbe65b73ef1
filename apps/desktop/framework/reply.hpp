#pragma once

// The single-use answer channel of one invocation from a page.

#include <functional>
#include <memory>
#include <string>

namespace vorn::fw {

// Answers one invocation exactly once. Move-only; answering consumes it, so a
// second answer does not compile without an explicit std::move, and a moved-from
// or answered Reply ignores further answers. A Reply destroyed unanswered answers
// with an error, so every invocation the page makes settles.
class Reply {
 public:
  // success and error carry a JSON text; bytes carry a raw reply (the page gets
  // an ArrayBuffer), as file contents are answered.
  enum class Kind { success, error, bytes };
  // Receives (kind, text) exactly once; may be called on any thread.
  using Deliver = std::function<void(Kind kind, std::string text)>;

  Reply() = default;
  explicit Reply(Deliver deliver);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // json is a complete JSON text (null, a value, a string holding a message, an
  // error object). Returns false when this Reply had already been used.
  bool resolve(std::string json) &&;
  bool reject(std::string json) &&;
  bool resolve_bytes(std::string bytes) &&;

  // Whether an answer can still be given.
  [[nodiscard]] bool pending() const { return deliver_ != nullptr; }

  // The text a dropped Reply answers with, as a JSON string.
  static constexpr std::string_view kDroppedMessage = "\"the command ended without an answer\"";

 private:
  bool answer(Kind kind, std::string text);
  std::unique_ptr<Deliver> deliver_;
};

}  // namespace vorn::fw
