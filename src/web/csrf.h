// The CSRF tokens the dispatcher hands out and accepts: a random value followed by its
// HMAC-SHA256 under a secret of this instance, kept in the data directory. Browsers do not keep
// cookies apart by port, so a page on another localhost port can plant a `_csrf` cookie and post
// a form carrying the same value; a token the server did not make is refused all the same.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace wrenlet::web {

constexpr std::size_t kCsrfSecretSize = 32;

// The secret kept in file. When the file is missing, or holds anything but kCsrfSecretSize bytes
// (tokens live only in browser-session cookies, so a replaced secret costs nothing but a fresh
// token), a new random secret is written: mode 0600, to a temporary file that is synced and then
// renamed over file. Throws when the file cannot be read or written.
std::string load_csrf_secret(const std::filesystem::path& file);

// The instance's secret, ~/.wrenlet/csrf_secret, loaded or created at first use and kept for the
// life of the process. Start-up asks for it, so the file exists from the first start on.
// Safe to call from any thread.
const std::string& csrf_secret();

// A fresh token under secret: 16 secure random bytes, then the first 16 bytes of their
// HMAC-SHA256, all as 64 lower-case hex digits.
std::string make_csrf_token(std::string_view secret);

// Whether token is one that make_csrf_token made under secret. The MAC is compared in constant time.
bool is_csrf_token_of(std::string_view token, std::string_view secret);

}  // namespace wrenlet::web
