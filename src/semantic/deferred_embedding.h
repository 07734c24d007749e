// Embedding for request threads, which must never wait on the model hub: while the model is not
// loaded, one background worker fetches and loads it and then gives vectors to every page that was
// saved without them meanwhile; request threads store pages without vectors and search by keywords
// until then. Imports leave every page's vectors to the same worker, which embeds them in groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "semantic/embeddings.h"
#include "storage/connection.h"

namespace wrenlet::semantic {

// The embedding model if it is loaded or can be loaded at once from the files in MODEL_DIR;
// otherwise nullptr at once, after start_model_worker. Never touches the network and never waits
// for another thread's load. Throws when files present in MODEL_DIR cannot be loaded.
std::shared_ptr<const LoadedModel> model_if_ready();

// Starts the background worker unless it is running: it fetches and loads the model when it is not
// loaded (not within MODEL_RETRY_INTERVAL of a failed attempt, which then starts no worker), then
// runs embed_pages_without_vectors when semantic search is on. Returns at once, with whether a
// worker was started.
bool start_model_worker();

// For paths that save many pages (imports): hands the pages saved without vectors to the
// background worker, which embeds them in groups across pages (embed_pages_without_vectors).
// Starts the worker as start_model_worker does or, while it runs, has it look for such pages once
// more when it is done, so none saved meanwhile is missed. Does nothing with semantic search off.
// Returns at once.
void embed_in_background();

// The embedding hook of the request paths: store_embeddings when the model is ready; otherwise
// stores nothing, starts the worker and returns false at once.
bool store_embeddings_if_ready(std::int64_t page_id, std::string_view title, std::string_view body,
                               storage::Connection& db);

// Gives vectors to every local page that has none (store_embeddings_if_missing, the pages' chunks
// embedded in groups across pages by a PageBatcher on a pooled connection) and returns how many
// pages got them. A page that fails is passed over. Loads the model if needed, downloads included:
// background threads only.
std::size_t embed_pages_without_vectors();

// Waits until no worker is running, and forgets that the catch-up ran. For tests only.
void reset_model_worker_for_tests();

}  // namespace wrenlet::semantic
