#pragma once

// The proof that the browser engine installed in a runtime home is the one the
// release publisher signed, file by file, before an SDK client is told where it is.
//
// check_engine_inventory reads the daemon's engine inventory (the body of its GET
// /v1/browsers reply), picks the single default engine, checks that it is the
// requested release for this platform and lies where the home keeps engines, then
// verify_engine_folder proves its folder F:
//   F/.provenance  exactly manifest.json, SHA256SUMS.txt, SHA256SUMS.txt.minisig,
//                  installed-files.json and installed-files.json.minisig
//   F/browser      exactly the folders and files installed-files.json lists, each
//                  of its listed size and SHA-256
// Every folder and file is opened below the home without following a link and stays
// open in the result: the verified entry is handed out with the two folders held,
// and they are closed when the result is released (on failure, before it returns).
// Nothing is written or repaired.

#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "protection/verified_folder.hpp"
#include "records/engine.hpp"
#include "sdk_engine/engine_failure.hpp"
#include "sdk_engine/engine_reads.hpp"

namespace vorn::sdk_engine {

inline constexpr std::size_t kInventoryBodyLimit = 65536;

struct VerifiedEngine {
  records::BrowserWire entry;            // the default entry as received
  protection::VerifiedFolder provenance;  // F/.provenance with the five proof files
  protection::VerifiedFolder browser;     // F/browser with every listed folder and file
};

template <class T>
using EngineResult = Result<T, EngineCheckFailure>;

// `home` and `runtime_target` are those of the resolved, handshaken runtime;
// `requested_version` has passed records::is_engine_version.
[[nodiscard]] EngineResult<VerifiedEngine> check_engine_inventory(std::string_view body, std::string_view home,
                                                                  std::string_view runtime_target,
                                                                  std::optional<std::string_view> requested_version,
                                                                  const RequestLimits& limits);

// The folder `folder` (the entry's path, two levels below the runtime home) of the
// default entry `entry`.
[[nodiscard]] EngineResult<VerifiedEngine> verify_engine_folder(const records::BrowserWire& entry,
                                                                std::string_view folder, const RequestLimits& limits);

// The entry as the JSON object of the success envelope: version, chromium, target,
// path, executable, installed_at, size_bytes and default.
[[nodiscard]] json::JsonValue serialize_engine(const records::BrowserWire& entry);

}  // namespace vorn::sdk_engine
