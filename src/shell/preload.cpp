#include "shell/preload.h"

#include <iostream>

#include "semantic/deferred_embedding.h"
#include "semantic/embeddings.h"
#include "semantic/reranker.h"
#include "semantic/vector_index.h"
#include "storage/settings.h"

namespace wrenlet::shell {

namespace {

// One write per line, so the banner printed meanwhile on the main thread never splits it.
void say(const std::string& line) { std::cout << (line + "\n") << std::flush; }

}  // namespace

void _preload_embeddings() {
  try {
    if (!storage::semantic_search_enabled()) {
      say("Semantic search disabled.");
      return;
    }
    // Downloads the model files on first use, then loads them. The graph saved by an earlier run
    // spares a build (minutes at 100,000 vectors) while it still stands for the stored vectors.
    semantic::_get_session();
    if (!semantic::load_saved_index()) semantic::build_index();
    // Pages saved without vectors (while an earlier download failed, say) get them in the background.
    semantic::start_model_worker();
    if (storage::reranker_enabled()) {
      // Absent cross-encoder files are not a failure: reranking then keeps the fused order.
      semantic::_get_reranker();
      say("Semantic search ready (with reranker).");
    } else {
      say("Semantic search ready.");
    }
  } catch (const std::exception& e) {
    say(std::string("Semantic search unavailable: ") + e.what());
  }
}

}  // namespace wrenlet::shell
