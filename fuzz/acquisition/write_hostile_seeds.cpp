// Writes one seed per hostile page shape (deep nesting, unclosed tables, huge attribute lists,
// reopened formatting elements, many siblings) into the folder named on the command line, so that
// fuzz_extract starts from pages past the parser's bounds without multi-megabyte files in git.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/hostile_pages.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_hostile_seeds DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  // Large enough to cross every bound, small enough for a quick first pass over the seeds.
  constexpr std::size_t kSeedBytes = 16 * 1024;
  for (const auto& shape : wrenlet::testing::hostile_shapes()) {
    std::ofstream out(dir / shape.name, std::ios::binary | std::ios::trunc);
    out << wrenlet::testing::hostile_page(shape, kSeedBytes);
    if (!out) return 1;
  }
  return 0;
}
