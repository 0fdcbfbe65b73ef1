// The account-service stand-in as a program, for tests that run the whole desktop.
//
//   vorn_account_server SCRIPT RECORD
//
// SCRIPT is a JSON object {"routes":[{"method","path","status","headers":[[name,
// value],...],"body","kind"}],"device":{"device_id","install_id","sign_pub"}}, kind
// being "answer" (the default), "hold", "silent" or "close", and the optional device
// the one whose proofs native-auth requests must carry. The program prints its origin and the file of its certificate
// authority on one line, answers until its standard input ends, releasing held
// replies at each line "release", and then writes every request it read to RECORD
// as one JSON object per line.

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "account_server.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using vorn::json::JsonValue;
using vorn::test::ScriptedReply;

std::string text_of(const JsonValue& route, std::string_view name, std::string fallback = {}) {
  const JsonValue* value = route.find(name);
  return value != nullptr && value->is_text() ? *value->as_text() : fallback;
}

bool load(vorn::test::AccountServer& server, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const auto script = vorn::json::parse_json_value(text.str());
  const JsonValue* routes = script ? script->find("routes") : nullptr;
  if (routes == nullptr || !routes->is_list()) return false;
  const std::map<std::string, ScriptedReply::Kind> kinds = {{"answer", ScriptedReply::Kind::Answer},
                                                            {"hold", ScriptedReply::Kind::Hold},
                                                            {"silent", ScriptedReply::Kind::Silent},
                                                            {"close", ScriptedReply::Kind::CloseAfterRequest}};
  for (const JsonValue& route : *routes->as_list()) {
    ScriptedReply reply;
    const auto kind = kinds.find(text_of(route, "kind", "answer"));
    if (kind == kinds.end()) return false;
    reply.kind = kind->second;
    if (const JsonValue* status = route.find("status"); status != nullptr && status->as_unsigned() != nullptr) {
      reply.status = static_cast<unsigned>(*status->as_unsigned());
    }
    if (const JsonValue* headers = route.find("headers"); headers != nullptr && headers->is_list()) {
      for (const JsonValue& pair : *headers->as_list()) {
        const auto* both = pair.as_list();
        if (both == nullptr || both->size() != 2 || !(*both)[0].is_text() || !(*both)[1].is_text()) return false;
        reply.headers.emplace_back(*(*both)[0].as_text(), *(*both)[1].as_text());
      }
    }
    reply.body = text_of(route, "body");
    server.script(text_of(route, "method"), text_of(route, "path"), std::move(reply));
  }
  if (const JsonValue* device = script->find("device"); device != nullptr) {
    server.register_device({text_of(*device, "device_id"), text_of(*device, "install_id"), text_of(*device, "sign_pub")});
  }
  return true;
}

JsonValue record_of(const vorn::test::RecordedRequest& request) {
  vorn::json::JsonList headers;
  for (const auto& [name, value] : request.headers) headers.emplace_back(vorn::json::JsonList{name, value});
  return vorn::json::JsonObjectBuilder()
      .put("method", request.method)
      .put("target", request.target)
      .put("headers", std::move(headers))
      .put("body", request.body)
      .put("proof_fault", request.proof_fault)
      .finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vorn_account_server SCRIPT RECORD\n";
    return 2;
  }
  vorn::test::AccountServer server;
  if (!server.ready() || !load(server, argv[1])) {
    std::cerr << "vorn_account_server: the stand-in could not start from " << argv[1] << "\n";
    return 1;
  }
  std::cout << server.origin() << " " << server.ca_file().string() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "release") server.release();
  }
  std::ofstream record(argv[2], std::ios::binary | std::ios::trunc);
  for (const auto& request : server.requests()) record << vorn::json::to_compact_text(record_of(request)) << "\n";
  return record ? 0 : 1;
}
