// The embedding model's slot: a load that fails (no hub, a damaged model, a broken tokenizer)
// publishes nothing, and the first sound load is published for every later call.
#include <gtest/gtest.h>

#include <fstream>

#include "semantic/hub_download.h"
#include "semantic_home.h"

namespace sem = wrenlet::semantic;
namespace fs = std::filesystem;

namespace {

class ModelSlots : public sem::testing::SemanticHome {};

TEST_F(ModelSlots, FailedLoadsPublishNothing) {
  // Nothing local and the hub unreachable: the download fails and nothing appears.
  EXPECT_THROW(sem::_get_session(), sem::DownloadError);
  EXPECT_EQ(sem::embedding_slot().published(), nullptr);
  EXPECT_TRUE(fs::is_empty(sem::MODEL_DIR()));

  // A damaged model is used as it is, and fails at every attempt.
  { std::ofstream(sem::MODEL_DIR() / "model.onnx") << "not a model"; }
  fs::copy_file(sem::testing::fixtures_dir() / "tokenizer.json", sem::MODEL_DIR() / "tokenizer.json");
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_ANY_THROW(sem::embed({"x"}));
    EXPECT_EQ(sem::embedding_slot().published(), nullptr);
  }

  // A good model with a broken tokenizer publishes neither.
  fs::copy_file(sem::testing::fixtures_dir() / "model.onnx", sem::MODEL_DIR() / "model.onnx",
                fs::copy_options::overwrite_existing);
  { std::ofstream(sem::MODEL_DIR() / "tokenizer.json") << "{\"model\": {}}"; }
  EXPECT_THROW(sem::_get_session(), sem::TokenizerError);
  EXPECT_EQ(sem::embedding_slot().published(), nullptr);

  // Once the files are sound the next call loads them.
  fs::copy_file(sem::testing::fixtures_dir() / "tokenizer.json", sem::MODEL_DIR() / "tokenizer.json",
                fs::copy_options::overwrite_existing);
  auto loaded = sem::_get_session();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(sem::_get_session(), loaded);
}

}  // namespace
