// What a framed page costs inside the program, without the network: the median time per call of
// each step a page takes (a pooled connection, the store's version, one setting, the whole
// dispatch of GET / on an empty store), so the gateway benchmark's gap to the floor can be split.
//   bench_page_parts [CALLS]   (runs in a temporary HOME of its own)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/settings.h"
#include "web/dispatch.h"

namespace {

using namespace wrenlet;

// Microseconds per call: the median over 15 batches of calls.
double median_us(int calls, const std::function<void()>& call) {
  for (int i = 0; i < calls / 10 + 1; ++i) call();
  std::vector<double> batches;
  for (int b = 0; b < 15; ++b) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) call();
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    batches.push_back(took.count() / calls);
  }
  std::sort(batches.begin(), batches.end());
  return batches[batches.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  char pattern[] = "/tmp/wrenlet-bench-XXXXXX";
  const std::filesystem::path home = mkdtemp(pattern);
  setenv("HOME", home.c_str(), 1);
  storage::init_db();
  web::RequestData home_page;
  home_page.method = "GET";
  home_page.path = "/";
  home_page.gateway_host = "localhost:8080";
  std::printf("%-28s %10s\n", "step", "us/call");
  std::printf("%-28s %10.2f\n", "get_db + release", median_us(calls, [] { auto db = storage::get_db(); }));
  std::printf("%-28s %10.2f\n", "store_version", median_us(calls, [] { storage::store_version(); }));
  std::printf("%-28s %10.2f\n", "get_setting (cached)", median_us(calls, [] { storage::get_setting("site_name", "x"); }));
  std::printf("%-28s %10.2f\n", "GET / (dispatch_request)", median_us(calls, [&] { web::dispatch_request(home_page); }));
  storage::reset_pool();
  std::filesystem::remove_all(home);
}
