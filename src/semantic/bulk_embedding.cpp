// The page batcher of the background embedding paths and the thread priority they run at.
#include "semantic/bulk_embedding.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "semantic/chunk_rows.h"
#include "semantic/chunker.h"
#include "semantic/embeddings.h"
#include "semantic/vector_index.h"

namespace wrenlet::semantic {

namespace {

// Rows first .. first + count of m.
Matrix rows_of(const Matrix& m, std::size_t first, std::size_t count) {
  Matrix part;
  part.rows = count;
  // Values lie row after row, DIMS floats to a row, so first = 2 and count = 3 copies the floats
  // from 2 * DIMS up to, but not including, 5 * DIMS.
  part.values.assign(m.values.begin() + static_cast<std::ptrdiff_t>(first * DIMS),
                     m.values.begin() + static_cast<std::ptrdiff_t>((first + count) * DIMS));
  return part;
}

// Appends the rows of part to all.
void append_rows(Matrix& all, const Matrix& part) {
  all.values.insert(all.values.end(), part.values.begin(), part.values.end());
  all.rows += part.rows;
}

}  // namespace

void lower_thread_priority() {
  // Both settings belong to this thread alone on Linux, and threads it starts inherit them: the
  // embedding helpers the model runs on included.
  sched_param param{};
  // SCHED_IDLE accepts only a static priority of 0. pthread_setschedparam returns an error number
  // instead of setting errno, so any value but 0 leads on to the nice level.
  param.sched_priority = 0;
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0) return;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
}

PageBatcher::PageBatcher(storage::Connection& db, Mode mode, Progress progress)
    : db_(db), mode_(mode), progress_(std::move(progress)) {}

void PageBatcher::add(std::int64_t page_id, std::string title, std::string body) {
  // Chunks are cut before title and body are moved into the group below; after that both
  // parameters are spent.
  std::vector<std::string> chunks = chunk_text(title, body);
  chunks_ += chunks.size();
  pages_.push_back({page_id, std::move(title), std::move(body), std::move(chunks)});
  // A page is never split between groups, so a group can exceed the threshold: with 250 chunks
  // waiting, a page of 10 sends 260 to the model together.
  if (chunks_ >= BULK_CHUNKS) flush();
}

void PageBatcher::flush() {
  if (pages_.empty()) return;
  const std::size_t handled = pages_.size();
  try {
    write_group();
  } catch (...) {
    // The group is dropped before the exception leaves, so a later flush does not try the same
    // pages again. Progress is not reported for it.
    if (mode_ == Mode::kReplace) {
      pages_.clear();
      chunks_ = 0;
      throw;
    }
    write_pages_one_by_one();
  }
  pages_.clear();
  chunks_ = 0;
  if (progress_) progress_(handled);
}

void PageBatcher::write_group() {
  std::vector<std::string> texts;
  texts.reserve(chunks_);
  for (const auto& page : pages_) texts.insert(texts.end(), page.chunks.begin(), page.chunks.end());
  // Embedding comes before any write: a failure leaves every page's earlier rows in place.
  const Matrix vectors = embed(texts, false, ModelThreads::kBackground);
  std::vector<std::int64_t> new_ids;
  Matrix new_vectors;
  std::size_t stored = 0;
  try {
    std::size_t first = 0;
    for (const auto& page : pages_) {
      if (page.chunks.empty()) continue;
      // Vectors follow the order in which the texts were gathered. Pages with 3, 0 and 2 chunks
      // own rows 0 to 2, none, and rows 3 to 4.
      const Matrix own = rows_of(vectors, first, page.chunks.size());
      // Advances even when the page is passed over below; otherwise every later page would be
      // stored with another page's vectors.
      first += page.chunks.size();
      const std::vector<std::int64_t> ids =
          mode_ == Mode::kReplace ? replace_page_chunks(db_, page.id, page.chunks, own)
                                  : insert_page_chunks_if_missing(db_, page.id, page.title, page.body, page.chunks, own);
      if (ids.empty()) continue;  // passed over: the page changed or got vectors meanwhile
      ++stored;
      new_ids.insert(new_ids.end(), ids.begin(), ids.end());
      append_rows(new_vectors, own);
    }
    db_.commit();
  } catch (...) {
    db_.rollback();
    throw;
  }
  // Counted only after the commit, so pages of a group that was rolled back are not included.
  stored_ += stored;
  // The index learns of the ids only once their rows are committed, and new_vectors holds rows for
  // just those ids, in the same order.
  _add_to_index(new_ids, new_vectors);
}

void PageBatcher::write_pages_one_by_one() {
  for (const auto& page : pages_) {
    try {
      if (store_embeddings_if_missing(page.id, page.title, page.body, db_)) ++stored_;
    } catch (const std::exception&) {
      // Clears what the failed page may have left pending, so that it cannot be committed along
      // with the next page.
      db_.rollback();
    }
  }
}

std::string remote_page_text(std::string_view title, std::string_view note) {
  std::string text(title);
  if (!note.empty()) {
    text += ": ";
    text += note;
  }
  return text;
}

void store_remote_embeddings_bulk(const std::vector<RemoteText>& remotes, storage::Connection& db,
                                  ModelThreads threads) {
  std::vector<const RemoteText*> wanted;
  for (const auto& r : remotes) {
    if (!is_blank(r.text)) wanted.push_back(&r);
  }
  for (std::size_t first = 0; first < wanted.size(); first += BULK_CHUNKS) {
    // With 600 texts the groups are 0 to 255, 256 to 511 and 512 to 599.
    const std::size_t last = std::min(wanted.size(), first + BULK_CHUNKS);
    std::vector<std::string> texts;
    for (std::size_t i = first; i < last; ++i) texts.push_back(wanted[i]->text);
    // The model runs before the group's first write, so no write lock of this group is held while
    // it works.
    const Matrix vectors = embed(texts, false, threads);
    std::vector<std::int64_t> ids;
    try {
      for (std::size_t i = first; i < last; ++i) {
        // Vector rows start again at 0 in each group, while i runs on through wanted: in the
        // second group, i = 256 takes row 0.
        ids.push_back(replace_remote_chunk(db, wanted[i]->remote_page_id, wanted[i]->text, vectors.row(i - first)));
      }
      db.commit();
    } catch (...) {
      db.rollback();
      throw;
    }
    _add_to_index(ids, vectors);
  }
}

}  // namespace wrenlet::semantic
