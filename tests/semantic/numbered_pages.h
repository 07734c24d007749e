// A semantic test home holding pages numbered 1..n, for tests of rankings: page i has the
// address https://pi.example/, the title "page i" and a body about gardens and bicycles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "semantic_home.h"

namespace wrenlet::semantic::testing {

class NumberedPages : public SemanticHome {
 protected:
  // Pages with ids 1..n (titles "page i").
  void add_pages(int n) {
    auto db = storage::get_db();
    for (int i = 1; i <= n; ++i) {
      db->execute("INSERT INTO pages (id, url, title, body) VALUES (?, ?, ?, ?)",
                  {i, "https://p" + std::to_string(i) + ".example/", "page " + std::to_string(i),
                   "body of page " + std::to_string(i) + " about gardens and bicycles"});
    }
    db->commit();
  }

  // from, from + 1, ..., to.
  static std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (auto i = from; i <= to; ++i) out.push_back(i);
    return out;
  }
};

}  // namespace wrenlet::semantic::testing
