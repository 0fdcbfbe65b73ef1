#include "framework/reply.hpp"

#include <utility>

namespace vorn::fw {

Reply::Reply(Deliver deliver)
    : deliver_(deliver ? std::make_unique<Deliver>(std::move(deliver)) : nullptr) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (deliver_) answer(false, std::string(kDroppedMessage));
    deliver_ = std::move(other.deliver_);
  }
  return *this;
}

Reply::~Reply() {
  if (deliver_) answer(false, std::string(kDroppedMessage));
}

bool Reply::resolve(std::string json) && { return answer(true, std::move(json)); }
bool Reply::reject(std::string json) && { return answer(false, std::move(json)); }

bool Reply::answer(bool ok, std::string json) {
  auto deliver = std::move(deliver_);
  if (!deliver) return false;
  (*deliver)(ok, std::move(json));
  return true;
}

}  // namespace vorn::fw
