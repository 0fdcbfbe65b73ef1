// vorn_embed_assets: the build step that turns the front end's output folder into the
// program's asset table, and a text file into a compiled-in string.
//
//   vorn_embed_assets assets --dist DIR --out-cpp FILE --out-blob FILE --function NAME
//   vorn_embed_assets text --input FILE --out-cpp FILE --function NAME
//
// Every file of DIR is compressed whole with Brotli into one blob that the generated
// source includes with .incbin; the source holds the perfect-hash tables over the
// keys and the policy hashes of the scripts. Output depends only on the input bytes.

#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "context/embed_assets/page_scripts.hpp"
#include "context/embed_assets/phf_builder.hpp"

namespace fs = std::filesystem;
using namespace vorn::desktop::context::gen;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::cerr << "vorn_embed_assets: " << message << '\n';
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (!in.good() && !in.eof()) die("cannot read " + p.string());
  return std::move(s).str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) die("cannot write " + tmp.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) die("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  if (ec) die("cannot replace " + p.string() + ": " + ec.message());
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

BrotliEncoderMode mode_for(std::string_view key) {
  for (auto ext : {".woff2", ".woff", ".ttf", ".otf"}) {
    if (ends_with(key, ext)) return BROTLI_MODE_FONT;
  }
  for (auto ext : {".html", ".js", ".mjs", ".css", ".svg", ".json", ".txt", ".map"}) {
    if (ends_with(key, ext)) return BROTLI_MODE_TEXT;
  }
  return BROTLI_MODE_GENERIC;
}

std::string compress(std::string_view key, std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, mode_for(key), bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    die("brotli could not compress " + std::string(key));
  }
  out.resize(size);
  return out;
}

// A C++ string literal for arbitrary bytes: octal escapes never run into the next
// character, unlike hex escapes.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == ' ' || c == '\'' ||
        c == '+' || c == '=') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out += "\"";
  return out;
}

std::string view_literal(std::string_view bytes) {
  return "std::string_view(" + literal(bytes) + ", " + std::to_string(bytes.size()) + ")";
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  std::string out;
  for (unsigned char c : d) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// "a::b::name" -> ("a::b", "name").
std::pair<std::string, std::string> split_name(const std::string& qualified) {
  const auto pos = qualified.rfind("::");
  if (pos == std::string::npos) return {"", qualified};
  return {qualified.substr(0, pos), qualified.substr(pos + 2)};
}

std::string open_ns(const std::string& ns) { return ns.empty() ? "" : "namespace " + ns + " {\n"; }
std::string close_ns(const std::string& ns) { return ns.empty() ? "" : "}  // namespace " + ns + "\n"; }

struct Args {
  std::map<std::string, std::string> values;

  const std::string& need(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) die("missing --" + name);
    return it->second;
  }
};

Args parse_args(int argc, char** argv, int first) {
  Args a;
  for (int i = first; i < argc; i += 2) {
    std::string flag = argv[i];
    if (flag.rfind("--", 0) != 0 || i + 1 >= argc) die("bad argument " + flag);
    a.values[flag.substr(2)] = argv[i + 1];
  }
  return a;
}

struct File {
  std::string key;
  std::string bytes;
  std::string compressed;
};

std::vector<File> read_dist(const fs::path& dist) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) die(dist.string() + " is not a folder");
  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(dist, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) die("cannot walk " + dist.string() + ": " + ec.message());
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) die("links are not embedded: " + it->path().string());
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) die("not a regular file: " + it->path().string());
    File f;
    f.key = "/";
    f.key += it->path().lexically_relative(dist).generic_string();
    f.bytes = read_file(it->path());
    files.push_back(std::move(f));
  }
  if (ec) die("cannot walk " + dist.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  return files;
}

