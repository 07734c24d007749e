/*
 * Holds the pages' inline scripts as constants, wraps one in its element and computes the hashes
 * that a Content-Security-Policy needs to allow them. Element and hash both read the same source
 * text, which keeps them in step: the browser hashes exactly what stands between the tags, down to
 * the line breaks at either end of a literal.
 */
#include "web/scripts.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace wrenlet::web::scripts {

// Needs the elements "select-all" and "bulk-delete" on the page. The boxes are looked up anew at
// each change rather than once at load.
const InlineScript kBulkDelete{R"js(
(function () {
  var all = document.getElementById('select-all');
  var boxes = function () { return document.querySelectorAll('input[name="ids"]'); };
  all.addEventListener('change', function () {
    boxes().forEach(function (b) { b.checked = all.checked; });
  });
  document.getElementById('bulk-delete').addEventListener('click', function (event) {
    var n = document.querySelectorAll('input[name="ids"]:checked').length;
    if (n === 0) { event.preventDefault(); return; }
    if (!window.confirm('Delete ' + n + ' selected page' + (n === 1 ? '' : 's') + '?')) event.preventDefault();
  });
})();
)js"};

// The timer fires once; reloading goes on only while the newly loaded page carries the script
// again.
const InlineScript kReload{"setTimeout(function(){location.reload()},2000)"};

// Acts on changes only, so the page itself must be rendered with the right starting state.
const InlineScript kSemanticToggle{R"js(
(function () {
  var box = document.querySelector('input[name="semantic_search"]');
  box.addEventListener('change', function () {
    var d = !box.checked;
    document.getElementById('reranker').disabled = d;
    document.getElementById('ai-extras').classList.toggle('dimmed', d);
  });
})();
)js"};

// The default action is cancelled before the focus moves; otherwise the "/" would be typed over
// the text just selected.
const InlineScript kFocusSearch{R"js(
document.addEventListener('keydown', function (event) {
  if (event.key !== '/' || event.ctrlKey || event.altKey || event.metaKey || event.isComposing) return;
  var t = event.target;
  if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
  event.preventDefault();
  var box = document.querySelector('input[name="q"]');
  if (box) { box.focus(); box.select(); } else { window.location.href = '/'; }
});
)js"};

Html InlineScript::element() const {
  // The sources are this file's own literals.
  return "<script>"_html + Html::trusted(std::string(source_)) + "</script>"_html;
}

std::string csp_hash(std::string_view source) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(source.data()), source.size(), digest);
  // Base64 turns 32 bytes into 4 * 11 = 44 characters, plus one for the terminating zero, which
  // the returned length leaves out.
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

// The scripts are listed by hand: a new one must be added here too, or a policy built from this
// list will block it.
const std::string& script_hashes() {
  static const std::string hashes =
      csp_hash(kBulkDelete.source()) + " " + csp_hash(kReload.source()) + " " + csp_hash(kSemanticToggle.source()) +
      " " + csp_hash(kFocusSearch.source());
  return hashes;
}

}  // namespace wrenlet::web::scripts
