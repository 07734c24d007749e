// Hub downloads in four steps: the cache lookup, the transfer into a temporary file, its check
// against what the hub announced, and its installation in the cache's layout.
#include "semantic/hub_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace wrenlet::semantic {

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Values the server sends (commit hashes, ETags) become file names in the cache: only plain
// names are accepted, never a path.
bool is_plain_name(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s.size() > 200) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A repository-relative file path: plain names joined by "/".
void check_repo_path(std::string_view path, const char* what) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!is_plain_name(part)) throw DownloadError(std::string("Invalid ") + what + ": " + std::string(path));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  std::ostringstream s;
  s << "." << ::getpid() << "." << std::hash<std::thread::id>{}(std::this_thread::get_id()) << "."
    << counter++ << ".incomplete";
  return s.str();
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// A strong or weak ETag without its quotes and W/ mark.
std::string bare_etag(std::string tag) {
  tag = trim(std::move(tag));
  if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
  return tag;
}

std::string sha256_hex(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw DownloadError("Cannot read " + file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw DownloadError("SHA-256 unavailable");
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// No file of a model repository comes near this; a hub that sends more is filling the disk.
constexpr curl_off_t kMaxFileBytes = curl_off_t{4} << 30;

// Headers of every response of one transfer (redirects included), first response first.
struct Transfer {
  std::vector<std::vector<std::pair<std::string, std::string>>> responses;
  std::FILE* out = nullptr;
  curl_off_t written = 0;
  bool write_failed = false;
  bool too_large = false;

  std::string first(const char* name, bool first_response_only = false) const {
    for (const auto& headers : responses) {
      if (auto v = header(headers, name); !v.empty()) return v;
      if (first_response_only) break;
    }
    return {};
  }
  // A header of the hub's own answers: the redirects that led to the content, or the only answer
  // when there was none. The last answer after a redirect comes from wherever the hub sent us
  // (its CDN), which cannot vouch for the file itself.
  std::string from_hub(const char* name) const {
    const std::size_t own = responses.size() > 1 ? responses.size() - 1 : responses.size();
    for (std::size_t i = 0; i < own; ++i) {
      if (auto v = header(responses[i], name); !v.empty()) return v;
    }
    return {};
  }
  // A header of the answer that carried the content.
  std::string of_content(const char* name) const {
    return responses.empty() ? std::string() : header(responses.back(), name);
  }

  static std::string header(const std::vector<std::pair<std::string, std::string>>& headers, const char* name) {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name) == 0) return v;
    }
    return {};
  }
};

// A length header as a number; -1 when absent or not a plain decimal number.
curl_off_t parse_length(const std::string& text) {
  if (text.empty() || text.size() > 18) return -1;
  curl_off_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Whether text is a SHA-256 digest in hex (any case).
bool is_sha256_hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->responses.emplace_back();
  } else if (auto colon = line.find(':'); colon != std::string::npos && !t->responses.empty()) {
    t->responses.back().emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const auto bytes = static_cast<curl_off_t>(size * n);
  if (t->written + bytes > kMaxFileBytes) {
    t->too_large = true;
    return 0;
  }
  t->written += bytes;
  if (std::fwrite(data, size, n, t->out) != n) {
    t->write_failed = true;
    return 0;
  }
  return size * n;
}

