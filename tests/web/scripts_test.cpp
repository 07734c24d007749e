#include "web/scripts.h"

#include <gtest/gtest.h>

#include <string>

namespace wrenlet::web::scripts {
namespace {

// Known answers from an independent SHA-256 and base64 (Python's hashlib and base64).
TEST(Scripts, HashIsTheBase64OfSha256InCspForm) {
  EXPECT_EQ(csp_hash("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
  EXPECT_EQ(csp_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_hash(kReload.source()), "'sha256-HEiQ7Na11ph1dWubWn9KnXlYGXaDJAz+k9YEWY05EYY='");
}

// The browser hashes exactly the text between the tags, so the element adds nothing inside them,
// and every script's hash is in the list the policy carries.
TEST(Scripts, ElementsCarryTheHashedTextAndEveryHashIsListed) {
  for (const InlineScript* script : {&kBulkDelete, &kReload, &kSemanticToggle, &kFocusSearch}) {
    EXPECT_EQ(script->element().str(), "<script>" + std::string(script->source()) + "</script>");
    EXPECT_NE(script_hashes().find(csp_hash(script->source())), std::string::npos);
    EXPECT_EQ(script->source().find("</"), std::string_view::npos) << "would end the element early";
  }
}

}  // namespace
}  // namespace wrenlet::web::scripts
