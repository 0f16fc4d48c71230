// Writes the icon font, drawn from its glyphs, to the file named by its one
// argument ("DOvuViviri.ttf"): the build runs it, and the application's bundle
// and the tests take the file it makes.

#include <cstdint>
#include <fstream>
#include <iostream>
#include <vector>

#include "platform/ui/views/IconFont.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make-icon-font FILE\n";
    return 2;
  }
  const std::vector<uint8_t> bytes = platform::IconFont::makeFontFile();
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::cerr << "cannot write the icon font to " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