std::string url_escape_path(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Removes a temporary file unless it was moved into place.
struct TempFile {
  fs::path path;
  ~TempFile() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
};

void write_text_atomically(const fs::path& file, const std::string& text) {
  TempFile tmp{file.string() + temp_suffix()};
  {
    std::ofstream out(tmp.path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw DownloadError("Cannot write " + tmp.path.string());
  }
  fs::rename(tmp.path, file);
  tmp.path.clear();
}

}  // namespace

std::string hub_endpoint() {
  std::string e = env("HF_ENDPOINT");
  if (e.empty()) e = "https://huggingface.co";
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

fs::path hub_cache_dir() {
  if (auto v = env("HF_HUB_CACHE"); !v.empty()) return v;
  if (auto v = env("HF_HOME"); !v.empty()) return fs::path(v) / "hub";
  if (auto v = env("XDG_CACHE_HOME"); !v.empty()) return fs::path(v) / "huggingface" / "hub";
  auto home = env("HOME");
  if (home.empty()) throw DownloadError("Cannot find the Hugging Face cache: HOME is not set");
  return fs::path(home) / ".cache" / "huggingface" / "hub";
}

namespace {

int on_progress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  const auto* progress = static_cast<const DownloadProgress*>(user);
  (*progress)(received, total > 0 ? total : -1);
  return 0;
}

// Where the cache keeps a repository: models--<org>--<name> under the cache root.
fs::path repo_cache_dir(std::string_view repo_id) {
  std::string folder = "models--" + std::string(repo_id);
  for (std::size_t p; (p = folder.find('/')) != std::string::npos;) folder.replace(p, 1, "--");
  return hub_cache_dir() / folder;
}

// The file as the cache holds it for the revision's last known commit (named by ref_file), or
// nothing when the cache has no such commit or not this file of it.
std::optional<fs::path> cached_snapshot(const fs::path& repo_dir, const fs::path& ref_file, std::string_view filename) {
  std::error_code ec;
  if (!fs::exists(ref_file, ec)) return std::nullopt;
  std::ifstream in(ref_file);
  std::string commit;
  std::getline(in, commit);
  commit = trim(commit);
  if (!is_plain_name(commit)) return std::nullopt;
  fs::path cached = repo_dir / "snapshots" / commit / std::string(filename);
  if (fs::exists(cached, ec)) return cached;
  return std::nullopt;
}

// Fetches url into the file at path, following redirects and telling progress, and returns the
// answers' headers with the bytes written. Throws when the transfer fails or cannot be written
// out whole.
Transfer fetch(const std::string& url, const fs::path& path, const DownloadProgress& progress) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Transfer transfer;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!out) throw DownloadError("Cannot create " + path.string());
  transfer.out = out.get();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw DownloadError("Cannot start a download");
  char error[CURL_ERROR_SIZE] = "";
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer (under 1 byte a second for a minute) is abandoned rather than holding
  // the model lock for ever.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, kMaxFileBytes);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Wrenlet/1.0");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (progress) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string why = transfer.too_large       ? "the file is larger than any model file"
                      : transfer.write_failed ? "cannot write to the cache"
                                              : (*error ? error : curl_easy_strerror(rc));
    throw DownloadError("Cannot download " + url + ": " + why);
  }
  if (std::fflush(out.get()) != 0 || ::fsync(::fileno(out.get())) != 0) {
    throw DownloadError("Cannot write " + path.string());
  }
  transfer.out = nullptr;
  return transfer;
}

// What a fetched file is kept under: the commit its snapshot belongs to, and its blob's name.
struct BlobName {
  std::string commit;
  std::string etag;
};

// Checks a finished transfer of url (its content in the file at path) against what its answers
// announced, and names it. Throws when the commit id is not a plain name, or when the length or
// the SHA-256 the hub announced does not match what arrived.
BlobName verify(const Transfer& transfer, const fs::path& path, const std::string& url, std::string_view revision) {
  std::string commit = trim(transfer.first("X-Repo-Commit"));
  if (commit.empty()) commit = std::string(revision);
  if (!is_plain_name(commit)) throw DownloadError("The hub sent an invalid commit id for " + url);
  // A transfer that ended before the length announced for it is never kept: by the answer that
  // carried it, or by the hub for a large file (X-Linked-Size on its redirect).
  for (const auto& [announced, by] : {std::pair{parse_length(transfer.of_content("Content-Length")), "Content-Length"},
                                      std::pair{parse_length(transfer.from_hub("X-Linked-Size")), "X-Linked-Size"}}) {
    if (announced >= 0 && announced != transfer.written) {
      throw DownloadError("Cannot download " + url + ": received " + std::to_string(transfer.written) +
                          " bytes where " + by + " announced " + std::to_string(announced));
    }
  }
  // For large files the hub announces the content's SHA-256 (X-Linked-Etag on the answer that
  // redirects to its CDN); the file must match it. Other files are named by their ETag as sent.
  std::string etag;
  if (std::string linked = bare_etag(transfer.from_hub("X-Linked-Etag")); !linked.empty()) {
    if (is_sha256_hex(linked)) {
      linked = lower(linked);
      const std::string actual = sha256_hex(path);
      if (actual != linked) {
        throw DownloadError("Cannot download " + url + ": its SHA-256 is " + actual + " but the hub announced " +
                            linked);
      }
    }
    etag = linked;
  }
  if (etag.empty()) etag = bare_etag(transfer.first("ETag", true));
  if (!is_plain_name(etag)) etag = sha256_hex(path);
  return {std::move(commit), std::move(etag)};
}

