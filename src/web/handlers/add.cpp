// Adding pages: the add form and its subscribe variant, the manual-entry fallback for sites
// that refuse automated access, and the token-guarded bookmark endpoint behind the bookmarklet.
#include <openssl/rand.h>

#include <iostream>

#include "acquisition/fetcher.h"
#include "acquisition/index_pipeline.h"
#include "acquisition/url.h"
#include "semantic/deferred_embedding.h"
#include "storage/db.h"
#include "storage/pages.h"
#include "storage/settings.h"
#include "storage/tags.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "web/dispatch.h"
#include "web/handlers.h"
#include "web/links.h"
#include "web/views/add.h"

namespace wrenlet::web {

namespace {

bool is_web_address(std::string_view url) { return url.substr(0, 7) == "http://" || url.substr(0, 8) == "https://"; }

std::string field(const FormFields& fields, std::string_view name) {
  return text::unicode_trim(first_value(fields, name));
}

// The first n characters (code points) of text, which is made valid UTF-8 first.
std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(text::first_chars(to_valid_utf8(text), n));
}

// The add form telling of a refusal, with what was typed in its fields again.
ResponseData refused(const views::AddFields& typed, std::string_view msg) {
  return _respond(views::add_page(false, Notice::error(msg), typed), "add");
}

// The add form telling of a failure that is neither an unusable address nor a site's refusal.
ResponseData fetch_failed(const views::AddFields& typed, const std::exception& e) {
  return refused(typed, "Error: could not fetch or index that URL. " + first_chars(e.what(), 100));
}

// The add form reporting a page saved; its fields are empty again for the next one.
ResponseData added(Html msg) { return _respond(views::add_page(false, Notice::ok(std::move(msg))), "add"); }

bool is_hex_hash(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::string _get_bookmark_token() {
  std::string token = storage::get_setting(storage::kBookmarkToken);
  if (!token.empty()) return token;
  // Requests run side by side: the first token stored is the one every caller gets.
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("secure random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return storage::get_or_set_setting(storage::kBookmarkToken, token);
}

ResponseData handle_add_form(const std::string& action_type, const Notice& notice) {
  const bool subscribe = action_type == "subscribe";
  return _respond(views::add_page(subscribe, notice), subscribe ? "subscribe" : "add");
}

ResponseData handle_add_submit(const FormFields& body) {
  // As typed, shown again after any refusal.
  const views::AddFields typed{first_value(body, "url"), first_value(body, "note"), first_value(body, "tags")};
  std::string url = field(body, "url");
  const std::string note = field(body, "note");
  const std::string tags = field(body, "tags");
  const std::string input_type = first_value(body, "input_type", "url");
  std::string reticulum_dest;
  for (char c : field(body, "reticulum_dest"))
    if (c != '<' && c != '>') reticulum_dest.push_back(c);

  if (input_type == "url") {
    if (url.empty()) return refused(typed, "URL is required.");
    try {
      url = acquisition::clean_url(url);
    } catch (const acquisition::UrlError& e) {
      return refused(typed, "Error: " + std::string(e.what()));
    }
    if (!is_web_address(url)) return refused(typed, "URL must start with http:// or https://");
  } else {
    // A mesh destination typed as an address; no form offers this, and the pipeline refuses it.
    if (reticulum_dest.empty()) return refused(typed, "Reticulum destination hash is required.");
    if (!is_hex_hash(reticulum_dest)) return refused(typed, "Invalid reticulum destination hash. Must be 32 hex characters.");
    url = "reticulum:" + reticulum_dest;
  }

  try {
    acquisition::index_url(url, note, reticulum_dest);
    if (!tags.empty()) {
      auto db = storage::get_db();
      if (auto page_id = storage::find_page_id(*db, url)) {
        storage::_set_page_tags(*page_id, tags, *db);
        db->commit();
      }
    }
    return added(Html::text("Indexed: " + url));
  } catch (const acquisition::UrlError& e) {
    return refused(typed, "Error: " + std::string(e.what()));
  } catch (const acquisition::FetchError& e) {
    if (e.kind() == acquisition::FetchFailure::kBlocked) return _respond(views::manual_entry_page({{url, note, tags}, "", ""}), "add by hand");
    return fetch_failed(typed, e);
  } catch (const std::exception& e) {
    return fetch_failed(typed, e);
  }
}

ResponseData handle_add_manual_submit(const FormFields& body) {
  std::string url = field(body, "url");
  const std::string note = field(body, "note");
  const std::string tags = field(body, "tags");
  const std::string title = field(body, "manual_title");
  const std::string description = field(body, "manual_description");
  const views::AddFields typed{first_value(body, "url"), first_value(body, "note"), first_value(body, "tags")};

  // Without a usable address there is nothing to save by hand: back to the add form.
  if (url.empty()) return refused(typed, "URL is required.");
  try {
    url = acquisition::clean_url(url);
  } catch (const acquisition::UrlError& e) {
    return refused(typed, "Error: " + std::string(e.what()));
  }
  if (title.empty() || description.empty()) {
    const views::ManualFields manual{typed, first_value(body, "manual_title"), first_value(body, "manual_description")};
    return _respond(views::manual_entry_page(manual, Notice::error("Title and description are required for manual entry.")),
                    "add by hand");
  }

  auto db = storage::get_db();
  // A page saved from the mesh keeps its destination.
  const auto page_id = storage::save_page(*db, {url, title, description, note, acquisition::local_timestamp(),
                                                first_chars(description, 200), std::nullopt});
  if (!tags.empty()) storage::_set_page_tags(page_id, tags, *db);
  db->commit();

  if (storage::semantic_search_enabled()) {
    try {
      // While the model is still being fetched the page waits for the background worker.
      semantic::store_embeddings_if_ready(page_id, title, description, *db);
      db->commit();
    } catch (const std::exception& e) {
      std::cout << ("Error generating embeddings: " + std::string(e.what()) + "\n") << std::flush;
    }
  }
  return added("Added manually: "_html + link_or_text(url, Html::text(title)));
}

ResponseData handle_bookmark(const FormFields& query) {
  Headers cors;
  cors.set("Access-Control-Allow-Origin", "*");
  const std::string token = first_value(query, "token");
  const std::string expected = _get_bookmark_token();
  if (token.empty() || !constant_time_equals(token, expected)) {
    return _text_response("error: invalid or missing token", 403, cors);
  }
  std::string url;
  try {
    url = acquisition::clean_url(text::unicode_trim(first_value(query, "url")));
  } catch (const acquisition::UrlError& e) {
    return _text_response("error: " + std::string(e.what()), 200, cors);
  }
  if (url.empty() || !is_web_address(url)) return _text_response("error: invalid url", 200, cors);
  try {
    return _text_response("ok: " + acquisition::index_url(url), 200, cors);
  } catch (const std::exception& e) {
    return _text_response("error: " + std::string(e.what()), 200, cors);
  }
}

}  // namespace wrenlet::web
