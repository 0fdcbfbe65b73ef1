// Interim: process checks only, until the connection check of the loopback module
// takes this file's place.
#include "peer/connection_check.hpp"

namespace vorn::peer {

PeerResult<> verify_connection(ConnectionCheck& check, Deadline deadline) {
  if (check.failed.load()) return std::unexpected(PeerError::NotOwned);
  for (const SharedPeer* process : {&check.daemon, &check.gui}) {
    if ((*process)->failed.load() || !(*process)->peer.verify(deadline)) {
      check.failed.store(true);
      return std::unexpected(PeerError::Changed);
    }
  }
  return check_deadline(deadline);
}

}  // namespace vorn::peer
