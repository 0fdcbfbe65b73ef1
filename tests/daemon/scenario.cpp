/*
 * Turns the JSON file named by the scenario variable into a Scenario, finds the scripted route for
 * a request, and appends what the daemon saw to the scenario's record file. Reading is strict
 * about kinds: the small member readers return false on a wrong one, and that refusal travels up
 * through the route, step and events readers until load_scenario reports the whole file as
 * invalid. Absent members keep the defaults of their structs. Starts and requests are both written
 * through append_line, one JSON object to a line.
 */
#include "scenario.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "platform/environment.hpp"

namespace vornd_test {
namespace {

using vorn::json::JsonList;
using vorn::json::JsonObject;
using vorn::json::JsonValue;

// Readers of one optional member: false when it is there with another kind.
bool read_text(const JsonValue& object, std::string_view name, std::optional<std::string>& out) {
  const JsonValue* v = object.find(name);
  // Absence counts as success and leaves `out` untouched, so a caller that needs the member must
  // test `out` itself, as read_route does for "path".
  if (!v) return true;
  if (!v->as_text()) return false;
  out = *v->as_text();
  return true;
}

bool read_flag(const JsonValue& object, std::string_view name, bool& out) {
  const JsonValue* v = object.find(name);
  if (!v) return true;
  if (!v->as_flag()) return false;
  out = *v->as_flag();
  return true;
}

bool read_number(const JsonValue& object, std::string_view name, std::uint64_t& out) {
  const JsonValue* v = object.find(name);
  if (!v) return true;
  if (!v->as_unsigned()) return false;
  out = *v->as_unsigned();
  return true;
}

bool read_lines(const JsonValue& object, std::string_view name, std::vector<std::string>& out) {
  const JsonValue* v = object.find(name);
  if (!v) return true;
  if (!v->as_list()) return false;
  for (const JsonValue& line : *v->as_list()) {
    if (!line.as_text()) return false;
    // Lines before a bad one are already in `out` when this fails; the caller drops the whole
    // scenario then, so the partial list is not used.
    out.push_back(*line.as_text());
  }
  return true;
}

bool read_headers(const JsonValue& object, std::vector<std::pair<std::string, std::string>>& out) {
  const JsonValue* v = object.find("headers");
  if (!v) return true;
  if (!v->as_list()) return false;
  for (const JsonValue& pair : *v->as_list()) {
    const JsonList* items = pair.as_list();
    // Each header is a list of exactly two texts, such as ["X-A","1"]; a list of pairs keeps the
    // order and allows a name to repeat.
    if (!items || items->size() != 2 || !(*items)[0].as_text() || !(*items)[1].as_text()) return false;
    out.emplace_back(*(*items)[0].as_text(), *(*items)[1].as_text());
  }
  return true;
}

std::optional<Route> read_route(const JsonValue& value) {
  Route route;
  std::optional<std::string> path;
  // Read at full width, starting from the route's default, so that the range is checked before the
  // value is narrowed: 99 and 1000 are refused, and an absent status keeps the default. Members
  // with other names are not looked at.
  std::uint64_t status = route.status;
  std::optional<std::string> body;
  if (!read_text(value, "method", route.method) || !read_text(value, "path", path) || !path ||
      !read_number(value, "status", status) || status < 100 || status > 999 || !read_headers(value, route.headers) ||
      !read_text(value, "body", body) || !read_flag(value, "chunked", route.chunked) ||
      !read_number(value, "delay_ms", route.delay_ms) || !read_flag(value, "no_answer", route.no_answer) ||
      !read_text(value, "if_exists", route.if_exists) || !read_text(value, "hold_until", route.hold_until) ||
      !read_text(value, "creates", route.creates) || !read_flag(value, "permitted", route.permitted)) {
    return std::nullopt;
  }
  route.path = *path;
  route.status = static_cast<unsigned>(status);
  route.body = body.value_or("");
  return route;
}

bool read_gui_peer(const JsonValue& object, std::optional<GuiPeerScenario>& out) {
  const JsonValue* v = object.find("gui_peer");
  if (!v) return true;
  // Filled apart from `out` and moved there only when complete, so `out` gains a value only for a
  // valid "gui_peer"; an empty object still counts as one.
  GuiPeerScenario peer;
  if (!v->as_object() || !read_flag(*v, "silent_hello", peer.silent_hello) ||
      !read_text(*v, "hello_ack", peer.hello_ack) || !read_text(*v, "permit_ack", peer.permit_ack)) {
    return false;
  }
  out = std::move(peer);
  return true;
}

std::optional<SocketStep> read_step(const JsonValue& value) {
  const JsonObject* object = value.as_object();
  SocketStep step;
  using Kind = SocketStep::Kind;
  if (const JsonValue* v = value.find("burst")) {
    // "burst" is the one step that may have a second member. {"burst":3} has size 1 and
    // {"burst":3,"generation":"g"} has size 2, while {"burst":3,"ping":"x"} has size 2 without a
    // generation and is refused.
    if (!object || !v->as_unsigned() || object->size() != (value.find("generation") ? 2U : 1U)) return std::nullopt;
    step.kind = Kind::Burst;
    step.count = *v->as_unsigned();
    if (const JsonValue* g = value.find("generation")) {
      if (!g->as_text()) return std::nullopt;
      step.data = *g->as_text();
    }
    return step;
  }
  // The other steps have exactly one member, so a step cannot ask for two actions and the order of
  // the lookups below does not matter.
  if (!object || object->size() != 1) return std::nullopt;
  for (const auto& [name, kind] : {std::pair{"text", Kind::Text}, std::pair{"binary", Kind::Binary},
                                   std::pair{"ping", Kind::Ping}, std::pair{"pong", Kind::Pong},
                                   std::pair{"hold_until", Kind::Hold}}) {
    if (const JsonValue* v = value.find(name)) {
      if (!v->as_text()) return std::nullopt;
      step.kind = kind;
      step.data = *v->as_text();
      return step;
    }
  }
  if (const JsonValue* v = value.find("close")) {
    step.kind = Kind::Close;
    // A null close is a close step whose code stays at the struct's default; a number sets it. The
    // limit of 4999 also keeps the cast to 16 bits exact.
    if (v->is_null()) return step;
    if (!v->as_unsigned() || *v->as_unsigned() > 4999) return std::nullopt;
    step.code = static_cast<std::uint16_t>(*v->as_unsigned());
    return step;
  }
  if (const JsonValue* v = value.find("end"); v && v->as_flag()) {
    step.kind = Kind::End;
    return step;
  }
  return std::nullopt;
}

bool read_events(const JsonValue& object, std::optional<EventsScenario>& out) {
  const JsonValue* v = object.find("events");
  if (!v) return true;
  if (!v->as_object()) return false;
  EventsScenario events;
  std::uint64_t status = 0;
  if (!read_text(*v, "hold_until", events.hold_until) || !read_number(*v, "status", status)) return false;
  // Zero stands for "not given" here, so a scripted status of 0 reads the same as none.
  if (status != 0) events.status = static_cast<unsigned>(status);
  // Looked up first so that an absent count stays unset and is kept apart from a scripted 0.
  if (v->find("refusals")) {
    std::uint64_t refusals = 0;
    if (!read_number(*v, "refusals", refusals)) return false;
    events.refusals = refusals;
  }
  // Three cases are told apart: an absent member keeps the default protocol choice, null selects
  // None, and a text selects Value with that text.
  if (const JsonValue* protocol = v->find("subprotocol")) {
    if (protocol->is_null()) {
      events.protocol = EventsScenario::Protocol::None;
    } else if (protocol->as_text()) {
      events.protocol = EventsScenario::Protocol::Value;
      events.protocol_value = *protocol->as_text();
    } else {
      return false;
    }
  }
  if (const JsonValue* connections = v->find("connections")) {
    if (!connections->as_list()) return false;
    // One script for each connection, in file order; a single bad step refuses the whole scenario,
    // and an empty list is a valid script without steps.
    for (const JsonValue& script : *connections->as_list()) {
      if (!script.as_list()) return false;
      std::vector<SocketStep> steps;
      for (const JsonValue& item : *script.as_list()) {
        auto step = read_step(item);
        if (!step) return false;
        steps.push_back(std::move(*step));
      }
      events.connections.push_back(std::move(steps));
    }
  }
  out = std::move(events);
  return true;
}

std::optional<Scenario> read_scenario(const JsonValue& value) {
  if (!value.as_object()) return std::nullopt;
  Scenario s;
  if (!read_flag(value, "plain", s.plain) || !read_number(value, "health_delay_ms", s.health_delay_ms) ||
      !read_number(value, "stopping", s.stopping) || !read_text(value, "browsers", s.browsers) || !read_text(value, "model", s.model) ||
      !read_lines(value, "stdout", s.stdout_lines) || !read_lines(value, "stderr", s.stderr_lines) ||
      !read_text(value, "record", s.record) || !read_text(value, "health_after", s.health_after) || !read_flag(value, "sigterm_kills", s.sigterm_kills) ||
      !read_setup_script(value, s.setup) || !read_gui_peer(value, s.gui_peer) || !read_events(value, s.events)) {
    return std::nullopt;
  }
  if (const JsonValue* routes = value.find("routes")) {
    if (!routes->as_list()) return std::nullopt;
    for (const JsonValue& item : *routes->as_list()) {
      auto route = read_route(item);
      if (!route) return std::nullopt;
      s.routes.push_back(std::move(*route));
    }
  }
  if (!read_number(value, "shutdown_exit_after_ms", s.shutdown_exit_after_ms) || !read_text(value, "token", s.token)) {
    return std::nullopt;
  }
  if (const JsonValue* exit = value.find("exit")) {
    ExitAfter after;
    std::uint64_t code = 0;
    // An exit code has to fit the eight bits a process can report, so 256 is refused; an absent
    // code means 0.
    if (!read_number(*exit, "code", code) || code > 255 || !read_number(*exit, "after_ms", after.after_ms)) {
      return std::nullopt;
    }
    after.code = static_cast<int>(code);
    s.exit = after;
  }
  return s;
}

// Writes headers in the same list-of-pairs shape that read_headers takes, keeping their order and
// repeated names.
JsonValue pairs_value(const std::vector<std::pair<std::string, std::string>>& pairs) {
  JsonList list;
  for (const auto& [name, value] : pairs) list.emplace_back(JsonList{JsonValue(name), JsonValue(value)});
  return list;
}

// Keeps lines recorded by different threads of this process from mixing.
std::mutex record_mutex;

void append_line(const Scenario& scenario, JsonObject object) {
  if (!scenario.record) return;
  // The newline is part of the same text, so a record goes out in one write, at the end of the
  // file because of O_APPEND. Recording is best effort: a file that cannot be opened drops the
  // line.
  const std::string line = vorn::json::to_compact_text(JsonValue(std::move(object))) + "\n";
  const std::scoped_lock lock(record_mutex);
  const int fd = ::open(scenario.record->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

const Route* Scenario::route_for(std::string_view method, std::string_view path) const {
  for (const Route& route : routes) {
    // The first match wins and a route without a method matches every method, so a narrower route
    // has to be listed before a wider one. The result points into `routes` and is valid only while
    // that list is unchanged.
    if (route.path != path || (route.method && *route.method != method)) continue;
    // Tested on each call: while the file is missing, a later route with the same path can answer,
    // and once a test creates the file this one takes over.
    if (route.if_exists && !std::filesystem::exists(*route.if_exists)) continue;
    return &route;
  }
  return nullptr;
}

std::string scenario_folder() {
  const auto file = vorn::platform::environment_variable(kScenarioVariable);
  if (!file) return {};
  std::error_code ec;
  // A bare file name has no parent path, so it is made absolute first; "s.json" run from /t gives
  // "/t". If that fails, the path is used as given.
  const auto absolute = std::filesystem::absolute(*file, ec);
  return (ec ? std::filesystem::path(*file) : absolute).parent_path().string();
}

std::optional<Scenario> load_scenario(std::string& error) {
  const auto file = vorn::platform::environment_variable(kScenarioVariable);
  // Without the variable the daemon runs on a default scenario, which is not an error.
  if (!file) return Scenario{};
  std::ifstream in(*file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    error = "cannot read the scenario " + *file;
    return std::nullopt;
  }
  const auto value = vorn::json::parse_json_value(text.str());
  auto scenario = value ? read_scenario(*value) : std::nullopt;
  if (!scenario) error = "invalid scenario " + *file;
  // A relative model name is taken from the scenario's folder, not the working directory:
  // "seed.json" beside /t/s.json becomes "/t/seed.json".
  if (scenario && scenario->model && !scenario->model->starts_with('/')) {
    scenario->model = scenario_folder() + "/" + *scenario->model;
  }
  return scenario;
}

void record_start(const Scenario& scenario, const std::vector<std::string_view>& args) {
  JsonList list;
  for (const auto arg : args) list.emplace_back(arg);
  JsonObject env;
  for (const std::string_view name :
       {"VORND_SIDECAR_RESOURCES", "VORN_SENTRY_DSN_DAEMON", "VORN_CRASH_REPORTS", "VORN_APP_VERSION"}) {
    const auto value = vorn::platform::environment_variable(name);
    // A variable without a value is recorded as null, so each start line has the same members and
    // a test can check for absence.
    env.insert(std::string(name), value ? JsonValue(*value) : JsonValue());
  }
  JsonObject line;
  line.insert("args", std::move(list));
  line.insert("env", std::move(env));
  line.insert("pid", JsonValue(static_cast<unsigned>(::getpid())));
  append_line(scenario, std::move(line));
}

void record_request(const Scenario& scenario, const RecordedRequest& request) {
  JsonObject line;
  line.insert("method", JsonValue(request.method));
  line.insert("path", JsonValue(request.path));
  // A request recorded without a target gets its path there, so readers of the record can rely on
  // the member.
  line.insert("target", JsonValue(request.target.empty() ? request.path : request.target));
  line.insert("headers", pairs_value(request.headers));
  line.insert("body", JsonValue(request.body));
  append_line(scenario, std::move(line));
}

}  // namespace vornd_test
