/*
 * Plays the daemon's inventory from one JSON document, read from a saved state or a seed. answer()
 * splits the path, takes the mutex and calls the route method of that area, which edits state_ and
 * calls changed() to raise the revision and save. Events are stored as finished texts in log_,
 * from which replay() and wait_events() supply the sockets. Work that takes time, such as starting
 * a profile or installing a browser, goes on through later(), whose detached threads take the same
 * mutex and need the model to stay alive.
 */
#include "model.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace vornd_test {
namespace {

// read is false when the file could not be opened. Copying through rdbuf does not touch the state
// of in, so an empty file still counts as read.
std::string file_text(const std::string& path, bool& read) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  read = static_cast<bool>(in);
  return text.str();
}

// Two 64-bit draws fill the version 4 layout. The 4 in the format is the version digit; 0x8000
// over 14 random bits makes the variant digit 8, 9, a or b, so 0x2abc gives aabc. The generator is
// shared by the whole process and needs its own mutex, as open() calls this without the model's.
std::string uuid_v4() {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  const std::scoped_lock lock(mutex);
  const std::uint64_t a = random(), b = random();
  char out[37];
  std::snprintf(out, sizeof out, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return out;
}

std::string now_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder after whole seconds, padded to three digits below, so 7 ms is written as .007.
  // The struct tm counts years from 1900 and months from 0, hence the two sums.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char out[80];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
  return out;
}

ModelReply reply(unsigned status, const Json& body) { return {status, "application/json", body.dump()}; }
// The empty content type tells the sender to leave the Content-Type header out.
ModelReply no_content() { return {204, "", ""}; }
// details appears in the body only when it is given; a null leaves the member out altogether.
ModelReply refusal(unsigned status, std::string_view error, std::string_view message, Json details = nullptr) {
  Json body = {{"error", error}, {"message", message}};
  if (!details.is_null()) body["details"] = std::move(details);
  return reply(status, body);
}
ModelReply missing_profile() { return refusal(404, "profile.not_found", "profile not found"); }
ModelReply missing_proxy() { return refusal(404, "proxy.not_found", "proxy not found"); }
ModelReply missing_folder() { return refusal(404, "folder.not_found", "folder not found"); }

// Starts behind the leading slash: "/v1/profiles/abc" gives v1, profiles and abc. A trailing slash
// adds an empty last part, and an empty path gives no parts. min turns npos into the end of the
// text, which ends the loop.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t at = 1;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    parts.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// The first of several pairs with this name wins.
std::optional<std::string> query_value(const ModelRequest& r, std::string_view name) {
  for (const auto& [key, value] : r.query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// A missing or empty value, or one with anything but digits in it, gives the default: "-5" and
// "1e3" are both passed over.
std::size_t query_number(const ModelRequest& r, std::string_view name, std::size_t otherwise) {
  const auto text = query_value(r, name);
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos) return otherwise;
  return static_cast<std::size_t>(std::stoull(*text));
}

// An offset past the end gives an empty list; offset 2 with limit 3 gives entries 2, 3 and 4.
// Without a limit a page holds at most 1000.
Json page_of(const Json& list, const ModelRequest& r) {
  const std::size_t offset = query_number(r, "offset", 0);
  const std::size_t limit = query_number(r, "limit", 1000);
  Json page = Json::array();
  for (std::size_t i = offset; i < list.size() && i < offset + limit; ++i) page.push_back(list[i]);
  return page;
}

// Broken JSON reads as an empty object, so a route answers with its own refusal for the missing
// field. Valid JSON that is no object comes through as it is; value() on it then throws, and
// answer() makes a 400 of that.
Json parsed_body(const ModelRequest& r) {
  Json body = Json::parse(r.body, nullptr, false);
  return body.is_discarded() ? Json::object() : body;
}

// A missing member, or one that is no list, reads as no ids, so such a bulk request does nothing
// and still gets its normal answer.
Json id_list(const Json& body) {
  const auto found = body.find("ids");
  return found != body.end() && found->is_array() ? *found : Json::array();
}

// Missing, non-string and empty members all come out as the empty text, so callers test for a
// usable value in one step.
std::string text_of(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The cookies a text holds: a JSON list of cookie objects, or the Netscape lines.
Json read_cookies(const std::string& data) {
  Json parsed = Json::parse(data, nullptr, false);
  // JSON that is not a list is read as Netscape lines below, just like text that does not parse.
  if (!parsed.is_discarded() && parsed.is_array()) return parsed;
  Json cookies = Json::array();
  std::istringstream lines(data);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream cut(line);
    for (std::string field; std::getline(cut, field, '\t');) fields.push_back(field);
    if (fields.size() != 7) continue;
    // Field 1, the subdomain flag, is not kept, since netscape_text works it out from the domain
    // again. The "0" put before the expiry lets stoll take an empty field, which gives 0; "-1"
    // gives 0 as well.
    cookies.push_back({{"domain", fields[0]}, {"path", fields[2]}, {"secure", fields[3] == "TRUE"},
                       {"expires", std::stoll("0" + fields[4])}, {"name", fields[5]}, {"value", fields[6]}});
  }
  return cookies;
}

// Writes the seven tab-separated fields that read_cookies takes apart. The second is TRUE for a
// domain with a leading dot, and a missing path becomes "/".
std::string netscape_text(const Json& cookies) {
  std::string out = "# Netscape HTTP Cookie File\n";
  for (const Json& c : cookies) {
    const std::string domain = text_of(c, "domain");
    out += domain + "\t" + (domain.starts_with('.') ? "TRUE" : "FALSE") + "\t" +
           (text_of(c, "path").empty() ? "/" : text_of(c, "path")) + "\t" +
           (c.value("secure", false) ? "TRUE" : "FALSE") + "\t" + std::to_string(c.value("expires", 0LL)) + "\t" +
           text_of(c, "name") + "\t" + text_of(c, "value") + "\n";
  }
  return out;
}

// The chromium version is the text before "-vorn", so "1.2.3-vorn4" gives "1.2.3"; without that
// mark find gives npos and substr takes the whole version. Integrity and capabilities are stored
// here, and browser_route drops them from its list unless they are asked for.
Json browser_record(const std::string& version, bool is_default) {
  return {{"version", version},
          {"chromium", version.substr(0, version.find("-vorn"))},
          {"target", "linux-x64"},
          {"installed_at", now_text()},
          {"size_bytes", 314572800},
          {"default", is_default},
          {"integrity", {{"status", "ok"}}},
          {"capabilities", {{"reinstall", true}, {"canvas_noise", true}}}};
}

}  // namespace

