// A temporary HOME for tests that touch ~/.wrenlet: created empty, made the process's HOME for
// the test's life, removed afterwards, with the connection pool forgotten on both ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/db.h"

namespace wrenlet::testing {

class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/wrenlet-test-XXXXXX";
    dir_ = mkdtemp(pattern);
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    setenv("HOME", dir_.c_str(), 1);
    storage::reset_pool();
  }
  ~TempHome() {
    storage::reset_pool();
    if (old_home_.empty()) {
      unsetenv("HOME");
    } else {
      setenv("HOME", old_home_.c_str(), 1);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string old_home_;
};

}  // namespace wrenlet::testing
