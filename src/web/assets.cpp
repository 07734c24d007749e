/*
 * Holds the stylesheet and the icon as compile-time text and answers requests for them.
 * hashed_path derives an address from the text itself; stylesheet_path and icon_path compute it
 * once and keep it, and static_file matches requests against it. The address asked for decides
 * both the asset and its cache rule, and file builds the reply. An edit to either text thus moves
 * its hashed address without further work, while the fixed addresses stay and serve the new text.
 * The stylesheet's colours are custom properties that a dark-scheme media query overrides.
 */
#include "web/assets.h"

#include <openssl/sha.h>

namespace wrenlet::web::assets {

namespace {

// Every colour pair the pages show is at least 4.5:1 in both themes (WCAG AA for body text), and
// links are underlined so that colour is never their only mark.
constexpr std::string_view kStylesheet = R"css(
:root {
  color-scheme: light dark;
  --bg: #ffffff;
  --text: #1f2328;
  --muted: #57606a;
  --link: #0a55b8;
  --visited: #6e3fb8;
  --border: #8c959f;
  --surface: #f3f5f8;
  --mark-bg: #fff0a0;
  --mark-text: #1f2328;
  --ok-bg: #e8f6ed;
  --ok-text: #0f5a2a;
  --ok-border: #1a7f37;
  --err-bg: #fdeceb;
  --err-text: #8a1c1c;
  --err-border: #c62828;
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #15171c;
    --text: #e7e9ec;
    --muted: #a3acb9;
    --link: #8cb4ff;
    --visited: #c9a8ff;
    --border: #6e7681;
    --surface: #22262d;
    --mark-bg: #5a4a00;
    --mark-text: #fff6cc;
    --ok-bg: #0f2a19;
    --ok-text: #a6f0bd;
    --ok-border: #3fb950;
    --err-bg: #361416;
    --err-text: #ffc2bd;
    --err-border: #f0625a;
  }
}
*, *::before, *::after { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; text-size-adjust: 100%; background: var(--bg); }
body {
  max-width: 48rem;
  margin: 0 auto;
  padding: 0 1rem 2rem;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", "Liberation Sans", Arial, sans-serif;
  font-size: 1rem;
  line-height: 1.5;
  color: var(--text);
  background: var(--bg);
  overflow-wrap: anywhere;
}
h1, h2, h3 { line-height: 1.25; margin: 1.5rem 0 .75rem; }
h1 { font-size: 1.75rem; }
h2 { font-size: 1.375rem; }
h3 { font-size: 1.125rem; }
p, ul, ol, pre, table, details, form { margin: 0 0 1rem; }
ul, ol { padding-left: 1.25rem; }
li { margin: .25rem 0; }
hr { border: 0; border-top: 1px solid var(--border); margin: 1.5rem 0; }
img, svg, video { max-width: 100%; height: auto; }

a { color: var(--link); text-decoration: underline; text-underline-offset: .15em; }
a:visited { color: var(--visited); }
a:hover { text-decoration-thickness: 2px; }
:focus-visible { outline: 2px solid var(--link); outline-offset: 2px; }
li a { display: inline-block; min-height: 1.5rem; }

header { border-bottom: 1px solid var(--border); margin-bottom: 1rem; padding: .5rem 0; }
header nav ul { list-style: none; margin: 0; padding: 0; display: flex; flex-wrap: wrap; align-items: center; gap: 0 .75rem; }
header nav li { margin: 0; }
header nav a, header nav a:visited { display: inline-block; min-height: 1.5rem; padding: .25rem .125rem; color: var(--link); }
header nav .site a { font-weight: 700; }

small, .meta { color: var(--muted); }
small { font-size: .875rem; }
mark { background: var(--mark-bg); color: var(--mark-text); padding: 0 .1em; border-radius: .15em; }

pre, code, kbd { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace; font-size: .9375rem; }
pre {
  background: var(--surface);
  padding: .75rem;
  border-radius: .25rem;
  overflow-x: auto;
  white-space: pre-wrap;
  overflow-wrap: anywhere;
}
code { background: var(--surface); padding: 0 .2em; border-radius: .2em; }
pre code { background: none; padding: 0; }

table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; vertical-align: top; padding: .375rem .5rem; border-bottom: 1px solid var(--border); }
.table-scroll { overflow-x: auto; max-width: 100%; }

