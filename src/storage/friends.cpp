/*
 * Keeps identity hashes in three tables, friends, ignored_peers and asking, and moves an identity
 * from one to another as the owner decides. A request from an identity on none of the first two
 * lists enters through record_asking; add_friend or ignore_asking later takes it out of asking.
 * Each call borrows a pooled connection for its own duration. The writers commit before the handle
 * goes out of scope, because the pool rolls back whatever is still open when a connection comes
 * back.
 */
#include "storage/friends.h"

#include "storage/db.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace wrenlet::storage {

namespace {

// A name from a peer goes onto the owner's page on one line: controls would break it up.
std::string clean_name(std::string_view given) {
  // Cut first by bytes, so a huge name costs no more than a short one to clean.
  std::string name = text::repair_utf8(given.substr(0, MAX_ASKING_NAME_CHARS * 4));
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the c < 0x20 test,
    // blanking every non-ASCII letter.
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) name[i] = ' ';
    // C1 controls, U+0080 to U+009F: both bytes become blanks.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      name[i] = name[i + 1] = ' ';
      ++i;
    }
  }
  // Trimming follows the blanking, so controls at either end go too; a name of nothing but
  // controls ends empty, which record_asking treats as no name given.
  name = text::unicode_trim(name);
  // The byte cut above allows 400 bytes, which in ASCII is 400 characters, so the limit of 100
  // still has to be applied here.
  return std::string(text::first_chars(name, MAX_ASKING_NAME_CHARS));
}

bool listed(const char* sql, std::string_view identity_hash) {
  auto db = get_db();
  return db->query_one(sql, {identity_hash}).has_value();
}

}  // namespace

bool is_identity_hash(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_friend(std::string_view identity_hash) {
  return listed("SELECT 1 FROM friends WHERE identity_hash = ?", identity_hash);
}

bool is_ignored(std::string_view identity_hash) {
  return listed("SELECT 1 FROM ignored_peers WHERE identity_hash = ?", identity_hash);
}

// With now = 1000 the read looks for last_asked > 940: a row written at 941 ends the call, one
// written at 940 is updated.
bool record_asking(std::string_view identity_hash, std::string_view name, std::int64_t now) {
  auto db = get_db();
  // Read first: a repeated request, a friend and an ignored identity end here without a write.
  if (db->query_one("SELECT 1 FROM friends WHERE identity_hash = ? "
                    "UNION ALL SELECT 1 FROM ignored_peers WHERE identity_hash = ? "
                    "UNION ALL SELECT 1 FROM asking WHERE identity_hash = ? AND last_asked > ?",
                    {identity_hash, identity_hash, identity_hash, now - ASKING_WRITE_INTERVAL}))
    return false;
  const std::string cleaned = clean_name(name);
  // A later request without a name keeps the name given before.
  db->execute(
      "INSERT INTO asking (identity_hash, name, first_asked, last_asked) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(identity_hash) DO UPDATE SET last_asked = excluded.last_asked, "
      "name = CASE WHEN excluded.name = '' THEN asking.name ELSE excluded.name END",
      {identity_hash, cleaned, now, now});
  // Skips the MAX_ASKING newest rows and deletes the rest; LIMIT -1 means no limit, and rowid
  // decides between rows of the same second.
  db->execute(
      "DELETE FROM asking WHERE identity_hash IN (SELECT identity_hash FROM asking "
      "ORDER BY last_asked DESC, rowid DESC LIMIT -1 OFFSET ?)",
      {static_cast<std::int64_t>(MAX_ASKING)});
  db->commit();
  return true;
}

std::vector<AskingPeer> list_asking() {
  auto db = get_db();
  std::vector<AskingPeer> out;
  for (const auto& row : db->query("SELECT identity_hash, name, first_asked, last_asked FROM asking "
                                   "ORDER BY last_asked DESC, rowid DESC"))
    out.push_back({row.text("identity_hash"), row.text("name"), row.integer("first_asked"), row.integer("last_asked")});
  return out;
}

std::vector<Friend> list_friends() {
  auto db = get_db();
  std::vector<Friend> out;
  for (const auto& row : db->query("SELECT identity_hash, added FROM friends ORDER BY added DESC, rowid DESC"))
    out.push_back({row.text("identity_hash"), row.integer("added")});
  return out;
}

void add_friend(std::string_view identity_hash, std::int64_t now) {
  auto db = get_db();
  // OR IGNORE leaves the added time of an existing friend as it was. The two deletes share its
  // commit, so no other connection sees the identity both befriended and ignored.
  db->execute("INSERT OR IGNORE INTO friends (identity_hash, added) VALUES (?, ?)", {identity_hash, now});
  db->execute("DELETE FROM asking WHERE identity_hash = ?", {identity_hash});
  db->execute("DELETE FROM ignored_peers WHERE identity_hash = ?", {identity_hash});
  db->commit();
}

bool remove_friend(std::string_view identity_hash) {
  auto db = get_db();
  db->execute("DELETE FROM friends WHERE identity_hash = ?", {identity_hash});
  const bool removed = db->changes() > 0;
  db->commit();
  return removed;
}

bool ignore_asking(std::string_view identity_hash, std::int64_t now) {
  auto db = get_db();
  db->execute("DELETE FROM asking WHERE identity_hash = ?", {identity_hash});
  // changes() tells of the latest data change, so it is read before the INSERT below replaces the
  // count.
  const bool was_asking = db->changes() > 0;
  if (was_asking)
    db->execute("INSERT OR IGNORE INTO ignored_peers (identity_hash, ignored) VALUES (?, ?)", {identity_hash, now});
  db->commit();
  return was_asking;
}

}  // namespace wrenlet::storage
