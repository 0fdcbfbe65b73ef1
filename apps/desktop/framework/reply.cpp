/*
 * Carries one answer to the stored callback. The callback's presence is the whole state: answering
 * moves it out, and assignment or destruction answers with an error if it is still there.
 */
#include "framework/reply.hpp"

#include <utility>

namespace vorn::fw {

Reply::Reply(Deliver deliver)
    : deliver_(deliver ? std::make_unique<Deliver>(std::move(deliver)) : nullptr) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The reply being overwritten is settled first, or its page call would wait forever.
    if (deliver_) answer(Kind::error, std::string(kDroppedMessage));
    deliver_ = std::move(other.deliver_);
  }
  return *this;
}

Reply::~Reply() {
  if (deliver_) answer(Kind::error, std::string(kDroppedMessage));
}

bool Reply::resolve(std::string json) && { return answer(Kind::success, std::move(json)); }
bool Reply::reject(std::string json) && { return answer(Kind::error, std::move(json)); }
bool Reply::resolve_bytes(std::string bytes) && { return answer(Kind::bytes, std::move(bytes)); }

bool Reply::answer(Kind kind, std::string text) {
  // Emptied before the call, so a second answer made from inside the callback returns false.
  auto deliver = std::move(deliver_);
  if (!deliver) return false;
  (*deliver)(kind, std::move(text));
  return true;
}

}  // namespace vorn::fw
