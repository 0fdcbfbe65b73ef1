// What a desktop peer waits for between its connect with a refused greeting and
// the server's close (the loop finds the connection, a peer thread identifies this
// process, hashing its image, reads the greeting and refuses its schema), and what
// closing a socket costs with every table full.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "home/uuid.hpp"
#include "native_peer/native_peer.hpp"
#include "native_peer_support.hpp"
#include "temp_folder.hpp"

namespace {

using namespace vorn;

// The native peer state of one benchmark, in a socket folder of its own.
class ServedState {
 public:
  ServedState() {
    ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
    const auto generation = home::new_uuid_text().value();
    ok_ = native_peer::start_native_peer(generation, "install", "/home").has_value();
    path_ = (folder_.path() / "vorn" / ("vorn-native-" + generation)).string();
  }
  ~ServedState() {
    (void)native_peer::take_native_peer();
    eventually([] { return thread_count("vorn-native-pee") == 0 && thread_count("vorn-native-pai") == 0; });
  }
  ServedState(const ServedState&) = delete;
  ServedState& operator=(const ServedState&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  TempFolder folder_;
  bool ok_ = false;
  std::string path_;
};

void BM_ConnectUntilAnswered(benchmark::State& state) {
  const ServedState served;
  if (!served.ok()) return state.SkipWithError("native peer did not start");
  const std::string greeting =
      frame(R"({"schema":"vorn-gui-peer/v2","gui_path":"/","release":"","sums":"","signature":""})");
  const auto answered = [&] {
    const UnixClient client(served.path());
    return client.send(greeting) && client.first_answer() == "eof";
  };
  // Peers are capped at eight: each one's thread counts itself out before the next.
  const auto peers_gone = [] { eventually([] { return thread_count("vorn-native-pai") == 0; }); };
  if (!answered()) return state.SkipWithError("no answer");  // the loop is running from here
  peers_gone();
  for (auto _ : state) {
    if (!answered()) return state.SkipWithError("no answer");
    state.PauseTiming();
    peers_gone();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConnectUntilAnswered)->UseRealTime();

void BM_CloseSocketWithFullTables(benchmark::State& state) {
  const ServedState served;
  if (!served.ok()) return state.SkipWithError("native peer did not start");
  {
    auto slot = native_peer::lock_native_peer();
    auto& tables = ***slot;
    for (std::size_t i = 0; i < native_peer::kSocketLimit; ++i) {
      const auto socket = std::make_shared<native_peer::RegisteredSocket>(records::SocketEndpoints{});
      const auto handle = home::new_uuid_text().value();
      (void)native_peer::socket_table_insert(tables.sockets, handle, socket);
      if (i < native_peer::kPermitLimit) {
        (void)native_peer::permit_table_insert(tables.permits, home::new_uuid_text().value(),
                                               std::make_shared<native_peer::IssuedPermit>(handle, socket, nullptr));
      }
    }
  }
  // A handle held by no entry: the lookup and the walk of the permits each time.
  const auto unknown = home::new_uuid_text().value();
  for (auto _ : state) benchmark::DoNotOptimize(native_peer::close_socket(unknown));
}
BENCHMARK(BM_CloseSocketWithFullTables);

}  // namespace
