// Import and export: the JSON export file (with the saved text on request), the database backup,
// the browser bookmark file, and the imports of an export file and of a bookmark file, both in the
// background. Downloads are written to a file in the data directory first and sent from there.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>
#include <vector>

#include "storage/backup.h"
#include "storage/db.h"
#include "text/unicode.h"
#include "web/backup_reader.h"
#include "web/bookmark_file.h"
#include "web/bookmark_import.h"
#include "web/export_files.h"
#include "web/handlers.h"
#include "web/request.h"
#include "web/views/transfer.h"

namespace wrenlet::web {

namespace {

// A new empty file in the data directory named prefix + random + suffix, for a download or an
// import to pass through. Throws when it cannot be made.
std::filesystem::path make_data_file(const std::string& prefix, const std::string& suffix) {
  std::string name = (storage::data_dir() / (prefix + "XXXXXX" + suffix)).string();
  int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("cannot make a file in the data directory");
  ::close(fd);
  return name;
}

// Removes the file it names when it goes, unless released.
class FileGuard {
 public:
  explicit FileGuard(std::filesystem::path file) : file_(std::move(file)) {}
  ~FileGuard() {
    std::error_code ignored;
    if (!file_.empty()) std::filesystem::remove(file_, ignored);
  }
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  const std::filesystem::path& path() const { return file_; }
  std::filesystem::path release() { return std::exchange(file_, {}); }

 private:
  std::filesystem::path file_;
};

ResponseData download(FileGuard& file, std::string content_type, const std::string& name) {
  ResponseData r;
  r.content_type = std::move(content_type);
  r.body_file = file.release();
  r.headers.set("Content-Disposition", "attachment; filename=" + name);
  return r;
}

// The first value of a form field, unrepeated and uncopied (an uploaded file may be large); empty
// when absent.
const std::string& field(const FormFields& fields, const std::string& name) {
  static const std::string kNone;
  auto it = fields.find(name);
  return it == fields.end() || it->second.empty() ? kNone : it->second.front();
}

bool write_file(const std::string& data, const std::filesystem::path& to) {
  std::ofstream out(to, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.flush();
  return static_cast<bool>(out);
}

// Copies the upload's bytes into the file to, a piece at a time.
bool copy_upload(const Upload& upload, const std::filesystem::path& to) {
  std::ifstream in(upload.file, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(upload.offset));
  std::string piece(1 << 20, '\0');
  for (std::uint64_t left = upload.size; left > 0;) {
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, piece.size()));
    if (!in.read(piece.data(), n)) return false;
    out.write(piece.data(), n);
    left -= static_cast<std::uint64_t>(n);
  }
  out.flush();
  return static_cast<bool>(out);
}

// Longest pasted text shown again after a refusal, in bytes.
constexpr std::size_t kMaxShownPaste = 1024 * 1024;

ResponseData bookmark_import_submit(const FormFields& body) {
  const std::string text = first_value(body, "bookmarks");
  if (text.empty()) return handle_import_form(Notice::error("Choose a bookmarks file to upload."));
  BookmarkFile file = read_bookmark_file(text);
  switch (file.outcome) {
    case BookmarkFile::Outcome::kNotABookmarkFile:
      return handle_import_form(Notice::error("That file is not a browser bookmarks file."));
    case BookmarkFile::Outcome::kTooManyBookmarks:
      return handle_import_form(Notice::error("That file holds more than " + std::to_string(kMaxBookmarks) + " bookmarks."));
    case BookmarkFile::Outcome::kRead:
      break;
  }
  if (file.bookmarks.empty()) return handle_import_form(Notice::error("No bookmarks found in that file."));
  if (!start_bookmark_import(file.bookmarks)) {
    return handle_import_form(Notice::error("An import is already running."));
  }
  return _redirect("/import");
}

}  // namespace

ResponseData handle_export(const FormFields& query) {
  FileGuard file(make_data_file("export-", ".json"));
  {
    std::ofstream out(file.path(), std::ios::binary);
    auto db = storage::get_db();
    write_export_json(*db, first_value(query, "text") == "1", out);
    out.flush();
    if (!out) throw std::runtime_error("cannot write the export file");
  }
  return download(file, "application/json", "wrenlet-export.json");
}

ResponseData handle_export_database() {
  FileGuard file(make_data_file("backup-", ".db"));
  {
    auto db = storage::get_db();
    if (db->in_transaction()) db->rollback();
    storage::backup_database(*db, file.path());
  }
  return download(file, "application/vnd.sqlite3", "wrenlet-backup.db");
}

ResponseData handle_export_bookmarks() {
  ResponseData r;
  {
    auto db = storage::get_db();
    r.body = export_bookmarks(*db);
  }
  r.headers.set("Content-Disposition", "attachment; filename=wrenlet-bookmarks.html");
  return r;
}

ResponseData handle_import_form(const Notice& notice) {
  return _respond(views::import_page({notice, "", bookmark_import_status()}), "import and export");
}

ResponseData handle_import_submit(const FormFields& body, const std::vector<Upload>& uploads) {
  if (first_value(body, "kind") == "bookmarks") {
    // A bookmark file is read whole in memory: the gateway's usual limit holds for it.
    if (!uploads.empty()) return handle_import_form(Notice::error("That file is larger than 16 MiB."));
    return bookmark_import_submit(body);
  }
  // An uploaded file goes before the pasted text. A large one is on disk already and is copied
  // piece by piece; either way the import reads the export from a file of its own.
  const Upload* large = nullptr;
  for (const char* name : {"file", "data"}) {
    for (const auto& upload : uploads) {
      if (!large && upload.name == name) large = &upload;
    }
  }
  const std::string& uploaded = field(body, "file");
  const std::string& pasted = field(body, "data");
  const std::string& data = uploaded.empty() ? pasted : uploaded;
  // A refusal of the whole text shows a pasted text again, to be mended.
  auto refused = [&](const std::string& msg) {
    const bool show = !large && uploaded.empty() && pasted.size() <= kMaxShownPaste;
    return _respond(views::import_page({Notice::error(msg), show ? pasted : std::string(), bookmark_import_status()}),
                    "import and export");
  };
  if (!large && text::unicode_trim(data).empty()) {
    return handle_import_form(Notice::error("Paste JSON data or choose an export file."));
  }
  FileGuard file(make_data_file("import-", ".json"));
  if (!(large ? copy_upload(*large, file.path()) : write_file(data, file.path()))) {
    return refused("The file could not be kept for the import.");
  }
  // Read once in full before anything is saved: a file at fault is refused as a whole.
  BackupReadResult read;
  {
    std::ifstream in(file.path(), std::ios::binary);
    read = read_backup(in, BackupLimits{}, [](BackupEntry&) {});
  }
  if (!read.ok) return refused(read.error);
  if (read.entries == 0) return refused("The file holds no entries.");
  if (!start_export_import(file.path())) {
    return handle_import_form(Notice::error("An import is already running."));
  }
  return _redirect("/import");
}

ResponseData handle_import_cancel() {
  if (!cancel_import()) return handle_import_form(Notice::error("No import is running."));
  return _redirect("/import");
}

}  // namespace wrenlet::web