// Moves the downloaded file into the repository's blobs, links its snapshot entry to it, and
// records the commit as the revision's when they differ. Returns the snapshot entry.
fs::path install(const fs::path& repo_dir, TempFile& download, const BlobName& name, std::string_view filename,
                 std::string_view revision, const fs::path& ref_file) {
  const fs::path blob = repo_dir / "blobs" / name.etag;
  fs::rename(download.path, blob);
  download.path.clear();

  const fs::path snapshot = repo_dir / "snapshots" / name.commit / std::string(filename);
  fs::create_directories(snapshot.parent_path());
  // The snapshot entry links to its blob relative to itself, as the Hub's tools lay it out.
  fs::path target = fs::path("..") / "..";
  for (char c : filename) {
    if (c == '/') target /= "..";
  }
  target /= fs::path("blobs") / name.etag;
  fs::path link_tmp = snapshot.string() + temp_suffix();
  std::error_code ec;
  fs::create_symlink(target, link_tmp, ec);
  if (ec) {
    // File systems without symbolic links get a copy.
    copy_with_timestamps(blob, snapshot);
  } else {
    fs::rename(link_tmp, snapshot);
  }
  if (name.commit != revision) {
    fs::create_directories(ref_file.parent_path());
    write_text_atomically(ref_file, name.commit);
  }
  return snapshot;
}

}  // namespace

fs::path hub_download(std::string_view repo_id, std::string_view filename, std::string_view revision,
                      const DownloadProgress& progress) {
  check_repo_path(repo_id, "repository id");
  check_repo_path(filename, "file name");
  if (!is_plain_name(revision)) throw DownloadError("Invalid revision: " + std::string(revision));

  const fs::path repo_dir = repo_cache_dir(repo_id);
  const fs::path ref_file = repo_dir / "refs" / std::string(revision);
  // A file already in the cache for the revision's last known commit is used as it is.
  if (auto cached = cached_snapshot(repo_dir, ref_file, filename)) return *cached;
  if (!env("HF_HUB_OFFLINE").empty() && env("HF_HUB_OFFLINE") != "0") {
    throw DownloadError("Cannot download " + std::string(filename) + " from " + std::string(repo_id) +
                        ": offline mode is on and the file is not in the cache");
  }

  const fs::path blobs = repo_dir / "blobs";
  fs::create_directories(blobs);
  const std::string url = hub_endpoint() + "/" + url_escape_path(repo_id) + "/resolve/" +
                          url_escape_path(revision) + "/" + url_escape_path(filename);
  TempFile download{blobs / ("download" + temp_suffix())};
  const Transfer transfer = fetch(url, download.path, progress);
  const BlobName name = verify(transfer, download.path, url, revision);
  return install(repo_dir, download, name, filename, revision, ref_file);
}

void copy_with_timestamps(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw DownloadError("Cannot read " + from.string());
  TempFile tmp{to.string() + temp_suffix()};
  std::error_code ec;
  fs::copy_file(from, tmp.path, fs::copy_options::overwrite_existing, ec);
  if (ec) throw DownloadError("Cannot copy " + from.string() + " to " + to.string() + ": " + ec.message());
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, tmp.path.c_str(), times, 0) != 0) {
    throw DownloadError("Cannot set the times of " + to.string());
  }
  fs::rename(tmp.path, to, ec);
  if (ec) throw DownloadError("Cannot move " + to.string() + " into place: " + ec.message());
  tmp.path.clear();
}

}  // namespace wrenlet::semantic
