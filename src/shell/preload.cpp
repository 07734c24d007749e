#include "shell/preload.h"

#include <iostream>

#include "storage/settings.h"

namespace wrenlet::shell {

void _preload_embeddings() {
  try {
    if (storage::get_setting("semantic_search", "0") != "1") {
      std::cout << "Semantic search disabled." << std::endl;
      return;
    }
    std::cout << "Semantic search unavailable: this build has no embedding engine" << std::endl;
  } catch (const std::exception& e) {
    std::cout << "Semantic search unavailable: " << e.what() << std::endl;
  }
}

}  // namespace wrenlet::shell