// Keeps the order of the query and its repeated names: "?a=1&b&a=x%20y" gives a with "1", b with
// an empty value and a with "x y". A target without "?" gives no pairs.
std::vector<std::pair<std::string, std::string>> decoded_query(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return pairs;
  const auto decode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        // Two hex digits are known to follow here, so stoi cannot throw. A "%" without them is
        // kept as it stands: "%41" gives "A", while "%4" stays "%4".
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    pairs.emplace_back(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return pairs;
}

// Prefers the saved state, so a daemon started again goes on from where the last one stopped; the
// seed is read only when the state file cannot be opened. Each open makes a new generation and
// starts an empty log, so cursors from an earlier run no longer match in replay(). On failure it
// returns null with the reason in error.
std::unique_ptr<Model> Model::open(const std::string& seed, const std::string& state_file, std::string& error) {
  std::unique_ptr<Model> model(new Model());
  model->state_file_ = state_file;
  model->generation_ = uuid_v4();
  bool read = false;
  std::string text = file_text(state_file, read);
  const bool resumed = read;
  if (!read) text = file_text(seed, read);
  if (!read) {
    error = "cannot read the model seed " + seed;
    return nullptr;
  }
  model->state_ = Json::parse(text, nullptr, false);
  if (model->state_.is_discarded() || !model->state_.is_object()) {
    error = "invalid model state in " + (resumed ? state_file : seed);
    return nullptr;
  }
  // Lists that the file leaves out are added, because the code below indexes them without a check.
  // folder_record even does so through a const state_, where operator[] must not meet a missing
  // key.
  for (const char* list : {"profiles", "trash", "proxies", "folders", "extensions"}) {
    if (!model->state_.contains(list)) model->state_[list] = Json::array();
  }
  if (!model->state_.contains("browsers")) model->state_["browsers"] = {{"installed", Json::array()}};
  if (!model->state_.contains("revision")) model->state_["revision"] = 1;
  if (resumed) {
    // The browsers the old daemon ran ended with it.
    for (Json& item : model->state_["profiles"]) {
      const std::string state = item["lifecycle"].value("state", "stopped");
      if (state != "running" && state != "starting" && state != "stopping") continue;
      item["lifecycle"] = {{"state", "crashed"}, {"started_at", nullptr}};
      // Needs no mutex, as no other thread has the model yet. These events take the first numbers
      // of the new log, so a client's first replay brings them.
      model->emit({{"type", "profile.state"}, {"profile_id", item["profile"]["id"]}, {"state", "crashed"},
                   {"at", now_text()}, {"exit_code", -9}});
    }
  }
  const std::scoped_lock lock(model->mutex_);
  // Saved at once, so even a run without a change leaves a state file, and the next open resumes
  // from it and not from the seed.
  model->save();
  return model;
}

// ---- state ----

Json* Model::profile(const std::string& id) {
  // The pointer leads into state_. Adding to or erasing from the list can move its items, so it
  // must not be used after that; the same holds for the proxy and folder lookups.
  for (Json& item : state_["profiles"]) {
    if (item["profile"]["id"] == id) return &item;
  }
  return nullptr;
}

Json* Model::in_trash(const std::string& id) {
  for (Json& item : state_["trash"]) {
    if (item["profile"]["id"] == id) return &item;
  }
  return nullptr;
}

Json* Model::proxy(const std::string& id) {
  for (Json& item : state_["proxies"]) {
    if (item["id"] == id) return &item;
  }
  return nullptr;
}

Json* Model::folder(const std::string& id) {
  for (Json& item : state_["folders"]) {
    if (item["local_folder_id"] == id) return &item;
  }
  return nullptr;
}

// Called with the mutex held and after the edit, so the file gets the edit and its new revision
// together. Clients compare that number to see whether their lists are out of date.
void Model::changed() {
  state_["revision"] = state_["revision"].get<std::uint64_t>() + 1;
  save();
}

// Replaced as a whole: a daemon killed while it writes leaves the old state.
void Model::save() const {
  const std::string text = state_.dump(2) + "\n";
  const std::string temp = state_file_ + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // fsync comes before the rename, so the final name cannot point at data that has not reached the
  // disk. After a failed or short write the old file stays, and the change is held in memory until
  // the next save.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (written) ::rename(temp.c_str(), state_file_.c_str());
}

// Numbers start at 1 and follow the log's size, so event n is log_[n - 1]; replay() and
// wait_events() index by that rule, and removing entries would break it. The frame is stored as
// text, so later edits of state_ cannot alter it.
void Model::emit(Json event) {
  const std::uint64_t seq = log_.size() + 1;
  Json frame = {{"protocol", "vorn-events/v1"}, {"type", "event"}, {"generation", generation_}, {"seq", seq},
                {"event", std::move(event)}};
  log_.push_back(frame.dump());
  events_changed_.notify_all();
}

// The thread sleeps first and takes the mutex afterwards, so requests are served during the wait.
// It carries an id and not a pointer, because the item may have moved or gone by then.
void Model::later(std::uint64_t ms, void (Model::*then)(const std::string&), std::string id) {
  std::thread([this, ms, then, id = std::move(id)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const std::scoped_lock lock(mutex_);
    (this->*then)(id);
  }).detach();
}

// Replaces the whole lifecycle object: started_at holds a time in the running state and null in
// the others. An id that is not among the live profiles is ignored.
void Model::set_state(const std::string& id, const std::string& state) {
  Json* item = profile(id);
  if (!item) return;
  const bool running = state == "running";
  item->at("lifecycle") = {{"state", state}, {"started_at", running ? Json(now_text()) : Json(nullptr)}};
  changed();
  emit({{"type", "profile.state"}, {"profile_id", id}, {"state", state}, {"at", now_text()}});
}

// The check keeps a late step from undoing a newer one: a stop asked for during the 300 ms of
// starting has set "stopping", and this call must then not turn the profile to running.
void Model::finish_start(const std::string& id) {
  const Json* item = profile(id);
  if (item && item->at("lifecycle").value("state", "") == "starting") set_state(id, "running");
}

// The same guard on the way down: a profile that was trashed or started again while it was
// stopping is left as it is.
void Model::finish_stop(const std::string& id) {
  const Json* item = profile(id);
  if (item && item->at("lifecycle").value("state", "") == "stopping") set_state(id, "stopped");
}

// Built in three layers: defaults, then the caller's fields over them, then the new id once more.
// A body can therefore set its tags or times, but not its id.
Json Model::add_profile(Json fields) {
  const std::string id = uuid_v4();
  Json profile = {{"id", id}, {"proxy_id", nullptr}, {"local_folder_id", nullptr}, {"tags", Json::array()},
                  {"created_at", now_text()}, {"updated_at", now_text()}};
  // A proxy named inside network is copied up to proxy_id. A proxy_id at the top level of the
  // fields still wins, as the loop below runs later.
  if (fields.contains("network") && fields["network"].is_object()) {
    profile["proxy_id"] = fields["network"].value("proxy_id", Json(nullptr));
  }
  for (auto& [name, value] : fields.items()) profile[name] = value;
  profile["id"] = id;
  // The lifecycle stands beside the profile and not in it, so a new profile is stopped whatever
  // the fields say.
  state_["profiles"].push_back({{"profile", profile},
                                {"lifecycle", {{"state", "stopped"}, {"started_at", nullptr}}},
                                {"permissions", {{"start", true}, {"stop", true}, {"edit", true}, {"delete", true},
                                                 {"cdp", true}}}});
  changed();
  return profile;
}

Json Model::add_proxy(Json fields) {
  const std::string id = uuid_v4();
  // The default name joins host and port, so "h" and 8080 give "h:8080". A host with a colon in it
  // is an IPv6 address and gets square brackets, which keep the port apart.
  const std::string host = text_of(fields, "host");
  const std::string port = std::to_string(fields.value("port", 0));
  Json record = {{"id", id},
                 {"name", host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port},
                 {"type", "http"},
                 {"username", nullptr},
                 {"change_ip_url", nullptr},
                 {"session_pattern", nullptr},
                 {"provider", nullptr},
                 {"udp", false},
                 {"tags", Json::array()},
                 {"notes", ""},
                 {"last_check", nullptr}};
  const bool has_password = !text_of(fields, "password").empty();
  // The password itself is not stored; password_ref below just shows that there is one. An empty
  // name in the fields leaves the default name standing.
  for (auto& [name, value] : fields.items()) {
    if (name != "password" && !(name == "name" && value == "")) record[name] = value;
  }
  record["password_ref"] = has_password ? Json("ref-" + id) : Json(nullptr);
  state_["proxies"].push_back(record);
  changed();
  return record;
}

bool Model::move(const std::string& id, const char* from, const char* to) {
  Json& list = state_[from];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)["profile"]["id"] != id) continue;
    // Moved out before the erase, which ends the iterator; the return below then leaves the loop
    // without using it again.
    Json item = std::move(*it);
    list.erase(it);
    // "trashed" belongs to an item only while it is in the trash: added on the way in and dropped
    // on the way back, so a restored item looks as it did before.
    if (std::string_view(to) == "trash") {
      item["trashed"] = {{"deleted_at", now_text()}, {"purge_at", "2027-01-01T00:00:00Z"}, {"from_cloud", false}};
    } else {
      item.erase("trashed");
    }
    state_[to].push_back(std::move(item));
    return true;
  }
  return false;
}

