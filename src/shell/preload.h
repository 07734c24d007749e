// The background loading of the semantic-search models at start-up.
#pragma once

namespace wrenlet::shell {

// Body of the preload thread: loads the embedding model and builds the vector index when
// semantic search is on, then the cross-encoder when asked; prints one message and ends.
// Never throws.
void _preload_embeddings();

}  // namespace wrenlet::shell
