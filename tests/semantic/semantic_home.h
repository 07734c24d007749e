// A private home directory for one semantic-search test: its own data directory and database,
// the test models copied in when asked, the Hub endpoint pointed at a closed loopback port (no
// test ever reaches the public hub), and the process-wide models and index forgotten afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "semantic/deferred_embedding.h"
#include "semantic/embeddings.h"
#include "semantic/vector_index.h"
#include "storage/db.h"

namespace wrenlet::semantic::testing {

inline std::filesystem::path fixtures_dir() { return SEMANTIC_FIXTURES; }

class SemanticHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wrenlet-semantic-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("HOME", root_.c_str(), 1);
    setenv("HF_HOME", (root_ / "hf").c_str(), 1);
    setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
    unsetenv("HF_HUB_CACHE");
    unsetenv("HF_HUB_OFFLINE");
    reset_model_worker_for_tests();
    storage::reset_pool();
    storage::init_db();
    forget_models_for_tests();
    reset_index_for_tests();
  }

  void TearDown() override {
    // A background worker a test started must be done before its home goes away.
    reset_model_worker_for_tests();
    forget_models_for_tests();
    reset_index_for_tests();
    storage::reset_pool();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void install_model() {
    std::filesystem::create_directories(MODEL_DIR());
    std::filesystem::copy_file(fixtures_dir() / "model.onnx", MODEL_DIR() / "model.onnx");
    std::filesystem::copy_file(fixtures_dir() / "tokenizer.json", MODEL_DIR() / "tokenizer.json");
  }

  void install_reranker() {
    std::filesystem::create_directories(RERANKER_DIR());
    for (const char* f : {"model.onnx", "tokenizer.json"}) {
      std::filesystem::copy_file(fixtures_dir() / "cross-encoder" / f, RERANKER_DIR() / f);
    }
  }

  std::filesystem::path root_;
};

}  // namespace wrenlet::semantic::testing
