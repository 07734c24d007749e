// Export of a large store: the JSON export (in memory, and with the text to a file as the
// download writes it) and the bookmark file, beside the bare
// `SELECT url, title, note FROM pages ORDER BY id` on the same database, and beside building the
// JSON export as one document tree (the obvious way, kept here for comparison). Each cell runs in
// a child process of its own so that its peak resident memory is its own.
//
//   bench_export --db FILE [--pages 100000] [--reps 5]
//
// FILE is created with --pages pages (3 KB of text each, a note, tags on every third page) when
// it does not exist yet.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/connection.h"
#include "storage/db.h"
#include "storage/schema.h"
#include "storage/tags.h"
#include "web/export_files.h"
#include "web/response.h"

namespace {

using wrenlet::storage::Connection;

void build(const std::string& file, int pages) {
  Connection db(file, 10000, true);
  wrenlet::storage::create_schema(db);
  std::mt19937 rng(7);
  const char* words[] = {"garden", "compost", "mesh", "radio", "solar", "library", "bicycle", "bread", "river",
                         "caf\xC3\xA9",  "\xC3\xBC" "ber", "notes", "kettle", "window", "stone", "field"};
  auto text = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(words[rng() % 16]) + " ";
    return s;
  };
  wrenlet::storage::Statement insert(
      db, "INSERT INTO pages (url, title, body, note, last_modified, summary) VALUES (?, ?, ?, ?, ?, ?)");
  for (int i = 1; i <= pages; ++i) {
    insert.bind({"https://example.org/" + std::to_string(i) + "/" + text(3).substr(0, 20), text(8), text(450),
                 i % 2 ? text(10) : std::string(), "2026-03-01T10:00:00", text(25)});
    while (insert.step()) {
    }
    if (i % 3 == 0) wrenlet::storage::_set_page_tags(db.last_insert_rowid(), text(3), db);
    if (i % 5000 == 0) db.commit();
  }
  db.commit();
}

std::size_t bare_select(Connection& db) {
  std::size_t bytes = 0;
  wrenlet::storage::Statement rows(db, "SELECT url, title, note FROM pages ORDER BY id");
  while (rows.step()) {
    auto row = rows.row();
    bytes += row[0].text().size() + row[1].text().size() + row[2].text().size();
  }
  return bytes;
}

std::size_t json_tree(Connection& db) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : db.query("SELECT url, title, note FROM pages ORDER BY id")) {
    list.push_back({{"url", row.text("url")}, {"title", row.text("title")}, {"note", row.text("note")}});
  }
  return wrenlet::web::to_json_text(list).size();
}

struct Cell {
  std::string name;
  std::function<std::size_t(Connection&)> run;
};

// Runs cell reps times in a child process; prints the median time and the child's peak memory.
void measure(const std::string& file, const Cell& cell, int reps) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    Connection db(file, 10000, true);
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (int i = 0; i < reps; ++i) {
      auto start = std::chrono::steady_clock::now();
      bytes = cell.run(db);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    char line[128];
    int n = std::snprintf(line, sizeof line, "%.1f %zu", ms[ms.size() / 2], bytes);
    (void)!write(pipe_fds[1], line, n);
    _exit(0);
  }
  close(pipe_fds[1]);
  char buf[128] = {};
  (void)!read(pipe_fds[0], buf, sizeof buf - 1);
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double median = 0;
  std::size_t bytes = 0;
  std::sscanf(buf, "%lf %zu", &median, &bytes);
  std::printf("%-22s median %9.1f ms   peak RSS %7.1f MiB   output %7.1f MiB\n", cell.name.c_str(), median,
              usage.ru_maxrss / 1024.0, bytes / 1048576.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  int pages = 100000;
  int reps = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--db") file = argv[i + 1];
    if (a == "--pages") pages = std::stoi(argv[i + 1]);
    if (a == "--reps") reps = std::stoi(argv[i + 1]);
  }
  if (file.empty()) {
    std::cerr << "usage: bench_export --db FILE [--pages N] [--reps N]\n";
    return 2;
  }
  if (!std::filesystem::exists(file)) {
    auto start = std::chrono::steady_clock::now();
    build(file, pages);
    std::cout << "built " << pages << " pages in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
  }
  std::cout << "database " << std::filesystem::file_size(file) / 1048576 << " MiB\n";
  const Cell cells[] = {
      {"bare SELECT", bare_select},
      {"JSON export", [](Connection& db) { return wrenlet::web::export_json(db).size(); }},
      // As the download writes it: to a file, row by row, with every page's text.
      {"JSON with text to file", [](Connection& db) {
         const auto path = std::filesystem::temp_directory_path() / ("bench-export-" + std::to_string(getpid()));
         std::size_t bytes = 0;
         {
           std::ofstream out(path, std::ios::binary);
           wrenlet::web::write_export_json(db, true, out);
           bytes = static_cast<std::size_t>(out.tellp());
         }
         std::filesystem::remove(path);
         return bytes;
       }},
      {"bookmark-file export", [](Connection& db) { return wrenlet::web::export_bookmarks(db).size(); }},
      {"JSON as one tree", json_tree},
  };
  for (const auto& cell : cells) measure(file, cell, reps);
  return 0;
}
