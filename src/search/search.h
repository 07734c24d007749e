// A search from the search text to what the search page shows: the owner's pages ranked by
// keyword (fused with semantic similarity when semantic search is on), one page of them with
// their rows and tags, links from the owner's trusted sites, and the matching pages of friends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "search/excerpt.h"
#include "search/friends.h"
#include "search/trusted_sites.h"

namespace wrenlet::search {

// What to search for, and which page of the ranking to show.
struct Query {
  std::string text;       // as typed; white space around it does not count
  long long page = 1;     // 1-based
  long long per_page = 10;
};

// A saved page shown among the results.
struct PageResult {
  std::int64_t id;
  std::string url, title, note, summary;
  std::vector<std::string> tags;
  Excerpt excerpt;  // the saved text around the words searched for
  bool partial = false;  // holds only some of the words searched for
  bool broken = false;   // the last link check found the address gone
};

// Everything the search page shows.
struct Results {
  std::string text;             // the search text, trimmed; empty: nothing was searched
  long long pages_indexed = 0;  // saved pages in the index
  long long page = 1;           // the page of the ranking shown, as asked
  long long per_page = 10;      // results on a page of the ranking, as asked
  long long total = 0;          // pages in the whole ranking
  // Where the pages holding only some of the words begin in the ranking, when they follow all
  // the others (keyword ranking); -1 when there are none or they are fused among the rest.
  long long partial_from = -1;
  bool fused = false;           // the ranking is the keyword ranking fused with semantic similarity
  std::vector<PageResult> own;  // the shown page of the ranking (pages deleted meanwhile left out)
  std::vector<TrustedLink> trusted;
  std::vector<FriendMatches> friends;
};

// Runs the search; the text is read as a query (query_syntax.h). An empty text searches nothing:
// only pages_indexed is filled in. A text of filters alone lists the pages they keep.
Results run(const Query& query);

}  // namespace wrenlet::search