// Emits but does not save. The caller runs changed() afterwards, so a bulk request over many ids
// writes the file once; restore_one and purge_one work the same way.
bool Model::trash_one(const std::string& id) {
  if (!move(id, "profiles", "trash")) return false;
  emit({{"type", "profile.trashed"}, {"profile_id", id}, {"at", now_text()}});
  return true;
}

bool Model::restore_one(const std::string& id) {
  if (!move(id, "trash", "profiles")) return false;
  emit({{"type", "profile.restored"}, {"profile_id", id}, {"at", now_text()}});
  return true;
}

// Looks in the trash alone, so a live profile must be trashed before it can be purged.
bool Model::purge_one(const std::string& id) {
  Json& trash = state_["trash"];
  for (auto it = trash.begin(); it != trash.end(); ++it) {
    if ((*it)["profile"]["id"] != id) continue;
    trash.erase(it);
    emit({{"type", "profile.purged"}, {"profile_id", id}, {"at", now_text()}});
    return true;
  }
  return false;
}

// Gives one result for each id, in the order asked, and a failure does not stop the rest. A
// repeated id succeeds the first time and is not found the second, as the first call has already
// moved it. An entry that is no string is tried as the empty text. The revision goes up once for
// the whole batch.
Json Model::ids_results(const Json& ids, bool (Model::*apply)(const std::string&)) {
  Json results = Json::array();
  for (const Json& id : ids) {
    const std::string text = id.is_string() ? id.get<std::string>() : std::string();
    if ((this->*apply)(text)) {
      results.push_back({{"id", text}, {"ok", true}});
    } else {
      results.push_back({{"id", text}, {"ok", false},
                         {"error", {{"code", "profile.not_found"}, {"message", "profile not found"}}}});
    }
  }
  changed();
  return {{"results", results}};
}

// Fixed defaults come first, the folder's stored members replace them, and the counts are set last
// so that no stored count can win. The counts are worked out from both lists at each call, so
// moving a profile needs no bookkeeping here.
Json Model::folder_record(const Json& folder) const {
  const auto count = [&](const char* list) {
    std::size_t n = 0;
    // The comparison's bool adds 0 or 1 to the count.
    for (const Json& item : state_[list]) n += item["profile"].value("local_folder_id", Json(nullptr)) == folder["local_folder_id"];
    return n;
  };
  Json record = {{"schema", "vorn-local-folder/v1"}, {"metadata_version", 1},
                 {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}};
  for (const auto& [name, value] : folder.items()) record[name] = value;
  record["live_profile_count"] = count("profiles");
  record["trashed_profile_count"] = count("trash");
  return record;
}

Json Model::detail(const Json& item) const {
  // Members of the item's "detail" object replace the profile's members of the same name. The
  // inventory lists send the item without this merge.
  Json detail = item["profile"];
  if (item.contains("detail")) {
    for (const auto& [name, value] : item["detail"].items()) detail[name] = value;
  }
  return detail;
}

// ---- routes ----

std::optional<ModelReply> Model::answer(const ModelRequest& r) {
  const auto parts = split_path(r.path);
  // Nothing means that the model has no such route, and the server then tries its built-in
  // answers. An unknown id on a known route is a 404 reply instead.
  if (parts.size() < 2 || parts[0] != "v1") return std::nullopt;
  // Held for the whole request, so a reply and the revision in it describe the same state. The
  // route methods and their helpers rely on this lock and do not take it themselves.
  const std::scoped_lock lock(mutex_);
  try {
    const std::string& area = parts[1];
    if (area == "display" && r.method == "PUT") return no_content();
    if (area == "inventory" && parts.size() == 3 && r.method == "GET") {
      if (parts[2] == "revision") return reply(200, {{"revision", state_["revision"]}});
      if (parts[2] == "profiles" || parts[2] == "proxies") {
        const Json& list = state_[parts[2]];
        // total is the length of the whole list and not of the page, so a client can tell when it
        // has fetched the last page.
        return reply(200, {{"items", page_of(list, r)}, {"total", list.size()}, {"revision", state_["revision"]}});
      }
    }
    if (area == "profiles") {
      // Has to come before profile_route, which would take "bulk-trash" for a profile's id.
      if (parts.size() >= 3 && (parts[2].starts_with("bulk"))) return bulk_route(r, parts);
      if (parts.size() == 2) return profiles_route(r, parts);
      return profile_route(r, parts);
    }
    if (area == "trash") return trash_route(r, parts);
    if (area == "proxies") return proxy_route(r, parts);
    if (area == "local") return folder_route(r, parts);
    if (area == "extensions") return extension_route(r, parts);
    if (area == "browsers") return browser_route(r, parts);
  } catch (const Json::exception& e) {
    // A member of the wrong type makes value(), get() or at() throw inside a route; here that
    // becomes a 400 and does not end the connection's thread.
    return refusal(400, "validation_failed", e.what());
  }
  return std::nullopt;
}