int embed_assets(const Args& args) {
  const fs::path dist = args.need("dist");
  const fs::path out_cpp = args.need("out-cpp");
  const fs::path out_blob = fs::absolute(args.need("out-blob"));
  const auto [ns, fn] = split_name(args.need("function"));
  if (out_blob.string().find_first_of("\"\\\n") != std::string::npos) die("unusable blob path");

  std::vector<File> files = read_dist(dist);
  if (files.empty()) die(dist.string() + " holds no files");
  std::vector<std::string> keys;
  for (auto& f : files) {
    f.compressed = compress(f.key, f.bytes);
    keys.push_back(f.key);
  }

  // Script hashes: every script file, in key order; every inline script of every page.
  std::vector<std::string> global_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  for (const auto& f : files) {
    if (ends_with(f.key, ".js")) global_hashes.push_back(csp_sha256_source(std::string_view(f.bytes)));
    if (ends_with(f.key, ".html")) {
      std::vector<std::string> hashes;
      for (std::string_view script : inline_scripts(f.bytes)) hashes.push_back(csp_sha256_source(script));
      if (!hashes.empty()) pages.emplace_back(f.key, std::move(hashes));
    }
  }

  const auto layout = build_perfect_layout(keys, bucket_count_for(keys.size()));
  if (!layout) die("no perfect-hash layout for the asset keys");
  std::vector<std::string> page_keys;
  for (const auto& p : pages) page_keys.push_back(p.first);
  const auto page_layout = build_perfect_layout(page_keys, bucket_count_for(page_keys.size()));
  if (!page_layout) die("no perfect-hash layout for the page keys");

  // The blob holds the streams in slot order.
  std::vector<std::size_t> file_in_slot(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) file_in_slot[layout->slot_of_key[i]] = i;
  std::string blob;
  std::vector<std::pair<std::size_t, std::size_t>> spans(files.size());
  for (std::size_t slot = 0; slot < files.size(); ++slot) {
    const File& f = files[file_in_slot[slot]];
    spans[slot] = {blob.size(), f.compressed.size()};
    blob += f.compressed;
  }
  write_file(out_blob, blob);

  const std::string sym = "vorn_embedded_blob_" + fn;
  std::ostringstream o;
  o << "// Generated by vorn_embed_assets from " << dist.generic_string() << ": do not edit.\n"
    << "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
    << "#include \"context/asset_store.hpp\"\n\n"
    << "__asm__(\".section .rodata\\n.balign 16\\n.globl " << sym << "\\n.hidden " << sym
    << "\\n.type " << sym << ", @object\\n" << sym << ":\\n.incbin \\\"" << out_blob.string()
    << "\\\"\\n.byte 0\\n.size " << sym << ", .-" << sym << "\\n.previous\\n\");\n\n"
    << "extern \"C\" const std::uint8_t " << sym << "[];\n\n"
    << "namespace {\n\nusing namespace vorn::desktop::context;\n\n"
    << "// Changes whenever the blob does: compiler caches see this file, not the blob.\n"
    << "[[maybe_unused]] constexpr char kBlobSha256[] = \"" << sha256_hex(blob) << "\";\n\n";

  o << "const AssetEntry kEntries[] = {\n";
  for (std::size_t slot = 0; slot < files.size(); ++slot) {
    o << "    {" << view_literal(files[file_in_slot[slot]].key) << ", {" << sym << " + " << spans[slot].first
      << ", " << spans[slot].second << "}},\n";
  }
  o << "};\n\nconst Displacement kDisplacements[] = {\n";
  for (const auto& d : layout->displacements) o << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
  o << "};\n\n";

  if (!global_hashes.empty()) {
    o << "const CspHashEntry kGlobalScriptHashes[] = {\n";
    for (const auto& h : global_hashes) o << "    {CspHashKind::script, " << view_literal(h) << "},\n";
    o << "};\n\n";
  }
  std::vector<std::size_t> page_in_slot(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) page_in_slot[page_layout->slot_of_key[i]] = i;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    o << "const CspHashEntry kPage" << i << "[] = {\n";
    for (const auto& h : pages[i].second) o << "    {CspHashKind::script, " << view_literal(h) << "},\n";
    o << "};\n\n";
  }
  if (!pages.empty()) {
    o << "const PageHashes kPages[] = {\n";
    for (std::size_t slot = 0; slot < pages.size(); ++slot) {
      const std::size_t i = page_in_slot[slot];
      o << "    {" << view_literal(pages[i].first) << ", kPage" << i << "},\n";
    }
    o << "};\n\nconst Displacement kPageDisplacements[] = {\n";
    for (const auto& d : page_layout->displacements) o << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
    o << "};\n\n";
  }
  o << "}  // namespace\n\n" << open_ns(ns) << "\nconst AssetStore& " << fn << "() {\n"
    << "  static const AssetStore store(\n"
    << "      PerfectTable<AssetEntry>{" << layout->seed << "u, kDisplacements, kEntries},\n"
    << "      " << (global_hashes.empty() ? "std::span<const CspHashEntry>{}" : "kGlobalScriptHashes") << ",\n"
    << "      "
    << (pages.empty() ? "PerfectTable<PageHashes>{}"
                      : "PerfectTable<PageHashes>{" + std::to_string(page_layout->seed) +
                            "u, kPageDisplacements, kPages}")
    << ");\n  return store;\n}\n\n" << close_ns(ns);
  write_file(out_cpp, o.str());
  return 0;
}

int embed_text(const Args& args) {
  const std::string text = read_file(args.need("input"));
  const auto [ns, fn] = split_name(args.need("function"));
  std::ostringstream o;
  o << "// Generated by vorn_embed_assets from " << fs::path(args.need("input")).filename().string()
    << ": do not edit.\n#include <string_view>\n\n" << open_ns(ns) << "\nstd::string_view " << fn << "() {\n"
    << "  static constexpr unsigned char kText[] = {";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 16 == 0) o << "\n     ";
    o << ' ' << static_cast<int>(static_cast<unsigned char>(text[i])) << ',';
  }
  o << " 0};\n  return {reinterpret_cast<const char*>(kText), sizeof kText - 1};\n}\n\n" << close_ns(ns);
  write_file(args.need("out-cpp"), o.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: vorn_embed_assets assets|text --flag value ...");
  const std::string mode = argv[1];
  const Args args = parse_args(argc, argv, 2);
  if (mode == "assets") return embed_assets(args);
  if (mode == "text") return embed_text(args);
  die("unknown mode " + mode);
}
