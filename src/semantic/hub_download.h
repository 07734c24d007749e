// Downloads files of Hugging Face Hub repositories into the local cache layout that the Hub's own
// tools use (models--<org>--<name>/{blobs,snapshots,refs} under HF_HUB_CACHE, HF_HOME/hub or
// ~/.cache/huggingface/hub), so a file fetched by either is found by both.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wrenlet::semantic {

// A download that failed: network, HTTP status, a transfer cut short, or the local file system.
class DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// HF_ENDPOINT without a trailing slash, or the public hub.
std::string hub_endpoint();
// The cache root: HF_HUB_CACHE, else $HF_HOME/hub, else $XDG_CACHE_HOME/huggingface/hub, else
// ~/.cache/huggingface/hub.
std::filesystem::path hub_cache_dir();

// Told, while a file is fetched, how many bytes of it have arrived and how many its answer
// announced (-1 while unknown). Called on the downloading thread; must not throw.
using DownloadProgress = std::function<void(long long received, long long total)>;

// The cached copy of filename in repo_id at revision, fetched from
// {endpoint}/{repo_id}/resolve/{revision}/{filename} when the cache lacks it. Redirects are
// followed (http and https only) and TLS certificates are verified. A failed or partial transfer
// leaves nothing under a final name. With HF_HUB_OFFLINE set, only the cache is consulted.
// progress, when given, follows the transfer.
std::filesystem::path hub_download(std::string_view repo_id, std::string_view filename,
                                   std::string_view revision = "main", const DownloadProgress& progress = {});

// Copies from to `to` with its permission bits and modification time, through a temporary file
// renamed into place, so `to` appears only complete.
void copy_with_timestamps(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace wrenlet::semantic
