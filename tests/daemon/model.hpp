#pragma once

// The daemon test program's model: a small daemon for the screens (the scenario's
// "model" member names its seed file). Profiles as inventory items with lifecycle
// states, the trash, proxies, local folders, extensions and browser versions, with a
// revision raised on every change; the routes the screens call, answered in the
// shapes the page reads, and the events each change sends on "/v1/events" (one log
// per daemon start, under a generation of its own, replayed to every new socket
// from its resume point).
//
// Its state lives in "model-state.json" beside the scenario file, replaced on every
// change and read at the next start, so that a restarted daemon keeps what the
// screens did; a profile running when its daemon ended starts "crashed", an event
// of the new log. No other file is written.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornd_test {

using Json = nlohmann::ordered_json;

struct ModelRequest {
  std::string method;
  std::string path;  // without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded
  std::string body;
};

struct ModelReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// One frame of the events socket, and the sequence number of an event frame (0 for
// the replay brackets).
struct EventFrameText {
  std::uint64_t seq = 0;
  std::string text;
};

// The query of a request target, its names and values decoded.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> decoded_query(std::string_view target);

class Model {
 public:
  // The state file when there is one, else the seed; an error text when neither reads.
  static std::unique_ptr<Model> open(const std::string& seed, const std::string& state_file, std::string& error);

  // The answer of a modelled route; nothing for a route the model does not serve.
  [[nodiscard]] std::optional<ModelReply> answer(const ModelRequest& request);

  // The body of GET /v1/events/context.
  [[nodiscard]] std::string context() const;

  // A new socket's replay after `after` ("generation:seq", empty: from the start):
  // replay.begin, the events, replay.end; `next` is the first live seq.
  [[nodiscard]] std::vector<EventFrameText> replay(std::string_view after, std::uint64_t& next) const;
  // The event frames from `next` on, waiting until there is one or `stop` says so.
  [[nodiscard]] std::vector<EventFrameText> wait_events(std::uint64_t& next, const std::atomic<bool>& stop);
  // Wakes every waiter (its `stop` changed).
  void wake();

 private:
  Model() = default;

  // Routes: the caller holds mutex_.
  std::optional<ModelReply> profiles_route(const ModelRequest& r, const std::vector<std::string>& parts);
  std::optional<ModelReply> profile_route(const ModelRequest& r, const std::vector<std::string>& parts);
  std::optional<ModelReply> bulk_route(const ModelRequest& r, const std::vector<std::string>& parts);
  std::optional<ModelReply> trash_route(const ModelRequest& r, const std::vector<std::string>& parts);
  std::optional<ModelReply> proxy_route(const ModelRequest& r, const std::vector<std::string>& parts);
  std::optional<ModelReply> folder_route(const ModelRequest& r, const std::vector<std::string>& parts);
  std::optional<ModelReply> extension_route(const ModelRequest& r, const std::vector<std::string>& parts);
  std::optional<ModelReply> browser_route(const ModelRequest& r, const std::vector<std::string>& parts);

  Json* profile(const std::string& id);
  Json* in_trash(const std::string& id);
  Json* proxy(const std::string& id);
  Json* folder(const std::string& id);
  Json folder_record(const Json& folder) const;
  Json detail(const Json& item) const;
  Json add_profile(Json fields);
  Json add_proxy(Json fields);
  bool move(const std::string& id, const char* from, const char* to);
  Json ids_results(const Json& ids, bool (Model::*apply)(const std::string&));
  bool trash_one(const std::string& id);
  bool restore_one(const std::string& id);
  bool purge_one(const std::string& id);
  void set_state(const std::string& id, const std::string& state);
  // Runs `then` on a thread of its own after a short while, under the lock.
  void later(std::uint64_t ms, void (Model::*then)(const std::string&), std::string id);
  void finish_start(const std::string& id);
  void finish_stop(const std::string& id);
  void run_install(const std::string& job_id);

  // A change: the revision raised, the state saved.
  void changed();
  void emit(Json event);
  void save() const;

  mutable std::mutex mutex_;
  std::condition_variable events_changed_;
  Json state_;  // profiles, trash, proxies, folders, extensions, browsers, revision
  Json jobs_ = Json::object();
  std::string state_file_;
  std::string generation_;
  std::vector<std::string> log_;  // event frame texts; seq = index + 1
};

}  // namespace vornd_test
