/*
 * Hands a device identity to many threads without a lock: a cell's slot is filled by one atomic
 * swap of a heap pointer, which readers then load. Replacement cells are linked behind the first,
 * and current() walks those links. Each cell frees its own value and the chain frees the linked
 * cells, so no thread may still be using them at destruction.
 */
#include "device/identity_cell.hpp"

#include <memory>
#include <utility>

namespace vorn::desktop::device {

IdentityCell::~IdentityCell() { delete slot_.load(std::memory_order_acquire); }

const DeviceIdentity* IdentityCell::identity() const {
  const Filled* filled = slot();
  return filled == nullptr ? nullptr : std::get_if<DeviceIdentity>(filled);
}

bool IdentityCell::fill(Filled value) {
  const Filled* made = new Filled(std::move(value));
  const Filled* empty = nullptr;
  // Release publishes the value with the pointer; the reader's acquire sees it whole.
  if (slot_.compare_exchange_strong(empty, made, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
  // The losing value was never published, so no reader can hold it.
  delete made;
  return false;
}

std::optional<IdentityCell::Filled> IdentityCell::take() {
  const std::unique_ptr<const Filled> held(slot_.exchange(nullptr, std::memory_order_acq_rel));
  if (!held) return std::nullopt;
  // fill creates the object non-const, which makes casting the const away to move from it valid.
  return std::move(const_cast<Filled&>(*held));
}

IdentityChain::IdentityChain() { first_.current.store(true, std::memory_order_release); }

IdentityChain::~IdentityChain() {
  IdentityCell* cell = first_.next.load(std::memory_order_acquire);
  while (cell != nullptr) {
    // The link lives inside the cell, so it is read before the delete.
    IdentityCell* following = cell->next.load(std::memory_order_acquire);
    delete cell;
    cell = following;
  }
}

IdentityCell& IdentityChain::current() {
  IdentityCell* cell = &first_;
  while (!cell->current.load(std::memory_order_acquire)) {
    IdentityCell* following = cell->next.load(std::memory_order_acquire);
    if (following == nullptr) break;
    cell = following;
  }
  return *cell;
}

}  // namespace vorn::desktop::device
