// The embedding model as files: its Hub repository and the shape of what it reads and gives, where
// its local copy lives, and the download that fills that copy on first use, with its progress for
// the pages that show it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wrenlet::semantic {

// Hub repository of the embedding model.
inline constexpr std::string_view MODEL_ID = "Snowflake/snowflake-arctic-embed-s";
// Width of every vector.
inline constexpr std::size_t DIMS = 384;
// Tokenizer truncation length, and the chunker's word budget before the title prefix.
inline constexpr std::size_t MAX_TOKENS = 512;

// ~/.wrenlet/models/snowflake-arctic-embed-s: the local copy of the model files.
std::filesystem::path MODEL_DIR();
// ~/.wrenlet/models/cross-encoder: where the user may place a cross-encoder.
std::filesystem::path RERANKER_DIR();

// Makes sure MODEL_DIR holds model.onnx and tokenizer.json, downloading what is missing (and
// tokenizer_config.json with them). Presence is the only test. Throws when a download fails.
// REQUIRES: the embedding slot's load lock held (model_slots.h), so one download runs at a time.
void _ensure_model();

// The model files' download while it runs: the file being fetched (its local name), its place
// among the files still missing, and its bytes so far and as announced (-1 while unknown).
struct ModelDownload {
  std::string file;
  std::size_t index = 0;  // from 1
  std::size_t count = 0;
  long long received = 0;
  long long total = -1;
};
// The download in progress, or nothing when no model file is being fetched.
std::optional<ModelDownload> model_download_status();
// Whether MODEL_DIR holds the files the model loads from (presence only; nothing is read).
bool model_files_present();

}  // namespace wrenlet::semantic