std::optional<ModelReply> Model::profiles_route(const ModelRequest& r, const std::vector<std::string>&) {
  if (r.method != "POST") return std::nullopt;
  Json body = parsed_body(r);
  // A missing, empty or non-string name gets the same refusal.
  if (text_of(body, "name").empty()) return refusal(422, "validation_failed", "name is required");
  return reply(201, add_profile(std::move(body)));
}

std::optional<ModelReply> Model::profile_route(const ModelRequest& r, const std::vector<std::string>& parts) {
  const std::string& id = parts[2];
  const std::string sub = parts.size() > 3 ? parts[3] : "";
  // A fifth part is allowed for "identity/reclaim" alone, which the identity POST at the end
  // answers.
  if (parts.size() > 4 && !(sub == "identity" && parts[4] == "reclaim")) return std::nullopt;
  // Delete and restore come before the lookup below, because they may concern an item in the
  // trash, which profile() does not find.
  if (r.method == "DELETE" && sub.empty()) {
    // With permanent=true the profile must already be in the trash; for a live one the answer is
    // 404.
    if (query_value(r, "permanent") == "true") {
      const bool purged = purge_one(id);
      if (purged) changed();
      return purged ? no_content() : missing_profile();
    }
    if (!trash_one(id)) return missing_profile();
    changed();
    return no_content();
  }
  if (r.method == "POST" && sub == "restore") {
    if (!restore_one(id)) return missing_profile();
    changed();
    return no_content();
  }
  Json* item = profile(id);
  if (!item) return missing_profile();
  Json& lifecycle = item->at("lifecycle");
  // A copy, so it still tells the state before this request after set_state has written to the
  // same lifecycle object.
  const std::string state = lifecycle.value("state", "stopped");
  if (sub.empty() && r.method == "GET") return reply(200, detail(*item));
  if (sub.empty() && r.method == "PATCH") {
    const Json patch = parsed_body(r);
    // Members are replaced whole and not merged: a patch with tags sets the complete list, and a
    // null is stored as null and removes nothing.
    for (const auto& [name, value] : patch.items()) item->at("profile")[name] = value;
    item->at("profile")["updated_at"] = now_text();
    changed();
    return no_content();
  }
  if (sub == "launch-args" && r.method == "GET") {
    return reply(200, {{"ignored", Json::array()}, {"retained", Json::array()}});
  }
  if (sub == "identity" && parts.size() == 4 && r.method == "GET") {
    return reply(200, item->value("identity", Json{{"persona", Json::object()}, {"warnings", Json::array()},
                                                   {"persisted", true}, {"mode", "synthetic"}}));
  }
  if (sub == "run" && r.method == "GET") {
    Json run = lifecycle;
    run["profile_id"] = id;
    return reply(200, run);
  }
  if (sub == "run" && r.method == "POST") {
    // Starting twice is no error: the answer shows the lifecycle as it is, and no second timer is
    // set.
    if (state == "running" || state == "starting") {
      return reply(200, {{"profile_id", id}, {"lifecycle", lifecycle}, {"redirected", false}});
    }
    set_state(id, "starting");
    // The answer says "starting"; "running" follows about 300 ms later as a profile.state event,
    // so a client has to wait for that.
    later(300, &Model::finish_start, id);
    return reply(200, {{"profile_id", id}, {"lifecycle", {{"state", "starting"}}}, {"redirected", false}});
  }
  if (sub == "stop" && r.method == "POST") {
    // A starting profile may be stopped too; the finish_start still pending then finds another
    // state and does nothing.
    if (state != "running" && state != "starting") return refusal(409, "profile.not_running", "profile is not running");
    set_state(id, "stopping");
    later(300, &Model::finish_stop, id);
    return no_content();
  }
  if (sub == "duplicate" && r.method == "POST") {
    // A copy and not a reference: add_profile appends to the list that item points into, which can
    // move the original.
    Json copy = item->at("profile");
    const Json body = parsed_body(r);
    if (!text_of(body, "name").empty()) copy["name"] = body["name"];
    copy.erase("id");
    add_profile(std::move(copy));
    return no_content();
  }
  if (sub == "local-folder" && r.method == "PUT") {
    const Json body = parsed_body(r);
    const Json target = body.value("local_folder_id", Json(nullptr));
    // Null takes the profile out of its folder and skips the lookup, so it must be tested before
    // get<std::string>, which would throw on it.
    if (!target.is_null() && !folder(target.get<std::string>())) return missing_folder();
    // The client sends the updated_at it last saw. If the profile has changed since, the two texts
    // differ and the move is refused, so an older view cannot overwrite a newer one.
    if (body.value("expected_profile_updated_at", Json("")) != item->at("profile").value("updated_at", Json(""))) {
      return refusal(409, "folder.conflict", "profile changed");
    }
    item->at("profile")["local_folder_id"] = target;
    item->at("profile")["updated_at"] = now_text();
    changed();
    return reply(200, {{"profile_id", id}, {"local_folder_id", target}});
  }
  if (sub == "cookies" && r.method == "POST") {
    const Json cookies = read_cookies(text_of(parsed_body(r), "data"));
    if (cookies.empty()) return refusal(422, "cookies.invalid", "no cookies in the data");
    // An import replaces the cookies held before and does not add to them.
    item->at("profile")["cookies"] = cookies;
    changed();
    return reply(200, {{"imported", cookies.size()}, {"applied", state == "running" ? "now" : "next_start"}});
  }
  if (sub == "cookies" && r.method == "GET") {
    if (state != "running") return refusal(409, "profile.not_running", "profile is not running");
    const Json cookies = item->at("profile").value("cookies", Json::array());
    // Another format, or none, gets the Netscape text, which the POST above can read back.
    if (query_value(r, "format") == "json") return ModelReply{200, "application/json", cookies.dump(2) + "\n"};
    return ModelReply{200, "text/plain", netscape_text(cookies)};
  }
  if (sub == "identity" && r.method == "POST") {
    // Serves both "identity" and "identity/reclaim". The overrides are replaced whole, so a
    // platform or brand missing from the body is stored as null.
    const Json body = parsed_body(r);
    item->at("profile")["overrides"] = {{"platform", body.value("platform", Json(nullptr))},
                                        {"brand", body.value("brand", Json(nullptr))}};
    changed();
    return reply(200, item->at("profile"));
  }
  return std::nullopt;
}

