// A fresh database in a temporary HOME with semantic search off, and the writes search tests
// need: saved pages and the links found on them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "storage/db.h"
#include "storage/settings.h"
#include "support/temp_home.h"

namespace wrenlet::testing {

class SavedPages : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::init_db();
    storage::set_setting("semantic_search", "0");
  }
  // Saves a page and returns its id.
  long long add(const std::string& url, const std::string& title, const std::string& body = "",
                const std::string& note = "", const std::string& summary = "") {
    auto db = storage::get_db();
    db->execute("INSERT INTO pages (url, title, body, note, summary) VALUES (?, ?, ?, ?, ?)",
                {url, title, body, note, summary});
    auto id = db->last_insert_rowid();
    db->commit();
    return id;
  }
  // Stores a link found on page page_id.
  void link(long long page_id, const std::string& url, const storage::Value& label) {
    auto db = storage::get_db();
    db->execute("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)", {page_id, url, label});
    db->commit();
  }
  TempHome home;
};

}  // namespace wrenlet::testing
