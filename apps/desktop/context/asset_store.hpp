#pragma once

// The front end's files, carried in the program Brotli-compressed, with the script
// hashes that the page's content-security policy needs. Every member refers to
// read-only program data written by the build-time generator; nothing here reads the
// disk. A lookup costs one hash and one key comparison; `get` decompresses anew on
// every call, so any number of threads may serve from one store at once.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::desktop::context {

// One embedded file: its key ("/" + path inside the output folder, "/" separators)
// and one complete Brotli stream of its exact bytes.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> data;
};

enum class CspHashKind { script, style };

// A policy source of the form 'sha256-<44 base64 characters>' (53 characters).
struct CspHashEntry {
  CspHashKind kind;
  std::string_view text;
};

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

// A page and the hashes of its inline scripts.
struct PageHashes {
  std::string_view key;
  std::span<const CspHashEntry> hashes;
};

// A perfect-hash table over entries of type T (each with a `key`), built by the
// generator so that every key of the build lands in its own slot.
template <class T>
struct PerfectTable {
  std::uint64_t seed = 0;
  std::span<const Displacement> displacements;
  std::span<const T> entries;  // in slot order

  [[nodiscard]] const T* find(std::string_view key) const;
};

class AssetStore {
 public:
  AssetStore() = default;
  AssetStore(PerfectTable<AssetEntry> assets, std::span<const CspHashEntry> global_script_hashes,
             PerfectTable<PageHashes> page_hashes)
      : assets_(assets), global_script_hashes_(global_script_hashes), page_hashes_(page_hashes) {}

  // The start-up hook of the framework; there is nothing to prepare.
  static void setup() {}

  // The decompressed bytes of the file with exactly this key, in a new buffer; nothing
  // when no entry has the key or its stream does not decode.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // Every entry, in slot order.
  [[nodiscard]] std::span<const AssetEntry> entries() const { return assets_.entries; }

  // The global script hashes, then the inline-script hashes of the page `key`.
  [[nodiscard]] std::vector<CspHashEntry> script_hashes_for(std::string_view key) const;

  [[nodiscard]] const AssetEntry* find(std::string_view key) const { return assets_.find(key); }

  [[nodiscard]] const PerfectTable<AssetEntry>& asset_table() const { return assets_; }
  [[nodiscard]] std::span<const CspHashEntry> global_script_hashes() const { return global_script_hashes_; }
  [[nodiscard]] const PerfectTable<PageHashes>& page_table() const { return page_hashes_; }

 private:
  PerfectTable<AssetEntry> assets_;
  std::span<const CspHashEntry> global_script_hashes_;
  PerfectTable<PageHashes> page_hashes_;
};

// Decodes one complete Brotli stream; nothing when it is truncated or damaged.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> brotli_decompress(
    std::span<const std::uint8_t> stream);

// The store built from the front end's output folder; generated at build time into
// the library vorn_desktop_assets, which a program that serves the page links.
[[nodiscard]] const AssetStore& embedded_asset_store();

}  // namespace vorn::desktop::context