std::optional<ModelReply> Model::bulk_route(const ModelRequest& r, const std::vector<std::string>& parts) {
  if (r.method != "POST") return std::nullopt;
  // Joins the parts so that one text names the action: "/v1/profiles/bulk/preview" gives
  // "bulk/preview" and "/v1/profiles/bulk-trash" gives "bulk-trash".
  const std::string action = parts[2] + (parts.size() > 3 ? "/" + parts[3] : "");
  const Json body = parsed_body(r);
  const auto bulk_changed = [&](std::size_t count, Json kinds) {
    emit({{"type", "inventory.bulk_changed"}, {"kinds", std::move(kinds)}, {"count", count}, {"at", now_text()}});
  };
  if (action == "bulk-trash") {
    Json answer = ids_results(id_list(body), &Model::trash_one);
    // Follows the single profile.trashed events. The count is that of the ids asked for, whether
    // or not each was found.
    bulk_changed(id_list(body).size(), {"profiles", "trash"});
    return reply(200, answer);
  }
  if (action == "bulk-start" || action == "bulk-stop" || action == "bulk-update") {
    Json errors = Json::array();
    std::size_t updated = 0;
    for (const Json& id : id_list(body)) {
      Json* item = id.is_string() ? profile(id.get<std::string>()) : nullptr;
      if (!item) {
        // An unknown id is noted and the loop goes on. The error code stands under "code" for a
        // bulk start and under "error" for the other two, so a client must look for the right
        // name.
        errors.push_back({{action == "bulk-start" ? "code" : "error", "profile.not_found"},
                          {"id", id},
                          {"message", "profile not found"}});
        continue;
      }
      ++updated;
      const std::string pid = id.get<std::string>();
      if (action == "bulk-start") {
        set_state(pid, "starting");
        later(300, &Model::finish_start, pid);
      } else if (action == "bulk-stop") {
        set_state(pid, "stopping");
        later(300, &Model::finish_stop, pid);
      } else {
        const Json patch = body.value("patch", Json::object());
        Json& profile = item->at("profile");
        // These three members and the tags are what a bulk update can change; the rest of the
        // patch is ignored. contains() lets an explicit null through, which clears the member.
        for (const char* field : {"pinned", "proxy_id", "group"}) {
          if (patch.contains(field)) profile[field] = patch[field];
        }
        // Additions come before removals, so a tag in both lists ends up gone, and a tag already
        // there is not added twice. Tags [a, b] with b and c added and a removed give [b, c].
        Json tags = profile.value("tags", Json::array());
        for (const Json& tag : patch.value("tags_add", Json::array())) {
          if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
        }
        for (const Json& tag : patch.value("tags_remove", Json::array())) {
          tags.erase(std::remove(tags.begin(), tags.end(), tag), tags.end());
        }
        profile["tags"] = tags;
      }
    }
    changed();
    // Starts and stops have emitted a profile.state event for each profile already. An update
    // emits nothing by itself, so it needs this summary.
    if (action == "bulk-update") bulk_changed(updated, {"profiles"});
    return reply(200, {{"updated", updated}, {"errors", errors}});
  }
  if (action == "bulk/preview") {
    // The preview changes no state: it works out the names and looks up the folder and proxy that
    // a bulk creation would use.
    const std::uint64_t count = body.value("count", 0U);
    const std::string pattern = body.value("name_pattern", std::string("Profile {n}"));
    Json names = Json::array();
    for (std::uint64_t i = 1; i <= count; ++i) {
      std::string name = pattern;
      // The first {n} becomes the row number, counted from 1: "Shop {n}" with count 2 gives "Shop
      // 1" and "Shop 2". A pattern without {n} gives every row the same name.
      if (const auto at = name.find("{n}"); at != std::string::npos) name.replace(at, 3, std::to_string(i));
      names.push_back({{"row", i}, {"name", name}, {"available", true}});
    }
    const Json folder_id = body.value("local_folder_id", Json(nullptr));
    // An id that is not known shows up as a null folder in the answer and not as a refusal; the
    // proxy below is treated the same way.
    const Json* chosen = folder_id.is_string() ? folder(folder_id.get<std::string>()) : nullptr;
    const Json proxy_id = body.value("proxy_id", Json(nullptr));
    const Json* used = proxy_id.is_string() ? proxy(proxy_id.get<std::string>()) : nullptr;
    const Json identity = body.value("identity", Json::object());
    return reply(200, {{"requested", count},
                       {"names", names},
                       {"local_folder", chosen ? folder_record(*chosen) : Json(nullptr)},
                       {"tags", body.value("tags", Json::array())},
                       {"proxy", used ? Json{{"proxy_id", proxy_id}, {"type", used->value("type", "http")},
                                             {"last_check", nullptr}}
                                      : Json(nullptr)},
                       {"identity", {{"mode", identity.value("mode", "synthetic")}, {"profile_ref", nullptr},
                                     {"distinct", "per_profile"}, {"fresh_identities_required", count}}},
                       {"allowed", true},
                       {"errors", Json::array()},
                       {"warnings", Json::array()}});
  }
  if (action == "bulk") {
    Json created = Json::array();
    // add_profile saves and raises the revision by itself, so three items raise it by three. The
    // summary event is still sent once.
    for (const Json& fields : body.value("items", Json::array())) created.push_back(add_profile(fields)["id"]);
    bulk_changed(created.size(), {"profiles"});
    return reply(200, {{"created", created}, {"errors", Json::array()}});
  }
  return std::nullopt;
}

