// The settings store: text values under text keys in the settings table, and the one list of the
// settings the program keeps, each with the value every reader takes while it is not stored.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wrenlet::storage {

// The mesh transport node used while transport_host and transport_port are not stored: a public
// node of the mesh. Start-up connects to it; the settings page offers it.
inline constexpr const char* DEFAULT_TRANSPORT_HOST = "reticulum.betweentheborders.com";
inline constexpr long DEFAULT_TRANSPORT_PORT = 4242;

// What a setting holds, and so how a value given for it is checked before it is stored.
enum class SettingType {
  kFlag,      // "1" on, "0" off
  kSharing,   // "0" off, "friends" friends only, "1" everyone (see SharingMode)
  kName,      // one line of text; blank means the setting's absent value
  kHost,      // a host name or address for the mesh configuration: no blanks or control characters
  kPort,      // a TCP port, 1 to 65535, stored in decimal
  kTemplate,  // the owner's page frame (HTML); its size bound is the frame's own (web/templates.h)
  kToken,     // written by the program itself, never by a form
};

// A setting: its key in the settings table, its type, and its value while the key has no row. The
// settings page shows that value for an absent key, and every other reader assumes the same one.
struct Setting {
  std::string_view key;
  SettingType type;
  std::string_view absent;
};

// Every setting the program keeps. Readers name one of these rather than a key and a default of
// their own, so no two readers can disagree about a setting that was never saved.
inline constexpr Setting kSiteName{"site_name", SettingType::kName, "wrenlet"};
// Once a flag, so "1" means everyone and "0" off; "friends" was added for friends only.
inline constexpr Setting kSharingEnabled{"sharing_enabled", SettingType::kSharing, "0"};
// Off until the owner ticks the box: nothing is downloaded for it before that.
inline constexpr Setting kSemanticSearch{"semantic_search", SettingType::kFlag, "0"};
inline constexpr Setting kUseReranker{"use_reranker", SettingType::kFlag, "0"};
// Off until the owner ticks the box: the background link check asks no site anything before that.
inline constexpr Setting kLinkCheck{"link_check", SettingType::kFlag, "0"};
// Empty: the built-in page frame.
inline constexpr Setting kCustomTemplate{"custom_template", SettingType::kTemplate, ""};
inline constexpr Setting kTransportHost{"transport_host", SettingType::kHost, DEFAULT_TRANSPORT_HOST};
inline constexpr Setting kTransportPort{"transport_port", SettingType::kPort, "4242"};
// Written by start-up from the mesh identity: the destination's hash, and the identity's own hash,
// which this instance proves when it asks a peer for its list.
inline constexpr Setting kDestHash{"dest_hash", SettingType::kToken, ""};
inline constexpr Setting kIdentityHash{"identity_hash", SettingType::kToken, ""};
// Empty: none made yet.
inline constexpr Setting kBookmarkToken{"bookmark_token", SettingType::kToken, ""};

// Every setting above, in the order the settings page shows them.
inline constexpr Setting kAllSettings[] = {kSiteName,       kSharingEnabled, kTransportHost, kTransportPort,
                                           kSemanticSearch, kUseReranker,    kLinkCheck,      kCustomTemplate,
                                           kDestHash,       kIdentityHash,   kBookmarkToken};

// A value given for a setting (by a form), checked: what to store, or why it cannot be stored.
struct CheckedValue {
  std::string value;  // what to store when error is empty
  std::string error;  // the sentence the owner is shown, or empty
  bool ok() const { return error.empty(); }
};
// given checked against setting's type: a flag is "1" for "1" and "0" for anything else; a sharing
// choice is "1" or "friends" as given and "0" for anything else; a name is
// trimmed and falls back to the absent value when blank; a host and a port are trimmed and
// refused when malformed; a template is taken as given; a token cannot be given by a form.
CheckedValue check_setting(const Setting& setting, std::string_view given);

// The sentences check_setting gives for a malformed host or port.
inline constexpr std::string_view kBadHostMessage = "Host must not contain spaces or control characters.";
inline constexpr std::string_view kBadPortMessage = "Port must be a number from 1 to 65535.";

// The stored value of key, or def when there is no row (a stored empty text is returned as is).
// Keyed access is for the store's own upgrades and for tests that write a file as another version
// of the program would; the program reads and writes through the Setting list above.
std::string get_setting(std::string_view key, std::string_view def = "");
// The stored value of the setting, or its value while absent.
std::string get_setting(const Setting& setting);
// Stores value under key, replacing any earlier value, and commits.
void set_setting(std::string_view key, std::string_view value);
void set_setting(const Setting& setting, std::string_view value);
// Stores every pair in one transaction: a reader sees all of them or none.
void set_settings(const std::vector<std::pair<Setting, std::string>>& values);
// The stored value of key when it is not empty; else stores value first (and commits). One
// statement decides, so callers racing to make the first value all get the same one.
std::string get_or_set_setting(std::string_view key, std::string_view value);
std::string get_or_set_setting(const Setting& setting, std::string_view value);

// The instance's name: the setting site_name, "wrenlet" when absent.
std::string get_site_name();
// Semantic search switched on by the owner.
bool semantic_search_enabled();
// Cross-encoder reranking switched on (it acts only while semantic search is on too).
bool reranker_enabled();
// The background link check switched on by the owner.
bool link_check_enabled();
// Who may have the site list: nobody, the identities on the friends list (over the mesh only),
// or everyone.
enum class SharingMode { kOff, kFriends, kEveryone };
// The stored value of kSharingEnabled for each mode.
inline constexpr std::string_view SHARING_OFF = "0";
inline constexpr std::string_view SHARING_FRIENDS = "friends";
inline constexpr std::string_view SHARING_EVERYONE = "1";
// The sharing mode a stored value means; a value no version wrote counts as off.
SharingMode sharing_mode_of(std::string_view stored);
// The sharing mode as stored.
SharingMode sharing_mode();
// The owner's page template, or empty for the built-in frame.
std::string custom_template();
// The mesh transport node's host.
std::string transport_host();

// text, with ASCII white space around it, read as a TCP port (1 to 65535, decimal digits only);
// nothing for anything else.
std::optional<long> port_number(std::string_view text);

// The transport_port setting as a port number.
struct TransportPort {
  long port;
  // The stored text when it is not a port number (stored before the settings page checked ports):
  // port is then the default, and start-up says what it ignored.
  std::optional<std::string> rejected;
};
TransportPort transport_port();

}  // namespace wrenlet::storage
