// The chunk rows: the BLOB layout of a vector, a page's rows replaced in order beside other pages'
// and remote rows, and the checked insert that writes a page's rows whole or not at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "semantic/chunk_rows.h"
#include "semantic_home.h"

namespace sem = wrenlet::semantic;
namespace storage = wrenlet::storage;

namespace {

// Writes chunk rows with made-up vectors, so no model is needed, and reads them back to compare
// ids, order, texts and vectors exactly. matrix builds vectors that tell the rows apart, rows_of
// reads a page's rows from the database, and expected builds the same list from the ids a write
// returned. One test replaces a page's rows next to rows that must stay, another runs the checked
// insert against pages that changed since they were read. The BLOB test uses no database.
class ChunkRows : public sem::testing::SemanticHome {
 protected:
  static std::int64_t add_page(storage::Connection& db, const std::string& url, const std::string& title,
                               const std::string& body) {
    db.execute("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)", {url, title, body});
    auto id = db.last_insert_rowid();
    db.commit();
    return id;
  }

  // Row r points along axis (axis0 + r), so every row is told apart from the others.
  static sem::Matrix matrix(std::size_t rows, std::size_t axis0) {
    sem::Matrix m;
    m.rows = rows;
    m.values.assign(rows * sem::DIMS, 0.0f);
    // matrix(3, 10) has its ones on axes 10, 11 and 12. The remainder keeps the axis inside the
    // row when axis0 + r passes the last one.
    for (std::size_t r = 0; r < rows; ++r) m.row(r)[(axis0 + r) % sem::DIMS] = 1.0f;
    return m;
  }

  // Equality compares every field, the floats included. That holds because a vector is stored as
  // its raw float32 values, with nothing lost on the way.
  struct StoredRow {
    std::int64_t id;
    std::int64_t chunk_index;
    std::string text;
    std::vector<float> vector;
    bool operator==(const StoredRow&) const = default;
  };

  // A page's rows by chunk_index, vectors decoded.
  static std::vector<StoredRow> rows_of(storage::Connection& db, std::int64_t page_id) {
    std::vector<StoredRow> rows;
    for (const auto& r : db.query("SELECT id, chunk_index, chunk_text, embedding FROM chunks "
                                  "WHERE page_id = ? ORDER BY chunk_index",
                                  {page_id})) {
      // A fresh vector for each row, sized beforehand because decode_embedding writes through a
      // bare pointer.
      std::vector<float> v(sem::DIMS);
      sem::decode_embedding(r[3].blob(), v.data());
      rows.push_back({r[0].integer(), r[1].integer(), r[2].text(), v});
    }
    return rows;
  }

  // ids must be in chunk order, one for each chunk: at() throws if a write returned too few. Chunk
  // indexes are expected to run from 0 without gaps.
  static std::vector<StoredRow> expected(const std::vector<std::int64_t>& ids, const std::vector<std::string>& chunks,
                                         const sem::Matrix& m) {
    std::vector<StoredRow> rows;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      rows.push_back({ids.at(i), static_cast<std::int64_t>(i), chunks[i],
                      std::vector<float>(m.row(i), m.row(i) + sem::DIMS)});
    }
    return rows;
  }
};

TEST(EmbeddingBlob, IsLittleEndianFloat32InOrder) {
  std::vector<float> v(sem::DIMS, 0.0f);
  v[0] = 1.0f;
  v[1] = -2.5f;
  v[383] = 0.15625f;
  auto blob = sem::encode_embedding(v.data());
  // 384 floats of 4 bytes each. 1.0 is 0x3F800000 and so is stored as 00 00 80 3F; -2.5 is
  // 0xC0200000, and 0.15625, the last value, is 0x3E200000.
  ASSERT_EQ(blob.size(), 1536u);
  EXPECT_EQ((std::vector<std::uint8_t>(blob.begin(), blob.begin() + 8)),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}));
  EXPECT_EQ((std::vector<std::uint8_t>(blob.end() - 4, blob.end())), (std::vector<std::uint8_t>{0, 0, 0x20, 0x3E}));
  std::vector<float> back(sem::DIMS);
  sem::decode_embedding(blob, back.data());
  EXPECT_EQ(back, v);
  // One byte short, 1535, must be refused and not decoded in part.
  blob.pop_back();
  EXPECT_THROW(sem::decode_embedding(blob, back.data()), std::runtime_error);
}

