// Every page handler the dispatcher routes to, one unit per page family (handlers/*.cpp).
// Each takes the query or body fields (and an id or name from the path), gathers what the page
// shows, and returns a ResponseData built with the builders of web/response.h around the markup
// its view (web/views/) draws.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "web/html.h"
#include "web/notice.h"
#include "web/request.h"
#include "web/response.h"

namespace wrenlet::web {

// Search page (handlers/search.cpp).
ResponseData handle_search(const FormFields& query);
// The search help page: what can be typed into the search box.
ResponseData handle_search_help();

// Adding pages (handlers/add.cpp). action_type is "subscribe" or "index"; notice comes first on
// the page (markup, since it may hold a link to the page just added).
ResponseData handle_add_form(const std::string& action_type, const Notice& notice = {});
ResponseData handle_add_submit(const FormFields& body);
ResponseData handle_add_manual_submit(const FormFields& body);
ResponseData handle_bookmark(const FormFields& query);
// The bookmark token (32 hex digits), created and stored on first use.
std::string _get_bookmark_token();

// Library management (handlers/library.cpp).
ResponseData handle_pages(const FormFields& query);
// The edit form of the page; message is shown above it when not empty.
ResponseData handle_edit_form(long long id, const Notice& message = {});
// Fetches the page again at once and shows its edit form with what happened.
ResponseData handle_fetch_again(long long id);
// The page's saved copy.
ResponseData handle_saved_copy(long long id);
ResponseData handle_edit_submit(long long id, const FormFields& body);
ResponseData handle_delete_confirm(long long id);
ResponseData handle_delete(long long id);
ResponseData handle_bulk_action(const FormFields& body);

// Tag pages (handlers/tags.cpp).
ResponseData handle_tags();
ResponseData handle_tag_browse(const std::string& tag, const FormFields& query);

// Import and export (handlers/transfer.cpp).
// The JSON export; query field text=1 adds each page's saved text.
ResponseData handle_export(const FormFields& query);
// A copy of the whole database taken while the program runs.
ResponseData handle_export_database();
// Every page as a browser bookmark file (wrenlet-bookmarks.html).
ResponseData handle_export_bookmarks();
// The import and export page; notice comes first on it.
ResponseData handle_import_form(const Notice& notice = {});
// uploads: the form's fields too large for memory (an export file), left on disk by the gateway.
ResponseData handle_import_submit(const FormFields& body, const std::vector<Upload>& uploads = {});
// Asks the running import to stop; back to the import page.
ResponseData handle_import_cancel();

// Settings page (handlers/settings.cpp). message (text) reports a done action first on the page
// when not empty.
ResponseData handle_style_form(const std::string& message = "");
ResponseData handle_style_submit(const FormFields& body);

// About and reindex pages (handlers/about.cpp).
ResponseData handle_about();
ResponseData handle_reindex_form();
ResponseData handle_reindex_submit(const FormFields& body);

// The OpenSearch description (handlers/opensearch.cpp); host is the address a browser reaches this
// program at, as the gateway gives it (RequestData::gateway_host), empty on a mesh request.
ResponseData handle_opensearch(const std::string& host);

// Site list for peers (handlers/sites.cpp). from_friend: the mesh server found the requester on
// the friends list, which the list is shared with while sharing is friends only; the owner's HTTP
// route never passes it.
ResponseData handle_api_sites(const FormFields& query, bool from_friend = false);

// Subscriptions (handlers/subscriptions.cpp). notice comes first on the page.
ResponseData handle_subscriptions(const Notice& notice = {});
ResponseData handle_subscription_browse(long long id);
ResponseData handle_subscription_add(const FormFields& body);
ResponseData handle_subscription_pick(const FormFields& body);
ResponseData handle_subscription_sync(long long id);
ResponseData handle_subscription_autosync(long long id);
ResponseData handle_subscription_delete(long long id);
ResponseData handle_subscription_syncall();
// The friends lists on the subscriptions page; each takes the form field identity_hash.
ResponseData handle_friend_add(const FormFields& body);
ResponseData handle_friend_approve(const FormFields& body);
ResponseData handle_friend_ignore(const FormFields& body);
ResponseData handle_friend_remove(const FormFields& body);

}  // namespace wrenlet::web
