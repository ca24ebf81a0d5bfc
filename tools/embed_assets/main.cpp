// embed_assets: compresses a built web interface into a C++ source the executable links.
//
//   embed_assets --dir <dist> --out <file.cpp> --namespace <ns> [--depfile <file.d>]
//
// Every regular file below <dist> becomes one entry of a table sorted by path ("/index.html",
// "/assets/x.js"), its bytes one Brotli stream in read-only data. With the table go the policy
// hashes: one per script file (allowed on every page) and one per inline script of each page.
// The source defines `qv_shell::AssetTable <ns>::embedded_assets()`. The depfile names every
// file and directory read, so a changed, added or removed file reruns the tool.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path dir;
  fs::path out;
  std::string ns;
  std::optional<fs::path> depfile;
};

struct Entry {
  std::string path;  // "/assets/x.js"
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> compressed;
  std::vector<std::string> inline_script_hashes;  // pages only
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "embed_assets: " << message << "\n";
  std::exit(1);
}

bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::ranges::all_of(s, [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) fail("missing value after " + std::string(arg));
    const char* value = argv[++i];
    if (arg == "--dir")
      o.dir = value;
    else if (arg == "--out")
      o.out = value;
    else if (arg == "--namespace")
      o.ns = value;
    else if (arg == "--depfile")
      o.depfile = fs::path(value);
    else
      fail("unknown argument " + std::string(arg));
  }
  if (o.dir.empty() || o.out.empty() || o.ns.empty()) {
    fail("usage: embed_assets --dir <dist> --out <file.cpp> --namespace <ns> [--depfile <file>]");
  }
  if (!is_identifier(o.ns)) fail("namespace is not a C++ identifier: " + o.ns);
  return o;
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool has_extension(std::string_view path, std::initializer_list<std::string_view> exts) {
  return std::ranges::any_of(exts, [&](std::string_view e) { return path.ends_with(e); });
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& in, std::string_view path) {
  const BrotliEncoderMode mode =
      has_extension(path, {".woff", ".woff2", ".ttf", ".otf"}) ? BROTLI_MODE_FONT
      : has_extension(path, {".html", ".js", ".mjs", ".css", ".json", ".svg", ".txt"})
          ? BROTLI_MODE_TEXT
          : BROTLI_MODE_GENERIC;
  std::size_t size = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(in.size()), 64);
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, in.size(), in.data(),
                             &size, out.data())) {
    fail("cannot compress " + std::string(path));
  }
  out.resize(size);

  // The table is only as good as its streams: prove this one decodes to the file.
  std::vector<std::uint8_t> check(in.size() + 1);
  std::size_t check_size = check.size();
  if (BrotliDecoderDecompress(out.size(), out.data(), &check_size, check.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      check_size != in.size() || !std::equal(in.begin(), in.end(), check.begin())) {
    fail("compressed stream of " + std::string(path) + " does not decode to the file");
  }
  return out;
}

// "'sha256-<Base64 of the digest>'", the policy's hash-source form.
std::string policy_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) +
         "'";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether the start tag `tag` ("<script ...") carries a src attribute.
bool has_src_attribute(std::string_view tag) {
  for (std::size_t p = tag.find("src"); p != std::string_view::npos; p = tag.find("src", p + 1)) {
    const bool before = p > 0 && is_space(tag[p - 1]);
    const std::size_t after = p + 3;
    const bool ends = after >= tag.size() || tag[after] == '=' || is_space(tag[after]) ||
                      tag[after] == '>' || tag[after] == '/';
    if (before && ends) return true;
  }
  return false;
}

// Hashes of the text of every inline <script> element of a page (those without src), in
// document order. The build's own pages are well-formed; this is no general HTML parser.
std::vector<std::string> inline_script_hashes(const std::vector<std::uint8_t>& page) {
  const std::string html(page.begin(), page.end());
  const std::string low = lower(html);
  std::vector<std::string> hashes;
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t name_end = pos + 7;
    if (name_end < low.size() && !is_space(low[name_end]) && low[name_end] != '>' &&
        low[name_end] != '/') {
      pos = name_end;
      continue;
    }
    const std::size_t tag_end = low.find('>', name_end);
    if (tag_end == std::string::npos) break;
    const std::size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    if (!has_src_attribute(std::string_view(low).substr(pos, tag_end - pos))) {
      hashes.push_back(
          policy_hash(std::string_view(html).substr(tag_end + 1, close - tag_end - 1)));
    }
    pos = close;
  }
  return hashes;
}