TEST_F(ChunkRows, APageIsReplacedInOrderAndOtherRowsStay) {
  auto db = storage::get_db();
  const auto page = add_page(*db, "https://a.example/", "A", "a");
  const auto other = add_page(*db, "https://b.example/", "B", "b");
  db->execute("INSERT INTO subscriptions (dest_hash) VALUES ('00112233445566778899aabbccddeeff')");
  // Subscription 1 is the row just inserted, the first in a fresh database.
  db->execute("INSERT INTO remote_pages (subscription_id, url, title) VALUES (1, 'https://r.example/', 'R')");
  const auto remote_page = db->last_insert_rowid();

  const std::vector<std::string> first{"one", "two"}, second{"x", "y", "z"}, others{"kept"};
  // Each write starts at an axis of its own (100, 200, 0, 10), so a vector that landed in another
  // row would be noticed.
  const auto other_ids = sem::replace_page_chunks(*db, other, others, matrix(1, 100));
  const auto remote_vector = matrix(1, 200);
  const auto remote_id = sem::replace_remote_chunk(*db, remote_page, "R: note", remote_vector.row(0));
  const auto old_ids = sem::replace_page_chunks(*db, page, first, matrix(2, 0));
  // Three chunks replace two, so the page must both lose its old rows and grow.
  const auto new_ids = sem::replace_page_chunks(*db, page, second, matrix(3, 10));
  db->commit();

  EXPECT_EQ(rows_of(*db, page), expected(new_ids, second, matrix(3, 10)));
  EXPECT_EQ(rows_of(*db, other), expected(other_ids, others, matrix(1, 100)));
  // The page's earlier rows are gone; the remote page's row and the other page's remain, each
  // owned as it was stored.
  std::vector<std::int64_t> asked = old_ids;
  // Five ids are asked for and three come back: ids without a row are left out of the result. Had
  // "x" or "y" taken over an old id, it would be found too and the size would be wrong.
  asked.insert(asked.end(), {other_ids[0], remote_id, new_ids[2]});
  const auto owners = sem::chunk_owners(*db, asked);
  ASSERT_EQ(owners.size(), 3u);
  EXPECT_TRUE(owners.at(other_ids[0]).local);
  EXPECT_EQ(owners.at(other_ids[0]).page_id, other);
  EXPECT_FALSE(owners.at(remote_id).local);
  EXPECT_EQ(owners.at(remote_id).chunk_text, "R: note");
  EXPECT_EQ(owners.at(new_ids[2]).chunk_text, "z");
  EXPECT_EQ(owners.at(new_ids[2]).page_id, page);

  const auto stored = sem::read_stored_vectors(*db);
  // Both readers must list the ids in the same order, since the vectors are one flat array in
  // which entry i starts at i * DIMS.
  EXPECT_EQ(stored.ids, sem::stored_chunk_ids(*db));
  ASSERT_EQ(stored.vectors.size(), stored.ids.size() * sem::DIMS);
}

TEST_F(ChunkRows, TheCheckedInsertWritesEveryRowOrNone) {
  const std::vector<std::string> chunks{"T: first", "T: second", "T: third"};
  const auto vectors = matrix(3, 5);
  // The stored page is "T" with "body" in every case; title and body here are what the caller
  // believes it holds. A difference in either, rows already there, or a missing page must stop the
  // write.
  struct Case {
    const char* name;
    std::string title, body;  // as the caller read the page
    bool page_has_rows;
    bool page_deleted;
    bool written;
  };
  const Case cases[] = {
      {"unchanged page without rows", "T", "body", false, false, true},
      {"rows stored meanwhile", "T", "body", true, false, false},
      {"title changed meanwhile", "T (old)", "body", false, false, false},
      {"body changed meanwhile", "T", "old body", false, false, false},
      {"page deleted meanwhile", "T", "body", false, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = storage::get_db();
    // Each case gets a page of its own, so rows written by an earlier case cannot count as already
    // present.
    const auto page = add_page(*db, "https://p" + std::to_string(n++) + ".example/", "T", "body");
    std::vector<StoredRow> before;
    if (c.page_has_rows) {
      sem::replace_page_chunks(*db, page, {"earlier"}, matrix(1, 50));
      db->commit();
      before = rows_of(*db, page);
    }
    if (c.page_deleted) {
      db->execute("DELETE FROM pages WHERE id = ?", {page});
      db->commit();
    }
    const auto ids = sem::insert_page_chunks_if_missing(*db, page, c.title, c.body, chunks, vectors);
    db->commit();
    if (c.written) {
      ASSERT_EQ(ids.size(), chunks.size());
      EXPECT_EQ(rows_of(*db, page), expected(ids, chunks, vectors));
    } else {
      // An empty list of ids is how the caller learns that nothing was written.
      EXPECT_TRUE(ids.empty());
      // before is empty unless the case stored "earlier", so this covers both no new rows and an
      // untouched old one.
      EXPECT_EQ(rows_of(*db, page), before);
    }
  }
}

}  // namespace
