// The import's work list in the database: the run and its entries (see import_runs.h).
#include "storage/import_runs.h"

#include <algorithm>

namespace wrenlet::storage {

namespace {

// Tags as one text: each name preceded by its length in bytes and a colon, so that no character a
// name may hold can split it.
std::string join_tags(const std::vector<std::string>& tags) {
  // The tags "ab" and "c:d" become "2:ab3:c:d"; split_tags goes by the lengths and so never takes
  // the colon inside a name for a separator.
  std::string out;
  for (const auto& tag : tags) out += std::to_string(tag.size()) + ":" + tag;
  return out;
}

// Reads back what join_tags wrote. In "2:ab3:c:d" the first colon is at 1, so two bytes are taken
// and pos moves to 4; the next is at 5, three bytes are taken and pos reaches 9, the end.
// Malformed text ends the reading, and the tags found so far are returned.
std::vector<std::string> split_tags(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t colon = text.find(':', pos);
    // At most 12 digits are accepted, which keeps the sum below from overflowing a 64-bit size_t.
    if (colon == std::string::npos || colon == pos || colon - pos > 12) break;
    std::size_t length = 0;
    for (std::size_t i = pos; i < colon; ++i) {
      if (text[i] < '0' || text[i] > '9') return out;
      length = length * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    // Compares with the bytes left after the colon, so a length running past the end is refused
    // before substr would quietly shorten it.
    if (length > text.size() - colon - 1) break;
    out.push_back(text.substr(colon + 1, length));
    pos = colon + 1 + length;
  }
  return out;
}

// later where given, else earlier.
std::string either(std::string later, std::string earlier) { return later.empty() ? earlier : later; }

}  // namespace

ImportListWriter::ImportListWriter(Connection& db, ImportKind kind) : db_(db) {
  // The old list is deleted in the caller's transaction, so a rollback brings it back whole.
  db_.execute("DELETE FROM import_entries");
  db_.execute("DELETE FROM import_runs");
  // max(id) gives one row even when pages is empty, so a run is always inserted: with a highest id
  // of 41 first_id is 42, with no pages it is 1.
  db_.execute("INSERT INTO import_runs (kind, state, first_id) SELECT ?, ?, coalesce(max(id), 0) + 1 FROM pages",
              {static_cast<int>(kind), static_cast<int>(ImportState::kRunning)});
  // Read before add inserts any entry, since each insert changes the last rowid.
  run_ = db_.last_insert_rowid();
}

void ImportListWriter::add(ImportEntry e) {
  // Counted before the merge, so that entries covers duplicates as well.
  ++entries_;
  if (!e.key.empty()) {
    auto earlier = db_.query_one(
        "SELECT place, title, note, body, summary, last_modified, tags FROM import_entries "
        "WHERE run_id = ? AND key = ?",
        {run_, e.key});
    if (earlier) {
      // Earlier tags keep their order and new ones follow: a, b merged with b, c gives a, b, c.
      std::vector<std::string> tags = split_tags(earlier->text("tags"));
      for (auto& tag : e.tags) {
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
      }
      // The row keeps the place and label of the first appearance, while the url becomes the later
      // one. merged counts the appearances after the first, so an address found three times ends
      // at 2.
      db_.execute(
          "UPDATE import_entries SET url = ?, title = ?, note = ?, body = ?, summary = ?, last_modified = ?, "
          "tags = ?, merged = merged + 1 WHERE run_id = ? AND place = ?",
          {e.url, either(e.title, earlier->text("title")), either(e.note, earlier->text("note")),
           either(e.body, earlier->text("body")), either(e.summary, earlier->text("summary")),
           either(e.last_modified, earlier->text("last_modified")), join_tags(tags), run_,
           earlier->integer("place")});
      return;
    }
  }
  // outcome and merged are not named here and take the table's defaults; pending_import_entries
  // finds new entries by outcome 0.
  db_.execute(
      "INSERT INTO import_entries (run_id, place, key, label, url, title, note, keep_note, body, summary, "
      "last_modified, tags, refusal) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {run_, e.place, e.key, e.label, e.url, e.title, e.note, e.keep_note ? 1 : 0, e.body, e.summary,
       e.last_modified, join_tags(e.tags), e.refusal});
}

std::int64_t ImportListWriter::finish(const std::string& file_error) {
  db_.execute("UPDATE import_runs SET entries = ?, file_error = ? WHERE id = ?", {entries_, file_error, run_});
  return run_;
}

