#include "shell/preload.h"

#include <iostream>

#include "semantic/embeddings.h"
#include "semantic/hybrid.h"
#include "semantic/vector_index.h"
#include "storage/settings.h"

namespace wrenlet::shell {

void _preload_embeddings() {
  try {
    if (storage::get_setting("semantic_search", "0") != "1") {
      std::cout << "Semantic search disabled." << std::endl;
      return;
    }
    // Downloads the model files on first use, then loads them; the index is built from every
    // stored chunk vector.
    semantic::_get_session();
    semantic::build_index();
    if (storage::get_setting("use_reranker", "0") == "1") {
      // Absent cross-encoder files are not a failure: reranking then keeps the fused order.
      semantic::_get_reranker();
      std::cout << "Semantic search ready (with reranker)." << std::endl;
    } else {
      std::cout << "Semantic search ready." << std::endl;
    }
  } catch (const std::exception& e) {
    std::cout << "Semantic search unavailable: " << e.what() << std::endl;
  }
}

}  // namespace wrenlet::shell
