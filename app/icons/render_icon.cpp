// Renders the application's icon art for app/icons/make_icons.sh, so the bundle icons show the
// same picture as the window icon compiled into the executable.
//
//   render_icon <size>                          raw RGBA (size x size, rows from the top) to stdout
//   render_icon icns <out> <type>=<png> ...     packs PNG images into an .icns container
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "../src/manifest/icon_art.hpp"

namespace {

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

int pack_icns(int argc, char** argv) {
  std::string body;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    if (eq != 4) {
      std::cerr << "render_icon: expected <type>=<png>, got " << arg << "\n";
      return 1;
    }
    std::ifstream in(arg.substr(eq + 1), std::ios::binary);
    if (!in) {
      std::cerr << "render_icon: cannot read " << arg.substr(eq + 1) << "\n";
      return 1;
    }
    const std::string png{std::istreambuf_iterator<char>(in), {}};
    body += arg.substr(0, 4);
    put_be32(body, static_cast<std::uint32_t>(png.size() + 8));
    body += png;
  }
  std::string file = "icns";
  put_be32(file, static_cast<std::uint32_t>(body.size() + 8));
  file += body;
  std::ofstream(argv[2], std::ios::binary) << file;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "icns") return pack_icns(argc, argv);
  if (argc != 2) {
    std::cerr << "usage: render_icon <size> | render_icon icns <out> <type>=<png>...\n";
    return 1;
  }
  const std::size_t size = std::stoul(argv[1]);
  std::vector<std::uint8_t> pixels(size * size * 4);
  quen_lo_app_lib::manifest::art::paint_icon(pixels, size);
  std::fwrite(pixels.data(), 1, pixels.size(), stdout);
  return 0;
}
