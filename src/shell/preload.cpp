#include "shell/preload.h"

#include <iostream>

#include "storage/settings.h"

namespace wrenlet::shell {

namespace {

// One write per line, so the banner printed meanwhile on the main thread never splits it.
void say(const std::string& line) { std::cout << (line + "\n") << std::flush; }

}  // namespace

void _preload_embeddings() {
  try {
    if (storage::get_setting("semantic_search", "0") != "1") {
      say("Semantic search disabled.");
      return;
    }
    say("Semantic search unavailable: this build has no embedding engine");
  } catch (const std::exception& e) {
    say(std::string("Semantic search unavailable: ") + e.what());
  }
}

}  // namespace wrenlet::shell