std::optional<ModelReply> Model::trash_route(const ModelRequest& r, const std::vector<std::string>& parts) {
  if (parts.size() == 2 && r.method == "GET") {
    Json items = Json::array();
    for (const Json& item : page_of(state_["trash"], r)) {
      const Json& profile = item["profile"];
      Json listed = {{"id", profile["id"]},
                     {"name", profile["name"]},
                     {"platform", profile.value("platform", Json(nullptr))},
                     {"group", profile.value("group", Json(""))},
                     {"deleted_at", "2026-01-01T00:00:00Z"},
                     {"purge_at", "2027-01-01T00:00:00Z"},
                     {"from_cloud", false}};
      // Items that came through move() carry their own times, which replace the fixed ones above.
      // An item without a "trashed" member, as a seed may hold, keeps the fixed ones.
      const Json trashed = item.value("trashed", Json::object());
      for (const auto& [name, value] : trashed.items()) listed[name] = value;
      items.push_back(listed);
    }
    return reply(200, {{"items", items}, {"total", state_["trash"].size()}, {"trash_retention_days", 30}});
  }
  if (parts.size() == 2 && r.method == "DELETE") {
    // The ids are copied first because purge_one erases from the very list that would be walked.
    // The single changed() afterwards saves once for them all.
    Json ids = Json::array();
    for (const Json& item : state_["trash"]) ids.push_back(item["profile"]["id"]);
    for (const Json& id : ids) purge_one(id.get<std::string>());
    changed();
    return reply(200, {{"purged", ids.size()}});
  }
  if (parts.size() == 3 && r.method == "POST" && (parts[2] == "bulk-restore" || parts[2] == "bulk-purge")) {
    const Json ids = id_list(parsed_body(r));
    Json answer = ids_results(ids, parts[2] == "bulk-restore" ? &Model::restore_one : &Model::purge_one);
    // One summary after the single events of each id. A restore touches both lists, a purge the
    // trash alone, and kinds tells a client which to fetch again.
    emit({{"type", "inventory.bulk_changed"},
          {"kinds", parts[2] == "bulk-restore" ? Json{"profiles", "trash"} : Json{"trash"}},
          {"count", ids.size()},
          {"at", now_text()}});
    return reply(200, answer);
  }
  return std::nullopt;
}

std::optional<ModelReply> Model::proxy_route(const ModelRequest& r, const std::vector<std::string>& parts) {
  if (parts.size() == 2 && r.method == "POST") {
    Json body = parsed_body(r);
    if (!body.contains("lines")) {
      if (text_of(body, "host").empty()) return refusal(422, "validation_failed", "host is required");
      return reply(200, add_proxy(std::move(body)));
    }
    return refusal(422, "validation_failed", "proxy lines are not modelled");
  }
  // Tested before the lookup by id, which would take "bulk-delete" for a proxy's id and answer
  // 404.
  if (parts.size() == 3 && parts[2] == "bulk-delete" && r.method == "POST") {
    Json results = Json::array();
    for (const Json& id : id_list(parsed_body(r))) {
      Json& list = state_["proxies"];
      const auto before = list.size();
      list.erase(std::remove_if(list.begin(), list.end(), [&](const Json& p) { return p["id"] == id; }), list.end());
      // A shorter list after the erase means that the id was there. The second of two equal ids
      // therefore reports not_found.
      results.push_back(before != list.size() ? Json{{"id", id}, {"ok", true}}
                                              : Json{{"id", id}, {"ok", false},
                                                     {"error", {{"code", "not_found"}, {"message", "proxy not found"}}}});
    }
    changed();
    emit({{"type", "inventory.bulk_changed"}, {"kinds", {"proxies"}}, {"count", results.size()}, {"at", now_text()}});
    return reply(200, {{"results", results}});
  }
  if (parts.size() < 3) return std::nullopt;
  Json* record = proxy(parts[2]);
  if (!record) return missing_proxy();
  const std::string sub = parts.size() > 3 ? parts[3] : "";
  if (sub.empty() && r.method == "GET") return reply(200, *record);
  if (sub.empty() && r.method == "PATCH") {
    const Json patch = parsed_body(r);
    for (const auto& [name, value] : patch.items()) {
      if (name == "password") {
        // The password's text is dropped here as in add_proxy: null clears the reference, and
        // another value sets the one made from the proxy's id.
        record->at("password_ref") = value.is_null() ? Json(nullptr) : Json("ref-" + parts[2]);
      } else {
        (*record)[name] = value;
      }
    }
    changed();
    return reply(200, *record);
  }
  if (sub.empty() && r.method == "DELETE") {
    Json users = Json::array();
    // Live profiles that use the proxy keep it from being deleted. Their ids go out with the 409,
    // so a client can show which ones to change.
    for (const Json& item : state_["profiles"]) {
      if (item["profile"].value("proxy_id", Json(nullptr)) == parts[2]) users.push_back(item["profile"]["id"]);
    }
    if (!users.empty()) return refusal(409, "proxy.in_use", "proxy is in use", {{"profile_ids", users}});
    Json& list = state_["proxies"];
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Json& p) { return p["id"] == parts[2]; }), list.end());
    changed();
    return no_content();
  }
  if (sub == "check" && r.method == "POST") {
    // A proxy on a reserved documentation network never answers.
    const bool ok = !text_of(*record, "host").starts_with("192.0.2.");
    // Taken once, so the stored check, the answer and the event carry the same time.
    const std::string at = now_text();
    Json check = ok ? Json{{"ok", true}, {"at", at}, {"latency_ms", 120}, {"country", "US"}, {"ip", "203.0.113.9"}}
                    : Json{{"ok", false}, {"at", at}, {"latency_ms", nullptr}, {"country", nullptr},
                           {"error", "connection refused"}};
    record->at("last_check") = check;
    changed();
    emit({{"type", "proxy.check"}, {"proxy_id", parts[2]}, {"ok", ok}, {"at", at}});
    return reply(200, check);
  }
  if (sub == "change-ip" && r.method == "POST") return reply(200, {{"status", "requested"}});
  return std::nullopt;
}

std::optional<ModelReply> Model::folder_route(const ModelRequest& r, const std::vector<std::string>& parts) {
  if (parts.size() < 3 || parts[2] != "folders") return std::nullopt;
  if (parts.size() == 3 && r.method == "GET") {
    Json items = Json::array();
    for (const Json& f : page_of(state_["folders"], r)) items.push_back(folder_record(f));
    // Counts the items without a folder; a missing local_folder_id reads as null and counts as
    // well.
    const auto loose = [&](const char* list) {
      std::size_t n = 0;
      for (const Json& item : state_[list]) n += item["profile"].value("local_folder_id", Json(nullptr)).is_null();
      return n;
    };
    return reply(200, {{"items", items},
                       {"no_folder", {{"local_folder_id", nullptr}, {"name", nullptr},
                                      {"live_profile_count", loose("profiles")},
                                      {"trashed_profile_count", loose("trash")}}},
                       {"total", state_["folders"].size()}});
  }
  const Json body = parsed_body(r);
  if (parts.size() == 3 && r.method == "POST") {
    // Names are compared exactly, so "Work" and "work" can both exist.
    for (const Json& f : state_["folders"]) {
      if (f["name"] == body.value("name", Json(""))) return refusal(409, "folder.name_taken", "name taken");
    }
    Json created = {{"local_folder_id", uuid_v4()}, {"name", body.value("name", Json(""))}, {"metadata_version", 1}};
    state_["folders"].push_back(created);
    changed();
    return reply(201, folder_record(created));
  }
  if (parts.size() != 4) return std::nullopt;
  Json* found = folder(parts[3]);
  if (!found) return missing_folder();
  // Guards rename and delete alike: the client sends the version it last saw. After a rename from
  // 1 to 2, a request that still carries 1 gets a 409. A missing version counts as 0, which does
  // not match a folder created here, as those start at 1.
  if (body.value("expected_metadata_version", Json(0)) != found->value("metadata_version", Json(1))) {
    return refusal(409, "folder.conflict", "folder changed");
  }
  if (r.method == "PATCH") {
    (*found)["name"] = body.value("name", Json(""));
    (*found)["metadata_version"] = found->value("metadata_version", 1) + 1;
    changed();
    return reply(200, folder_record(*found));
  }
  if (r.method == "DELETE") {
    // Taken before the erase: found no longer points at this folder afterwards, and the reply
    // still needs the counts.
    const Json record = folder_record(*found);
    Json& folders = state_["folders"];
    folders.erase(std::remove_if(folders.begin(), folders.end(),
                                 [&](const Json& f) { return f["local_folder_id"] == parts[3]; }),
                  folders.end());
    // The trash is gone through as well, since a profile restored later would otherwise name a
    // folder that no longer exists.
    for (const char* list : {"profiles", "trash"}) {
      for (Json& item : state_[list]) {
        if (item["profile"].value("local_folder_id", Json(nullptr)) == parts[3]) {
          item["profile"]["local_folder_id"] = nullptr;
        }
      }
    }
    changed();
    return reply(200, {{"local_folder_id", parts[3]}, {"moved_to_local_folder_id", nullptr},
                       {"moved_live", record["live_profile_count"]},
                       {"moved_trashed", record["trashed_profile_count"]}});
  }
  return std::nullopt;
}

