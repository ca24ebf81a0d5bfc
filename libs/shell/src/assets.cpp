#include "qv_shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "qv_support/percent_decode.hpp"
#include "qv_support/utf8.hpp"

namespace qv_shell {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

std::optional<std::vector<std::uint8_t>> decompress(const EmbeddedAsset& asset) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  // One spare byte lets a stream that decodes to more than its recorded size show itself.
  std::vector<std::uint8_t> out(asset.size + 1);
  std::size_t avail_in = asset.compressed.size();
  const std::uint8_t* next_in = asset.compressed.data();
  std::size_t avail_out = out.size();
  std::uint8_t* next_out = out.data();
  const BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                                   &avail_out, &next_out, nullptr);
  const std::size_t produced = out.size() - avail_out;
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || produced != asset.size) {
    return std::nullopt;
  }
  out.resize(produced);
  return out;
}

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  const auto it = std::ranges::lower_bound(table.assets, path, {}, &EmbeddedAsset::path);
  return it != table.assets.end() && it->path == path ? &*it : nullptr;
}

bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::string_view magic,
                       std::size_t offset = 0) {
  if (bytes.size() < offset + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::string content_type_of(std::string_view path, std::span<const std::uint8_t> bytes) {
  using namespace std::string_view_literals;
  struct Magic {
    std::string_view bytes;
    std::size_t offset;
    std::string_view type;
  };
  static constexpr std::array kMagic = {
      Magic{"wOF2", 0, "application/font-woff"},
      Magic{"wOFF", 0, "application/font-woff"},
      Magic{"\x89PNG\r\n\x1a\n", 0, "image/png"},
      Magic{"\xFF\xD8\xFF", 0, "image/jpeg"},
      Magic{"GIF87a", 0, "image/gif"},
      Magic{"GIF89a", 0, "image/gif"},
      Magic{"WEBP", 8, "image/webp"},
      Magic{"\0asm"sv, 0, "application/wasm"},
      Magic{"ftyp", 4, "video/mp4"},
  };
  for (const Magic& m : kMagic) {
    if (starts_with_bytes(bytes, m.bytes, m.offset)) return std::string(m.type);
  }

  struct Extension {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array kExtensions = {
      Extension{"html", "text/html"},
      Extension{"htm", "text/html"},
      Extension{"js", "text/javascript"},
      Extension{"mjs", "text/javascript"},
      Extension{"css", "text/css"},
      Extension{"json", "application/json"},
      Extension{"map", "application/json"},
      Extension{"svg", "image/svg+xml"},
      Extension{"png", "image/png"},
      Extension{"jpg", "image/jpeg"},
      Extension{"jpeg", "image/jpeg"},
      Extension{"gif", "image/gif"},
      Extension{"webp", "image/webp"},
      Extension{"ico", "image/vnd.microsoft.icon"},
      Extension{"woff", "application/font-woff"},
      Extension{"woff2", "application/font-woff"},
      Extension{"ttf", "font/ttf"},
      Extension{"otf", "font/otf"},
      Extension{"txt", "text/plain"},
      Extension{"wasm", "application/wasm"},
  };
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot + 1);
    for (const Extension& e : kExtensions) {
      if (iequals(e.ext, ext)) return std::string(e.type);
    }
  }
  return "application/octet-stream";
}

std::string complete_policy(std::string_view policy,
                            std::span<const std::string_view> script_hashes) {
  std::vector<std::string> directives;
  bool has_script_src = false;
  std::size_t start = 0;
  while (start <= policy.size()) {
    const std::size_t semi = policy.find(';', start);
    const std::string_view d = trim(policy.substr(
        start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (!d.empty()) {
      const std::string_view name = d.substr(0, d.find_first_of(" \t\n\r\f"));
      std::string text(d);
      if (iequals(name, "script-src") && !has_script_src) {
        has_script_src = true;
        // Sources are compared as whole tokens.
        const auto has = [&](std::string_view token) {
          std::string_view rest = trim(d.substr(name.size()));
          while (!rest.empty()) {
            const std::size_t end = rest.find_first_of(" \t\n\r\f");
            if (rest.substr(0, end) == token) return true;
            if (end == std::string_view::npos) break;
            rest = trim(rest.substr(end));
          }
          return false;
        };
        if (!has("'self'")) text += " 'self'";
        for (std::string_view h : script_hashes) {
          if (!has(h)) {
            text += ' ';
            text += h;
          }
        }
      }
      directives.push_back(std::move(text));
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (!has_script_src) {
    std::string text = "script-src 'self'";
    for (std::string_view h : script_hashes) {
      text += ' ';
      text += h;
    }
    directives.push_back(std::move(text));
  }
  std::string out;
  for (const std::string& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

Assets::Assets(AssetTable table, std::optional<std::string> policy)
    : table_(table), policy_(std::move(policy)) {}

std::optional<std::vector<std::uint8_t>> Assets::get(std::string_view path) const {
  const EmbeddedAsset* asset = find_asset(table_, path);
  if (asset == nullptr) return std::nullopt;
  return decompress(*asset);
}

std::vector<std::string_view> Assets::script_hashes(std::string_view page) const {
  std::vector<std::string_view> out(table_.global_script_hashes.begin(),
                                    table_.global_script_hashes.end());
  const auto it = std::ranges::lower_bound(table_.pages, page, {}, &PageHashes::page);
  if (it != table_.pages.end() && it->page == page) {
    out.insert(out.end(), it->script_hashes.begin(), it->script_hashes.end());
  }
  return out;
}

std::optional<ServedAsset> Assets::serve(std::string_view request_path) const {
  std::string_view raw = request_path;
  if (raw.ends_with('/')) raw.remove_suffix(1);
  const std::string decoded = qv_support::utf8::sanitize(qv_support::percent_decode(raw));
  std::string_view key = decoded;
  if (key.starts_with('/')) key.remove_prefix(1);
  const std::string base = key.empty() ? std::string("/index.html") : "/" + std::string(key);

  for (const std::string& candidate :
       {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    auto bytes = get(candidate);
    if (!bytes) continue;
    ServedAsset served;
    served.content_type = content_type_of(candidate, *bytes);
    if (candidate.ends_with(".html") && policy_.has_value()) {
      served.csp = complete_policy(*policy_, script_hashes(candidate));
    }
    served.path = candidate;
    served.bytes = std::move(*bytes);
    return served;
  }
  return std::nullopt;
}

}  // namespace qv_shell
