// The chunker: cuts a page's title and text into word-bounded passages that each fit the embedding
// model's token budget, so that every part of a long page gets a vector of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "semantic/model_files.h"

namespace wrenlet::semantic {

// The chunks of a page: paragraphs at blank lines, long ones packed by sentences into at most
// MAX_TOKENS minus the prefix words, over-long sentences cut into windows sharing 50 words. Each
// chunk begins with "title: " when there is a title.
std::vector<std::string> chunk_text(std::string_view title, std::string_view body);

// Whether text is empty or only Unicode white space (the no-break space included).
bool is_blank(std::string_view text);

}  // namespace wrenlet::semantic
