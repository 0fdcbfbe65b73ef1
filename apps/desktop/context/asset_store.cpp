/*
 * Finds embedded files by key and unpacks them. A lookup hashes the key, takes a displacement pair
 * from one table and uses it to compute the slot in the other, where a full comparison confirms
 * the hit. Only then is the entry's stream decoded into a fresh buffer. Script hashes take the
 * same lookup path through a second table keyed by page.
 */
#include "context/asset_store.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "context/siphash.hpp"

namespace vorn::desktop::context {

// The empty check comes first because both sizes serve as table ranges and the displacement count
// is a divisor. A default-constructed table therefore finds nothing.
template <class T>
const T* PerfectTable<T>::find(std::string_view key) const {
  if (entries.empty() || displacements.empty()) return nullptr;
  const SlotHash h = slot_hash(seed, key);
  const Displacement& d = displacements[h.g % displacements.size()];
  const T& candidate = entries[displaced_slot(h, d.d1, d.d2, static_cast<std::uint32_t>(entries.size()))];
  // Every key lands in some slot: only the full comparison tells a hit from a miss.
  if (candidate.key != key) return nullptr;
  return &candidate;
}

// The body of find is visible only in this source file, so each entry type used elsewhere needs
// its instantiation here to link.
template struct PerfectTable<AssetEntry>;
template struct PerfectTable<PageHashes>;

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
  constexpr std::size_t kBlock = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out(stream.size());
  std::size_t produced = 0;
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t block = std::min(kBlock, stream.size() - consumed);
    std::size_t available_in = block;
    const std::uint8_t* next_in = stream.data() + consumed;
    BrotliDecoderResult result;
    do {
      // Output starts at the compressed size and doubles when full, with 4096 as the least new
      // size: 3000 bytes grow to 6000, then 12000. Growing may move the buffer, so next_out is
      // recomputed from produced on each pass.
      if (produced == out.size()) out.resize(std::max(out.size() * 2, kBlock));
      std::size_t available_out = out.size() - produced;
      std::uint8_t* next_out = out.data() + produced;
      result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                             &next_out, nullptr);
      produced = static_cast<std::size_t>(next_out - out.data());
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    consumed += block - available_in;

    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not what the build wrote.
      if (consumed != stream.size()) return std::nullopt;
      out.resize(produced);
      return out;
    }
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::nullopt;
    if (consumed == stream.size()) return std::nullopt;  // truncated
  }
}

std::optional<std::vector<std::uint8_t>> AssetStore::get(std::string_view key) const {
  const AssetEntry* entry = assets_.find(key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress(entry->data);
}

std::vector<CspHashEntry> AssetStore::script_hashes_for(std::string_view key) const {
  std::vector<CspHashEntry> out(global_script_hashes_.begin(), global_script_hashes_.end());
  // A key without page hashes is not an error; the result then holds just the global ones.
  if (const PageHashes* page = page_hashes_.find(key)) {
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  }
  return out;
}

}  // namespace vorn::desktop::context