// A C++ string literal; octal escapes take at most three digits, so nothing runs on.
std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Make's depfile syntax: spaces, '#' and '$' escaped.
std::string depfile_path(const fs::path& p) {
  std::string out;
  for (const char c : fs::absolute(p).lexically_normal().string()) {
    if (c == ' ' || c == '#') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

void write_atomically(const fs::path& target, const std::string& text) {
  const fs::path tmp = target.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot write " + tmp.string());
    out << text;
    out.close();
    if (!out) fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) fail("cannot rename " + tmp.string() + ": " + ec.message());
}

std::string generate(const Options& o, const std::vector<Entry>& entries,
                     const std::vector<std::string>& global_hashes) {
  std::ostringstream s;
  s << "// Generated by embed_assets from " << o.dir.filename().string()
    << "/ at build time. Do not edit.\n"
    << "#include <cstdint>\n#include <string_view>\n\n#include \"qv_shell/assets.hpp\"\n\n"
    << "namespace {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    s << "\nconstexpr std::uint8_t kAsset" << i << "[] = {";
    const auto& c = entries[i].compressed;
    for (std::size_t k = 0; k < c.size(); ++k) {
      if (k % 24 == 0) s << "\n";
      s << static_cast<unsigned>(c[k]) << ",";
    }
    s << "\n};\n";
  }

  // Empty arrays are not C++: an empty part of the table is an empty span.
  if (!entries.empty()) {
    s << "\nconstexpr qv_shell::EmbeddedAsset kAssets[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      s << "    {" << cpp_literal(entries[i].path) << ", kAsset" << i << ", "
        << entries[i].bytes.size() << "},\n";
    }
    s << "};\n";
  }
  if (!global_hashes.empty()) {
    s << "\nconstexpr std::string_view kGlobalScriptHashes[] = {\n";
    for (const std::string& h : global_hashes) s << "    " << cpp_literal(h) << ",\n";
    s << "};\n";
  }
  std::vector<std::size_t> pages;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].path.ends_with(".html")) continue;
    pages.push_back(i);
    if (entries[i].inline_script_hashes.empty()) continue;
    s << "\nconstexpr std::string_view kPageHashes" << i << "[] = {\n";
    for (const std::string& h : entries[i].inline_script_hashes) {
      s << "    " << cpp_literal(h) << ",\n";
    }
    s << "};\n";
  }
  if (!pages.empty()) {
    s << "\nconstexpr qv_shell::PageHashes kPages[] = {\n";
    for (std::size_t i : pages) {
      s << "    {" << cpp_literal(entries[i].path) << ", "
        << (entries[i].inline_script_hashes.empty() ? std::string("{}")
                                                    : "kPageHashes" + std::to_string(i))
        << "},\n";
    }
    s << "};\n";
  }

  s << "\n}  // namespace\n\nnamespace " << o.ns << " {\n\n"
    << "qv_shell::AssetTable embedded_assets() {\n"
    << "  return {" << (entries.empty() ? "{}" : "kAssets") << ", "
    << (global_hashes.empty() ? "{}" : "kGlobalScriptHashes") << ", "
    << (pages.empty() ? "{}" : "kPages") << "};\n}\n\n}  // namespace " << o.ns << "\n";
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_args(argc, argv);
  std::error_code ec;
  if (!fs::is_directory(o.dir, ec)) fail("not a directory: " + o.dir.string());

  std::vector<Entry> entries;
  std::vector<fs::path> read;  // for the depfile
  read.push_back(o.dir);
  for (auto it = fs::recursive_directory_iterator(o.dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::file_status st = it->symlink_status();
    if (fs::is_directory(st)) {
      read.push_back(it->path());
      continue;
    }
    // A link or a special file in a build output is a mistake; embedding what it points at
    // would hide it.
    if (!fs::is_regular_file(st)) fail("not a regular file: " + it->path().string());
    Entry e;
    e.path = "/" + it->path().lexically_relative(o.dir).generic_string();
    e.bytes = read_file(it->path());
    read.push_back(it->path());
    entries.push_back(std::move(e));
  }
  if (ec) fail("cannot list " + o.dir.string() + ": " + ec.message());

  std::ranges::sort(entries, {}, &Entry::path);
  std::vector<std::string> global_hashes;
  for (Entry& e : entries) {
    e.compressed = compress(e.bytes, e.path);
    const std::string_view bytes(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size());
    if (has_extension(e.path, {".js", ".mjs"})) global_hashes.push_back(policy_hash(bytes));
    if (e.path.ends_with(".html")) e.inline_script_hashes = inline_script_hashes(e.bytes);
  }

  write_atomically(o.out, generate(o, entries, global_hashes));
  if (o.depfile) {
    std::string dep = depfile_path(o.out) + ":";
    for (const fs::path& p : read) dep += " \\\n  " + depfile_path(p);
    write_atomically(*o.depfile, dep + "\n");
  }
  return 0;
}
