// The settings page ("customize") drawn from what its handler gathered.
#pragma once

#include <string>

#include "web/html.h"

namespace wrenlet::web {

// Everything the settings page shows, as stored (or as the absent values say).
struct SettingsPage {
  std::string site_name;
  bool sharing = false;
  std::string transport_host;
  std::string transport_port;  // the stored text, shown as it is even when it is not a port
  bool semantic = false;
  bool reranker = false;
  std::string template_text;  // the owner's template, or the built-in one
  std::string bookmarklet_href;
  Html csrf_field;  // the forms' hidden token field, made by the dispatcher
  Html message;     // what the last save said, shown under the forms
};

Html settings_view(const SettingsPage& page);

}  // namespace wrenlet::web
