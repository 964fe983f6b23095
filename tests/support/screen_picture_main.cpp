// farlim_screen_picture DUMP TITLE: the SVG of a screen dump on standard output, as
// scripts/draw_screens.sh draws the README's pictures.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tests/support/screen_picture.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: farlim_screen_picture DUMP TITLE\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string dump((std::istreambuf_iterator<char>(in)), {});
  const std::optional<std::string> svg = farlim::testing::screen_picture(dump, argv[2]);
  if (!in || !svg) {
    std::fprintf(stderr, "farlim_screen_picture: %s: no screen dump of %zu bytes\n", argv[1],
                 farlim::testing::kScreenDumpBytes);
    return 1;
  }
  std::fputs(svg->c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
