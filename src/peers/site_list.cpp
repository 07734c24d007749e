/*
 * Reads the pages table into the JSON object a peer receives: the site name, one record per page
 * with its tags, newest id first, and, when no start time is given, the address of every page as
 * well.
 */
#include "peers/site_list.h"

#include <string>

#include "storage/db.h"
#include "storage/settings.h"
#include "storage/tags.h"

namespace wrenlet::peers {

nlohmann::ordered_json build_site_list(std::string_view since) {
  std::string name = storage::get_site_name();
  storage::Db db = storage::get_db();
  // The bound is strict: a page stamped exactly since is left out. A NULL last_modified never
  // satisfies the comparison, so such a page appears only in the full list.
  std::vector<storage::Row> rows =
      since.empty()
          ? db->query("SELECT id, url, title, note, last_modified FROM pages ORDER BY id DESC")
          : db->query("SELECT id, url, title, note, last_modified FROM pages WHERE last_modified > ? ORDER BY id DESC",
                      {std::string(since)});
  // Made an array explicitly so that no matching rows give [] and not null.
  nlohmann::ordered_json sites = nlohmann::ordered_json::array();
  for (const storage::Row& row : rows) {
    // NULL title, note or time stamp (rows written by older versions) read as empty text.
    sites.push_back({{"url", row.text("url")},
                     {"title", row.text("title")},
                     {"note", row.text("note")},
                     {"tags", storage::_get_page_tags(row.integer("id"), *db)},
                     {"last_modified", row.text("last_modified")}});
  }
  nlohmann::ordered_json list = {{"name", std::move(name)}, {"sites", std::move(sites)}};
  // With since set, the all_urls key is absent, not empty.
  if (since.empty()) {
    nlohmann::ordered_json urls = nlohmann::ordered_json::array();
    for (const storage::Row& row : db->query("SELECT url FROM pages")) urls.push_back(row.text("url"));
    list["all_urls"] = std::move(urls);
  }
  return list;
}

}  // namespace wrenlet::peers
