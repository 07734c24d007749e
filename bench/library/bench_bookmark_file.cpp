// Reading a large browser bookmark file: read_bookmark_file beside Python's html.parser (run by
// parse_bookmarks.py on the same file). The file is written in the shape Firefox exports: nested
// folders, ICON data, TAGS, descriptions, character references.
//
//   bench_bookmark_file --write FILE [--bookmarks 10000]   writes the file
//   bench_bookmark_file --read FILE [--reps 21]            times the reader on it
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "web/bookmark_file.h"

namespace {

// Output depends only on count, so the reader and the Python parser can be timed on identical
// input. The outer list opened in the header stays open until the last line written.
void write_file(const std::string& path, int count) {
  std::ofstream out(path, std::ios::binary);
  out << "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; "
         "charset=UTF-8\">\n<TITLE>Bookmarks</TITLE>\n<H1>Bookmarks Menu</H1>\n\n<DL><p>\n";
  // Each bookmark carries this 622-character value, so icon data makes up most of the file and the
  // reader's cost of passing over long attributes shows in the timing.
  const std::string icon = "data:image/png;base64," + std::string(600, 'Q');
  for (int i = 0; i < count; ++i) {
    // Every 50 bookmarks start a new folder with one subfolder inside. At i = 50 the two lists of
    // Folder 0 are closed before Folder 1 opens, which keeps the depth constant; at i = 0 there is
    // nothing to close yet.
    if (i % 50 == 0) {
      if (i) out << "        </DL><p>\n    </DL><p>\n";
      out << "    <DT><H3 ADD_DATE=\"1700000000\" LAST_MODIFIED=\"1700000001\">Folder " << i / 50
          << "</H3>\n    <DL><p>\n        <DT><H3>Sub &amp; folder</H3>\n        <DL><p>\n";
    }
    out << "            <DT><A HREF=\"https://example.org/articles/" << i << "?ref=a&amp;b=" << i
        << "\" ADD_DATE=\"1700000" << i % 1000 << "\" LAST_MODIFIED=\"1700001000\" ICON=\"" << icon
        << "\" TAGS=\"reading,mesh\">Article " << i << " on caf&#233; gardens &amp; slow radio</A>\n";
    // Descriptions follow bookmarks 0, 3, 6 and so on, with no closing tag, so only the next tag
    // ends them.
    if (i % 3 == 0) out << "            <DD>Why I kept this one: notes on compost &lt;and&gt; bread " << i << "\n";
  }
  out << "        </DL><p>\n    </DL><p>\n</DL>\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string write_path, read_path;
  int count = 10000;
  int reps = 21;
  // Options are read in name and value pairs; a trailing name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--write") write_path = argv[i + 1];
    if (a == "--read") read_path = argv[i + 1];
    if (a == "--bookmarks") count = std::stoi(argv[i + 1]);
    if (a == "--reps") reps = std::stoi(argv[i + 1]);
  }
  if (!write_path.empty()) {
    write_file(write_path, count);
    return 0;
  }
  if (read_path.empty()) {
    std::cerr << "usage: bench_bookmark_file --write FILE [--bookmarks N] | --read FILE [--reps N]\n";
    return 2;
  }
  std::ifstream in(read_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // The whole file is in memory before the clock starts, so disk reads stay out of the figures.
  const std::string text = ss.str();
  std::vector<double> ms;
  std::size_t found = 0;
  for (int i = 0; i < reps; ++i) {
    auto start = std::chrono::steady_clock::now();
    found = wrenlet::web::read_bookmark_file(text).bookmarks.size();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // With the default 21 runs the median is element 10 after sorting; an even number of runs takes
  // the upper of the two middle times.
  std::sort(ms.begin(), ms.end());
  std::printf("read_bookmark_file: %zu bookmarks from %.1f MiB, median %.2f ms (%d runs)\n", found,
              text.size() / 1048576.0, ms[ms.size() / 2], reps);
  return 0;
}