std::optional<ImportRun> latest_import_run(Connection& db) {
  auto row = db.query_one("SELECT id, kind, state, entries, first_id, file_error FROM import_runs ORDER BY id DESC LIMIT 1");
  if (!row) return std::nullopt;
  ImportRun run;
  run.id = row->integer("id");
  run.kind = row->integer("kind") == 1 ? ImportKind::kExport : ImportKind::kBookmarks;
  const std::int64_t state = row->integer("state");
  // Any number other than 1 or 2 reads as kRunning, as any kind other than 1 reads as kBookmarks.
  run.state = state == 1 ? ImportState::kDone : state == 2 ? ImportState::kCancelled : ImportState::kRunning;
  run.entries = row->integer("entries");
  run.first_id = row->integer("first_id");
  run.file_error = row->text("file_error");
  // An aggregate without GROUP BY returns a row even for a run without entries, and coalesce turns
  // its NULL sums into 0. Entries with merged 0, 1 and 3 give listed 3, duplicates 4, repeated 2
  // and most 3, so only_twice is false; listed and duplicates add up to the file's 7 entries.
  auto merged = db.query_one(
      "SELECT count(*) AS listed, coalesce(sum(merged), 0) AS duplicates, coalesce(sum(merged > 0), 0) AS repeated, "
      "coalesce(max(merged), 0) AS most FROM import_entries WHERE run_id = ?",
      {run.id});
  run.listed = merged->integer("listed");
  run.duplicates = merged->integer("duplicates");
  run.repeated = merged->integer("repeated");
  run.only_twice = merged->integer("most") <= 1;
  return run;
}

// The list is gathered in full before it is returned, so the caller can mark entries while walking
// it without a read statement still open on the table.
std::vector<std::pair<std::int64_t, std::string>> pending_import_entries(Connection& db, std::int64_t run) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  Statement st(db, "SELECT place, key FROM import_entries WHERE run_id = ? AND outcome = 0 ORDER BY place");
  st.bind({run});
  while (st.step()) {
    Row r = st.row();
    out.emplace_back(r.integer("place"), r.text("key"));
  }
  return out;
}

std::optional<ImportEntry> import_entry(Connection& db, std::int64_t run, std::int64_t place) {
  auto row = db.query_one(
      "SELECT key, label, url, title, note, keep_note, body, summary, last_modified, tags, refusal "
      "FROM import_entries WHERE run_id = ? AND place = ?",
      {run, place});
  if (!row) return std::nullopt;
  ImportEntry e;
  e.place = place;
  e.key = row->text("key");
  e.label = row->text("label");
  e.url = row->text("url");
  e.title = row->text("title");
  e.note = row->text("note");
  e.keep_note = row->integer("keep_note") != 0;
  e.body = row->text("body");
  e.summary = row->text("summary");
  e.last_modified = row->text("last_modified");
  e.tags = split_tags(row->text("tags"));
  e.refusal = row->text("refusal");
  return e;
}

// A non-empty reason is what puts an entry among those not saved, whatever its outcome, so a saved
// entry must be given an empty one.
void mark_import_entry(Connection& db, std::int64_t run, std::int64_t place, ImportOutcome outcome,
                       const std::string& reason) {
  db.execute("UPDATE import_entries SET outcome = ?, reason = ? WHERE run_id = ? AND place = ?",
             {static_cast<int>(outcome), reason, run, place});
}

std::array<std::int64_t, kImportOutcomes> import_outcome_counts(Connection& db, std::int64_t run) {
  // Starts at zero because GROUP BY returns no row for an outcome that no entry met.
  std::array<std::int64_t, kImportOutcomes> counts{};
  Statement st(db, "SELECT outcome, count(*) AS n FROM import_entries WHERE run_id = ? GROUP BY outcome");
  st.bind({run});
  while (st.step()) {
    Row r = st.row();
    const std::int64_t outcome = r.integer("outcome");
    // A stored number outside the enum is left out of the counts instead of writing past the
    // array.
    if (outcome >= 0 && outcome < static_cast<std::int64_t>(kImportOutcomes)) {
      counts[static_cast<std::size_t>(outcome)] = r.integer("n");
    }
  }
  return counts;
}

std::vector<std::pair<std::string, std::string>> import_not_saved(Connection& db, std::int64_t run,
                                                                  std::size_t limit) {
  std::vector<std::pair<std::string, std::string>> out;
  Statement st(db,
               "SELECT label, reason FROM import_entries WHERE run_id = ? AND reason != '' ORDER BY place LIMIT ?");
  st.bind({run, static_cast<long long>(limit)});
  while (st.step()) {
    Row r = st.row();
    out.emplace_back(r.text("label"), r.text("reason"));
  }
  return out;
}

std::int64_t count_import_not_saved(Connection& db, std::int64_t run) {
  // Uses the same condition as import_not_saved but no limit, so the total can exceed the length
  // of that list. count(*) always yields a row, hence the direct dereference.
  return db.query_one("SELECT count(*) AS n FROM import_entries WHERE run_id = ? AND reason != ''", {run})
      ->integer("n");
}

void end_import_run(Connection& db, std::int64_t run, ImportState state) {
  // Only entries still at outcome 0 change; those already dealt with keep their result. The reason
  // given here also brings the unreached ones into import_not_saved.
  if (state == ImportState::kCancelled) {
    db.execute("UPDATE import_entries SET outcome = ?, reason = ? WHERE run_id = ? AND outcome = 0",
               {static_cast<int>(ImportOutcome::kNotReached), "not reached: the import was cancelled", run});
  }
  // Key, label, url, outcome and reason stay for the summary. The texts go for pending entries
  // too, so a run must not be ended while an entry is still to be saved from this list.
  db.execute(
      "UPDATE import_entries SET title = '', note = '', body = '', summary = '', last_modified = '', tags = '' "
      "WHERE run_id = ?",
      {run});
  db.execute("UPDATE import_runs SET state = ? WHERE id = ?", {static_cast<int>(state), run});
}

}  // namespace wrenlet::storage
