// Stands in for the web in tests of the index pipeline and the pages that use it: the pipeline's
// fetch answers from a table of pages and failures, and its embedding step can be watched or
// made to fail. Everything is restored when the object goes away.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "acquisition/fetcher.h"
#include "acquisition/index_pipeline.h"
#include "acquisition/url.h"

namespace wrenlet::testing {

class FakeSite {
 public:
  FakeSite() : saved_(acquisition::index_pipeline()) {
    acquisition::index_pipeline().fetch = [this](const std::string& url, const acquisition::FetchOptions&) {
      fetched.push_back(url);
      if (auto f = failures.find(url); f != failures.end()) f->second();
      if (auto p = pages.find(url); p != pages.end()) return p->second;
      throw acquisition::FetchError(acquisition::FetchFailure::kErrorStatus, "HTTP error 404 for " + url);
    };
    acquisition::index_pipeline().embed = [this](std::int64_t page_id, std::string_view, std::string_view,
                                                 storage::Connection& db) {
      embedded.push_back(page_id);
      if (embed_hook) embed_hook(page_id, db);
    };
    acquisition::index_pipeline().embed_later = [this] { ++embedded_later; };
  }
  ~FakeSite() { acquisition::index_pipeline() = saved_; }
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  // A page at url (its normal form) with this title, body, description and links.
  void page(const std::string& url, const std::string& title, const std::string& body = "text",
            const std::string& meta_desc = "", std::vector<acquisition::PageLink> links = {}) {
    pages[url] = acquisition::FetchedPage{title, body, std::move(links), meta_desc};
  }
  // Fetching url fails with a fetch failure of this text and kind.
  void fail(const std::string& url, const std::string& text,
            acquisition::FetchFailure kind = acquisition::FetchFailure::kErrorStatus) {
    failures[url] = [text, kind] { throw acquisition::FetchError(kind, text); };
  }
  // Fetching url fails as an unusable address.
  void refuse(const std::string& url, const std::string& text) {
    failures[url] = [text] { throw acquisition::UrlError(text); };
  }

  std::map<std::string, acquisition::FetchedPage> pages;
  std::map<std::string, std::function<void()>> failures;
  std::vector<std::string> fetched;
  std::vector<std::int64_t> embedded;
  std::size_t embedded_later = 0;  // pages handed to the background embedding
  std::function<void(std::int64_t, storage::Connection&)> embed_hook;

 private:
  acquisition::IndexPipeline saved_;
};

}  // namespace wrenlet::testing
