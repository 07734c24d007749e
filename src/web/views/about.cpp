/*
 * Builds the bodies of the about page and the reindex page as Html values, from facts the caller
 * has already gathered. Markup is appended as _html literals, the facts as plain strings and
 * numbers. The helpers in the unnamed namespace each return a fragment for reindex_page, which
 * puts the embedding count first, then the run's progress, the model's state and the form. While
 * semantic search is off, reindex_disabled_page stands in for reindex_page and offers no form.
 */
#include "web/views/about.h"

#include "web/dispatch.h"
#include "web/scripts.h"

namespace wrenlet::web::views {

namespace {

Html back_to_search() { return "<p><a href=\"/\">back to search</a></p>"_html; }

// A progress bar for current of total pages; before the first page is done (total 0) it shows
// only that something runs.
Html progress_bar(long long current, long long total) {
  // A bar with a value needs a maximum above zero that the value does not pass. So 0 of 0 and 7 of
  // 5 both give the bar without a value, which browsers draw as merely busy, while 3 of 5 gives a
  // filled one.
  if (total <= 0 || current > total) return "<progress></progress>"_html;
  Html h;
  // The "3/5" inside the element is what a browser without progress bars shows instead.
  h << "<progress value=\""_html << current << "\" max=\""_html << total << "\">"_html << current << "/" << total
    << "</progress>"_html;
  return h;
}

// The model's download while it runs, or why the last attempt failed; empty otherwise.
Html model_fetch_status(const ReindexFacts& facts) {
  Html h;
  // A running download wins over model_failure: if both are set, only the download is shown.
  if (const auto& d = facts.download) {
    h << "<p class=\"meta\">Downloading the semantic search model: "_html << d->file << " (file " << d->index
      << " of " << d->count << "), " << d->received;
    // Only a negative total means unknown. A total of 0 is still printed here, but the bar below
    // needs more than 0 as its maximum.
    if (d->total >= 0) h << " of " << d->total;
    h << " bytes.</p>"_html;
    if (d->total > 0) {
      h << "<progress value=\""_html << d->received << "\" max=\""_html << d->total << "\"></progress>"_html;
    } else {
      h << "<progress></progress>"_html;
    }
  } else if (facts.model_failure) {
    h << "<p class=\"meta\">The semantic search model could not be downloaded or loaded: "_html
      << *facts.model_failure << "</p>"_html;
  }
  return h;
}

}  // namespace

Html about_page(const AboutFacts& facts) {
  Html h;
  // Adjacent literals join into one before the suffix applies, so the _html on the last of them
  // covers the whole run. A new << starts a new run, which needs its own suffix.
  h << "<h1>"_html << facts.site_name << "</h1>"_html
    << "<p>A personal search engine, built for the slow web.</p>"
       "<p>Wrenlet is about taking back the internet. No algorithms, no ads, no tracking. Just human-curated "
       "pages shared freely across a mesh network.</p>"
       "<p class=\"meta\">Wrenlet "_html
    << facts.version << "</p><ul><li><b>"_html
    << facts.pages << "</b> page(s) indexed</li><li><b>"_html << facts.tags << "</b> tag(s)</li><li><b>"_html
    << facts.subscriptions << "</b> subscription(s)</li></ul>"_html;
  // There is no default case: a mode added to SharingMode prints no sentence until it gets a case
  // here.
  switch (facts.sharing) {
    case storage::SharingMode::kEveryone:
      h << "<p>This instance shares its index publicly. Subscribe to join the network.</p>"_html;
      break;
    case storage::SharingMode::kFriends:
      h << "<p>This instance shares its index with friends only: the identities on its friends list, "
           "which the subscriptions page keeps.</p>"_html;
      break;
    case storage::SharingMode::kOff:
      h << "<p>This instance is private.</p>"_html;
      break;
  }
  // This block and the next depend only on their hash being set, not on the sharing mode.
  if (!facts.dest_hash.empty()) {
    h << "<h2>subscribe</h2>"
         "<p>To subscribe to this instance, add this destination hash in your Wrenlet:</p>"
         "<pre>"_html
      << facts.dest_hash << "</pre>"_html;
  }
  if (!facts.identity_hash.empty()) {
    h << "<h2>your identity</h2>"
         "<p>This instance proves this identity hash when it asks for a friend's site list. Give it to "
         "friends who share with friends only, to add to their friends list:</p>"
         "<pre id=\"identity-hash\">"_html
      << facts.identity_hash << "</pre>"_html;
  }
  // The three \x bytes are a dash in UTF-8. The space after them also ends the last escape, which
  // would otherwise take in any hex digit that followed.
  h << "<h2>what is the slow web?</h2>"
       "<p>The slow web is a movement for intentionality over speed, human curation over algorithmic feeds, "
       "privacy over surveillance, and community over corporations. Every page in this index was saved by a "
       "person because they found it valuable \xe2\x80\x94 not because an algorithm told them to click.</p>"
       "<h2>how it works</h2><ul>"
       "<li>Save pages you find valuable with the bookmarklet or /add</li>"
       "<li>Search your personal index \xe2\x80\x94 queries never leave your machine</li>"
       "<li>Subscribe to friends over Reticulum \xe2\x80\x94 encrypted, decentralized, works without the internet</li>"
       "<li>Tag and organize your collection into curated lists</li></ul>"
       "<p><a href=\"/\">search</a> | <a href=\"/pages\">browse</a> | <a href=\"/tags\">tags</a></p>"_html;
  return h;
}

Html reindex_disabled_page() {
  return "<h2>semantic search index</h2>"
         "<p>Semantic search is disabled. Enable it in <a href=\"/style\">settings</a> to use embeddings.</p>"_html +
         back_to_search();
}

Html reindex_page(const ReindexFacts& facts) {
  Html h;
  h << "<h2>semantic search index</h2><p>"_html << facts.pages_with_vectors << " of " << facts.pages
    << " pages have embeddings.</p>"_html;
  if (facts.reindexing) {
    // The text and the bar below both turn on run_total, so at 0 neither shows a number.
    if (facts.run_total > 0) {
      h << "<p class=\"meta\">Reindex in progress: "_html << facts.run_done << "/" << facts.run_total << "</p>"_html;
    } else {
      h << "<p class=\"meta\">Reindex running...</p>"_html;
    }
    h << progress_bar(facts.run_done, facts.run_total);
  }
  // A page that shows long work reloads itself until the work ends, for a person watching it.
  h << model_fetch_status(facts);
  // A download alone also keeps the page reloading. A failure alone does not, so its reason stays
  // on a still page.
  if (facts.reindexing || facts.download) h << scripts::kReload.element();
  h << "<form method=\"post\" action=\"/reindex\">"_html << _csrf_field()
    << "<button type=\"submit\">reindex all pages</button></form>"_html << back_to_search();
  return h;
}

}  // namespace wrenlet::web::views
