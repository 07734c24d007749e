// The settings page ("customize") drawn from what its handler gathered.
#pragma once

#include <string>

#include "storage/settings.h"
#include "web/html.h"
#include "web/notice.h"

namespace wrenlet::web {

// Everything the settings page shows: as stored (or as the absent values say), or as typed where
// a save refused it.
struct SettingsPage {
  std::string site_name;
  storage::SharingMode sharing = storage::SharingMode::kOff;
  std::string transport_host;
  std::string transport_port;  // the stored text, shown as it is even when it is not a port
  bool semantic = false;
  bool reranker = false;
  bool link_check = false;
  std::string template_text;  // the owner's template, or the built-in one
  std::string bookmarklet_href;
  Html csrf_field;  // the forms' hidden token field, made by the dispatcher
  Notice refusal;   // what the last save refused, shown first
  Notice message;   // what the last save or reset did, shown next
  bool host_refused = false;  // the host and port fields show refused text, tied to refusal
  bool port_refused = false;
};

Html settings_view(const SettingsPage& page);

}  // namespace wrenlet::web
