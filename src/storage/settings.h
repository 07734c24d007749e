// The settings store: text values under text keys in the settings table.
#pragma once

#include <string>
#include <string_view>

namespace wrenlet::storage {

// The mesh transport node used while transport_host and transport_port are not stored: a public
// node of the mesh. Start-up connects to it; the settings page offers it.
inline constexpr const char* DEFAULT_TRANSPORT_HOST = "reticulum.betweentheborders.com";
inline constexpr long DEFAULT_TRANSPORT_PORT = 4242;

// The stored value of key, or def when there is no row (a stored empty text is returned as is).
std::string get_setting(std::string_view key, std::string_view def = "");
// Stores value under key, replacing any earlier value, and commits.
void set_setting(std::string_view key, std::string_view value);
// The stored value of key when it is not empty; else stores value first (and commits). One
// statement decides, so callers racing to make the first value all get the same one.
std::string get_or_set_setting(std::string_view key, std::string_view value);
// The instance's name: the setting site_name, "wrenlet" when absent.
std::string get_site_name();

}  // namespace wrenlet::storage