input, textarea, select, button { font: inherit; color: inherit; }
input:not([type=checkbox], [type=radio], [type=submit], [type=button], [type=reset], [type=hidden], [type=image]),
textarea, select {
  width: 100%;
  max-width: 100%;
  min-height: 2.5rem;
  padding: .375rem .5rem;
  border: 1px solid var(--border);
  border-radius: .25rem;
  background: var(--bg);
  color: var(--text);
}
textarea { min-height: 6rem; resize: vertical; }
textarea[name=template] { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace; }
::placeholder { color: var(--muted); opacity: 1; }
input[type=checkbox], input[type=radio] {
  width: 1.25rem;
  height: 1.25rem;
  margin: .125rem .375rem .125rem 0;
  vertical-align: middle;
  accent-color: var(--link);
}
button, input[type=submit], input[type=button], input[type=reset] {
  min-height: 2.5rem;
  min-width: 2.5rem;
  margin: .25rem 0;
  padding: .375rem .875rem;
  border: 1px solid var(--border);
  border-radius: .25rem;
  background: var(--surface);
  color: var(--text);
  cursor: pointer;
}
button:hover, input[type=submit]:hover { border-color: var(--text); }
button:disabled { cursor: not-allowed; }
progress { width: 100%; height: 1rem; accent-color: var(--link); }
summary { cursor: pointer; min-height: 1.5rem; padding: .25rem 0; font-weight: 600; }

.result { margin: 1.25rem 0; }
.result > a:first-child { font-size: 1.125rem; font-weight: 600; }
.note { margin-top: .25rem; padding-left: .75rem; border-left: 3px solid var(--border); }
.tags { display: flex; flex-wrap: wrap; gap: .25rem .5rem; margin-top: .25rem; }
.tag { display: inline-block; min-height: 1.5rem; padding: .125rem .375rem; border-radius: .25rem; background: var(--surface); }
.badge { display: inline-block; padding: 0 .375rem; border: 1px solid var(--err-border); border-radius: .25rem;
  color: var(--err-text); background: var(--err-bg); font-size: .875rem; font-weight: 600; }
.saved-copy { max-width: 42rem; }
details.trusted, details.remote { border: 1px solid var(--border); border-radius: .375rem; padding: .25rem .75rem; }
.pagination { display: flex; flex-wrap: wrap; align-items: center; gap: .25rem .5rem; }
.pagination a { display: inline-block; min-height: 1.5rem; padding: .25rem .5rem; }

[role=status], .success {
  color: var(--ok-text);
  background: var(--ok-bg);
  border-left: .375rem solid var(--ok-border);
  padding: .5rem .75rem;
  border-radius: .25rem;
}
[role=alert] {
  color: var(--err-text);
  background: var(--err-bg);
  border: 2px solid var(--err-border);
  border-left-width: .375rem;
  padding: .5rem .75rem;
  border-radius: .25rem;
  font-weight: 600;
}
[role=status] a, [role=alert] a, .success a { color: inherit; }
[role=status]:empty, [role=alert]:empty { padding: 0; border: 0; background: none; }

.card { border: 1px solid var(--border); border-radius: .375rem; padding: .5rem .75rem; margin: .5rem 0; }
.actions { display: flex; flex-wrap: wrap; align-items: center; gap: .375rem; }
form.inline { display: inline; margin: 0; }
.dimmed, .indexed { color: var(--muted); }
)css";