std::optional<ModelReply> Model::extension_route(const ModelRequest& r, const std::vector<std::string>& parts) {
  // A profile uses an extension when the extension's path is in its launch.extensions list, so the
  // link goes by path and not by id.
  const auto users = [&](const Json& extension) {
    Json ids = Json::array();
    for (const Json& item : state_["profiles"]) {
      const Json paths = item["profile"].value("launch", Json::object()).value("extensions", Json::array());
      if (std::find(paths.begin(), paths.end(), extension["path"]) != paths.end()) ids.push_back(item["profile"]["id"]);
    }
    return ids;
  };
  // used_by is worked out for each answer and not stored, so it cannot fall behind the profiles.
  const auto listed = [&](const Json& extension) {
    Json out = extension;
    out["used_by"] = users(extension);
    return out;
  };
  if (parts.size() == 2 && r.method == "GET") {
    Json items = Json::array();
    for (const Json& extension : state_["extensions"]) items.push_back(listed(extension));
    return reply(200, {{"items", items}});
  }
  if (parts.size() == 2 && r.method == "POST") {
    const std::string path = text_of(parsed_body(r), "path");
    for (const Json& extension : state_["extensions"]) {
      // Adding the same path again is no error: the answer is 200 with existing true and the
      // stored record, against 201 with existing false for a new one. The path is compared as
      // text.
      if (extension["path"] == path) {
        Json out = listed(extension);
        out["existing"] = true;
        return reply(200, out);
      }
    }
    // The extension's own manifest, read from the folder the page names.
    bool read = false;
    const Json manifest = Json::parse(file_text(path + "/manifest.json", read), nullptr, false);
    // A missing file, broken JSON, a manifest that is no object and one without a name all get the
    // same refusal, before anything is stored.
    if (!read || manifest.is_discarded() || !manifest.is_object() || text_of(manifest, "name").empty()) {
      return refusal(422, "extension.invalid", "manifest missing.");
    }
    Json extension = {{"id", uuid_v4()},
                      {"name", manifest["name"]},
                      {"version", manifest.value("version", "1.0.0")},
                      {"description", manifest.value("description", "")},
                      {"path", path},
                      {"size_bytes", 4096},
                      {"added_at", now_text()}};
    state_["extensions"].push_back(extension);
    changed();
    Json out = listed(extension);
    out["existing"] = false;
    return reply(201, out);
  }
  if (parts.size() == 3 && r.method == "DELETE") {
    Json& list = state_["extensions"];
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)["id"] != parts[2]) continue;
      const Json used = users(*it);
      // An extension in use is refused with the ids of its users; force=true goes on and takes its
      // path out of those profiles first.
      if (!used.empty() && query_value(r, "force") != "true") {
        return refusal(409, "extension.in_use", "extension is in use", {{"profile_ids", used}});
      }
      const Json path = (*it)["path"];
      for (const Json& id : used) {
        // profile() cannot return null here: users() has just found this id among the live
        // profiles, and the mutex is held throughout.
        Json& paths = profile(id.get<std::string>())->at("profile")["launch"]["extensions"];
        paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
      }
      list.erase(it);
      changed();
      return reply(200, {{"id", parts[2]}, {"updated_profiles", used}});
    }
    return refusal(404, "extension.not_found", "extension not found");
  }
  return std::nullopt;
}

// Moves an install on by one phase at each call and asks later() for the next call in 250 ms. The
// phase stored in the job decides the step: resolve, download with 0, half and all of the bytes,
// verify, extract and done, which makes seven calls. The last one does not ask for another.
void Model::run_install(const std::string& job_id) {
  Json& job = jobs_[job_id];
  const std::string version = job["version"];
  constexpr std::uint64_t total = 104857600;
  const auto step = [&](const char* phase, Json extra = Json::object()) {
    job["phase"] = phase;
    Json event = {{"type", "browser.install"}, {"version", version}, {"phase", phase}, {"at", now_text()}};
    // The extra members go into the job as well as the event, so a client that polls the job sees
    // the same bytes as one that listens.
    for (const auto& [name, value] : extra.items()) {
      event[name] = value;
      job[name] = value;
    }
    emit(std::move(event));
  };
  const std::string phase = job.value("phase", "resolve");
  if (phase == "requested") {
    step("resolve");
  } else if (phase == "resolve") {
    step("download", {{"bytes", 0}, {"total", total}});
  } else if (phase == "download" && job.value("bytes", 0ULL) < total) {
    // Adds half of total each time: 0, then 52428800, then 104857600. At that point bytes is no
    // longer below total, and the next call goes on to verify.
    step("download", {{"bytes", job.value("bytes", 0ULL) + total / 2}, {"total", total}});
  } else if (phase == "download") {
    step("verify");
  } else if (phase == "verify") {
    step("extract");
  } else {
    Json& installed = state_["browsers"]["installed"];
    // An earlier record of this version is dropped first, so installing it again does not list it
    // twice.
    installed.erase(std::remove_if(installed.begin(), installed.end(),
                                   [&](const Json& b) { return b["version"] == version; }),
                    installed.end());
    // A browser added to an empty list becomes the default. As its old record is already gone,
    // that also holds when the one installed browser is installed again.
    installed.push_back(browser_record(version, installed.empty()));
    job["status"] = "done";
    job["browser"] = {{"size_bytes", 314572800}};
    changed();
    step("done");
    return;
  }
  later(250, &Model::run_install, job_id);
}

std::optional<ModelReply> Model::browser_route(const ModelRequest& r, const std::vector<std::string>& parts) {
  Json& browsers = state_["browsers"];
  if (parts.size() == 2 && r.method == "GET") {
    Json items = Json::array();
    for (const Json& b : browsers["installed"]) {
      Json item = b;
      // The stored record holds both members; they are cut from a copy unless the query asks for
      // them with "true".
      if (query_value(r, "integrity") != "true") item.erase("integrity");
      if (query_value(r, "capabilities") != "true") item.erase("capabilities");
      items.push_back(item);
    }
    return reply(200, {{"items", items}});
  }
  const std::string sub = parts.size() > 2 ? parts[2] : "";
  if (sub == "available" && r.method == "GET") {
    if (!browsers.contains("available")) return refusal(404, "browser.not_found", "no release");
    return reply(200, browsers["available"]);
  }
  if (sub == "install" && r.method == "POST") {
    const Json body = parsed_body(r);
    // The version in the body wins, then the one on offer under "available"; with neither the
    // answer is a 404.
    const std::string version = body.value("version", browsers.value("available", Json::object()).value("version", ""));
    if (version.empty()) return refusal(404, "browser.not_found", "no release");
    const std::string job_id = uuid_v4();
    // The job exists before the answer goes out, so a client can ask for it right away. Jobs are
    // kept apart from state_ and are not saved, so a restarted daemon does not know them.
    jobs_[job_id] = {{"job_id", job_id}, {"status", "running"}, {"version", version}, {"phase", "requested"}};
    later(250, &Model::run_install, job_id);
    return reply(200, {{"job_id", job_id}});
  }
  if (sub == "jobs" && parts.size() == 4 && r.method == "GET") {
    if (!jobs_.contains(parts[3])) return refusal(404, "job.not_found", "job not found");
    return reply(200, jobs_[parts[3]]);
  }
  if (sub == "updates") {
    // A PUT without "enabled" stores false, whereas a state that has not had the setting yet reads
    // as true below.
    if (r.method == "PUT") browsers["updates"] = parsed_body(r).value("enabled", false);
    if (r.method == "PUT") changed();
    return reply(200, {{"enabled", browsers.value("updates", true)}});
  }
  if (parts.size() == 3 && r.method == "DELETE") {
    Json& installed = browsers["installed"];
    const auto before = installed.size();
    installed.erase(std::remove_if(installed.begin(), installed.end(), [&](const Json& b) { return b["version"] == sub; }),
                    installed.end());
    // An unchanged size means that no such version was installed, and the revision then stays as
    // it is.
    if (before == installed.size()) return refusal(404, "browser.not_found", "not installed");
    changed();
    return no_content();
  }
  return std::nullopt;
}

// ---- events ----

std::string Model::context() const {
  // Takes no mutex: generation_ is set in open(), before other threads have the model, and stays
  // the same afterwards.
  return Json{{"protocol", "vorn-events-context/v1"}, {"generation", generation_},
              {"principal", {{"state", "confirmed_signed_out"}}}}
      .dump();
}

std::vector<EventFrameText> Model::replay(std::string_view after, std::uint64_t& next) const {
  const std::scoped_lock lock(mutex_);
  const std::uint64_t through = log_.size();
  // The relay keeps at most this many frames of one replay.
  constexpr std::uint64_t kKept = 200;
  // The number of the first event still offered: 450 events give 450 - 200 + 1 = 251, and up to
  // 200 events give 1.
  const std::uint64_t oldest = through > kKept ? through - kKept + 1 : 1;
  std::uint64_t from = oldest;
  bool truncated = from > 1;
  std::string reset = "none";
  // A cursor is the generation, a colon and the number of the last event seen. One from another
  // generation, or without a plain number, counts as none: the replay starts at oldest, and the
  // client can see the new generation in the begin frame.
  const auto colon = after.rfind(':');
  const std::string seq(colon == std::string_view::npos ? std::string_view() : after.substr(colon + 1));
  if (colon != std::string_view::npos && after.substr(0, colon) == generation_ && !seq.empty() &&
      seq.find_first_not_of("0123456789") == std::string::npos) {
    // A number beyond the log is cut to its last event, so the replay then holds just its begin
    // and end frames.
    const std::uint64_t last = std::min<std::uint64_t>(std::stoull(seq), through);
    // With 450 events and oldest at 251, a cursor of 250 still works, since 251 is the next one it
    // needs. A cursor of 249 would miss event 250, so it counts as expired and the replay starts
    // at 251.
    if (last + 1 < oldest) {
      reset = "cursor_expired";
      truncated = true;
    } else {
      from = last + 1;
      truncated = false;
    }
  }
  std::vector<EventFrameText> frames;
  // The begin and end frames are not in the log and so carry 0 in place of a sequence number.
  frames.push_back({0, Json{{"protocol", "vorn-events/v1"}, {"type", "replay.begin"}, {"generation", generation_},
                            {"oldest_seq", oldest}, {"from_seq", from}, {"through_seq", through}, {"reset", reset},
                            {"truncated", truncated}}
                           .dump()});
  for (std::uint64_t at = from; at <= through; ++at) frames.push_back({at, log_[at - 1]});
  frames.push_back({0, Json{{"protocol", "vorn-events/v1"}, {"type", "replay.end"}, {"generation", generation_},
                            {"through_seq", through}}
                           .dump()});
  // Tells the caller where wait_events has to go on. It comes from the same locked look at the log
  // as the frames, so an event emitted right after this call is neither skipped nor repeated.
  next = through + 1;
  return frames;
}

std::vector<EventFrameText> Model::wait_events(std::uint64_t& next, const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  // Tested under the mutex before each sleep, so an event that was logged before this call returns
  // at once. With next at 5 and four events logged it sleeps until the fifth comes or stop is set.
  events_changed_.wait(lock, [&] { return stop || log_.size() >= next; });
  std::vector<EventFrameText> frames;
  // next moves past each frame handed out, so the following call starts behind them. Frames can be
  // empty only when stop ended the wait.
  for (; next <= log_.size(); ++next) frames.push_back({next, log_[next - 1]});
  return frames;
}

void Model::wake() {
  // The caller sets its stop flag without this mutex. Taking it here means that a waiter is either
  // still before its test and will see the flag, or already asleep and gets the notice. Without
  // the lock the notice could fall between the two and be lost, and the join in ModelEvents::run
  // would hang.
  const std::scoped_lock lock(mutex_);
  events_changed_.notify_all();
}

}  // namespace vornd_test