// The compiler joins these pieces into one string with nothing between them, so the space that
// opens the last piece is needed to part its first attribute from stroke-width.
constexpr std::string_view kIcon =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">)svg"
    R"svg(<rect width="32" height="32" rx="7" fill="#0a55b8"/>)svg"
    R"svg(<path d="M6 9l4.5 14L16 12l5.5 11L26 9" fill="none" stroke="#fff" stroke-width="3")svg"
    R"svg( stroke-linecap="round" stroke-linejoin="round"/></svg>)svg";

constexpr std::string_view kStylesheetType = "text/css; charset=utf-8";
// SVG is XML, which is read as UTF-8 when nothing else is declared, so the type needs no charset
// as the stylesheet's does.
constexpr std::string_view kIconType = "image/svg+xml";
// A hashed name always names the same text, so a browser may keep it; a fixed name is checked
// again on every use, since the next version serves other text under it.
constexpr std::string_view kForever = "public, max-age=31536000, immutable";
// Despite its name, no-cache lets a browser store the reply; it must ask the server before using
// it again.
constexpr std::string_view kRecheck = "no-cache";

// "/static/wrenlet-<first 12 hex digits of the SHA-256 of text>.<extension>"
std::string hashed_path(std::string_view text, std::string_view extension) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes the exact bytes, so even a changed space or comment in the text gives another address.
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string path = "/static/wrenlet-";
  // Six bytes give twelve digits, the high half of each byte first: 0x3f adds "3", then "f". The
  // kForever rule rests on different texts getting different names, so fewer digits would raise
  // the chance that a browser keeps an old text under the name of a new one.
  for (int i = 0; i < 6; ++i) {
    path.push_back(kHex[digest[i] >> 4]);
    path.push_back(kHex[digest[i] & 0xf]);
  }
  return path + "." + std::string(extension);
}

// Builds the 200 reply shared by the asset addresses. The caller must pair body with its own type,
// and cache with the kind of address: kForever under a fixed name would keep browsers on an old
// text after an update.
ResponseData file(std::string_view body, std::string_view type, std::string_view cache) {
  ResponseData r;
  r.status = 200;
  r.content_type = type;
  r.body = body;
  r.headers.set("Cache-Control", cache);
  return r;
}

}  // namespace

// Both views point at constants compiled into the program, so they stay valid for as long as it
// runs.
std::string_view stylesheet() { return kStylesheet; }
std::string_view icon() { return kIcon; }

// The static local is set on the first call, and C++ makes threads that arrive meanwhile wait for
// it. Later calls hash nothing and return a reference to the same string.
const std::string& stylesheet_path() {
  static const std::string path = hashed_path(kStylesheet, "css");
  return path;
}

const std::string& icon_path() {
  static const std::string path = hashed_path(kIcon, "svg");
  return path;
}

// Compares the whole path and is case-sensitive, so "/static/wrenlet.css?v=1" or a trailing slash
// matches nothing; a query has to be removed before the call.
std::optional<ResponseData> static_file(std::string_view path) {
  // Only the current text's hashed address gets the long lifetime. Answering an outdated hash with
  // today's text would let caches keep the wrong text under that name for a year, so such a path
  // falls through to the end.
  if (path == stylesheet_path()) return file(kStylesheet, kStylesheetType, kForever);
  if (path == icon_path()) return file(kIcon, kIconType, kForever);
  if (path == kFixedStylesheetPath) return file(kStylesheet, kStylesheetType, kRecheck);
  // Browsers ask for /favicon.ico on their own when a page names no icon. They get the SVG there
  // too, since the content type and not the ending of the path tells them the format.
  if (path == kFixedIconPath || path == "/favicon.ico") return file(kIcon, kIconType, kRecheck);
  // An empty result means that the path is no asset's address; it is not an error reply, and what
  // to answer is left to the caller.
  return std::nullopt;
}

}  // namespace wrenlet::web::assets
