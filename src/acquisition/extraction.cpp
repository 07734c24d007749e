#include "acquisition/extraction.h"

#include <gumbo.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>

#include "acquisition/url.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace wrenlet::acquisition {

namespace {

struct GumboOutputDeleter {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};
using GumboTree = std::unique_ptr<GumboOutput, GumboOutputDeleter>;

bool is_element(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

bool is_text(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
         node->type == GUMBO_NODE_CDATA;
}

const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  if (is_element(node)) return &node->v.element.children;
  return nullptr;
}

bool is_noise(const GumboNode* node) {
  if (!is_element(node)) return false;
  switch (node->v.element.tag) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NAV: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_HEADER: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_ASIDE:
      return true;
    default:
      return false;
  }
}

// Visits the nodes under root in document order, with an explicit stack so that deeply nested
// markup cannot exhaust the call stack. visit returns false to skip a node's subtree.
template <typename Visit>
void walk(const GumboNode* root, Visit visit) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (!visit(node)) continue;
    if (const GumboVector* kids = children_of(node)) {
      for (unsigned i = kids->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
    }
  }
}

// Like walk, and calls leave(node) once a visited node's subtree is done.
template <typename Visit, typename Leave>
void walk(const GumboNode* root, Visit visit, Leave leave) {
  std::vector<std::pair<const GumboNode*, bool>> stack{{root, false}};  // (node, subtree done)
  while (!stack.empty()) {
    auto [node, done] = stack.back();
    stack.pop_back();
    if (done) {
      leave(node);
      continue;
    }
    if (!visit(node)) continue;
    stack.push_back({node, true});
    if (const GumboVector* kids = children_of(node)) {
      for (unsigned i = kids->length; i > 0; --i) stack.push_back({static_cast<const GumboNode*>(kids->data[i - 1]), false});
    }
  }
}

std::string_view attribute(const GumboNode* element, const char* name, bool& present) {
  const GumboAttribute* attr = gumbo_get_attribute(&element->v.element.attributes, name);
  present = attr != nullptr;
  return attr ? std::string_view(attr->value) : std::string_view();
}

std::string_view attribute(const GumboNode* element, const char* name) {
  bool present = false;
  return attribute(element, name, present);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The browser's reading of an href: surrounding ASCII white space and controls are not part of it.
std::string_view trim_href(std::string_view href) {
  auto junk = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!href.empty() && junk(href.front())) href.remove_prefix(1);
  while (!href.empty() && junk(href.back())) href.remove_suffix(1);
  return href;
}

// The address a link to keep points at, or "" when the anchor's link is not kept.
std::string kept_href(const GumboNode* node, const std::string& final_url, const std::string& final_netloc,
                      const std::unordered_set<std::string>& kept) {
  if (!is_element(node) || node->v.element.tag != GUMBO_TAG_A) return "";
  bool present = false;
  std::string_view raw = attribute(node, "href", present);
  if (!present) return "";
  std::string href = resolve_reference(final_url, trim_href(raw));
  if (std::size_t hash = href.find('#'); hash != std::string::npos) href.resize(hash);
  UrlParts parts = split_url(href);
  if (parts.netloc != final_netloc) return "";
  std::string lowered = ascii_lower(href);
  for (std::string_view ext : SKIP_EXT) {
    if (ends_with(lowered, ext)) return "";
  }
  if (!parts.query.empty() || href.find("action=") != std::string::npos) return "";
  std::string path = text::unicode_lower(parts.has_params ? parts.path + ";" + parts.params : parts.path);
  for (std::string_view ns : WIKI_NAMESPACES) {
    if (path.find(ns) != std::string::npos) return "";
  }
  if (href == final_url || kept.count(href)) return "";
  return href;
}

// A link's label is its anchor's text pieces, each stripped, joined with nothing between them, cut
// to MAX_LABEL_CHARS characters. They are gathered in one pass over the tree for all anchors at
// once, and an anchor stops gathering at 4 bytes a character: anchors nested inside each other
// (possible in SVG) would otherwise each walk the whole subtree below them.
std::vector<PageLink> collect_links(const GumboNode* root, const std::string& final_url) {
  constexpr std::size_t kLabelBytes = 4 * MAX_LABEL_CHARS;
  const std::string final_netloc = split_url(final_url).netloc;
  std::vector<PageLink> links;
  std::unordered_set<std::string> kept;
  struct OpenAnchor {
    const GumboNode* node;
    std::size_t link;  // index in links
  };
  std::vector<OpenAnchor> open;    // kept anchors around the current node, outermost first
  std::vector<std::size_t> filling;  // indices in links of open anchors whose label is not full
  walk(
      root,
      [&](const GumboNode* node) {
        if (is_text(node)) {
          std::string_view piece = text::strip_space(node->v.text.text);
          if (piece.empty()) return true;
          for (std::size_t i = 0; i < filling.size();) {
            std::string& label = links[filling[i]].label;
            label.append(piece.substr(0, kLabelBytes - label.size()));
            if (label.size() == kLabelBytes) {
              filling.erase(filling.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
              ++i;
            }
          }
          return true;
        }
        std::string href = kept_href(node, final_url, final_netloc, kept);
        if (href.empty()) return true;
        kept.insert(href);
        links.push_back({std::move(href), ""});
        open.push_back({node, links.size() - 1});
        filling.push_back(links.size() - 1);
        return true;
      },
      [&](const GumboNode* node) {
        if (open.empty() || open.back().node != node) return;
        const std::size_t index = open.back().link;
        open.pop_back();
        // Anchors inside this one have been left already, so it is the last one still filling.
        if (!filling.empty() && filling.back() == index) filling.pop_back();
        PageLink& link = links[index];
        link.label = std::string(text::first_chars(link.label.empty() ? link.href : link.label, MAX_LABEL_CHARS));
      });
  return links;
}

std::string collect_description(const GumboNode* root) {
  std::string desc;
  std::size_t desc_chars = 0;
  walk(root, [&](const GumboNode* node) {
    if (!is_element(node) || node->v.element.tag != GUMBO_TAG_META) return true;
    std::string name = text::unicode_lower(attribute(node, "name"));
    std::string property = text::unicode_lower(attribute(node, "property"));
    std::string_view content = text::strip_space(attribute(node, "content"));
    if (content.empty()) return true;
    // Characters, not bytes, decide which description is longer.
    std::size_t chars = static_cast<std::size_t>(
        std::count_if(content.begin(), content.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    if (name == "description") {
      if (chars > desc_chars) {
        desc = std::string(content);
        desc_chars = chars;
      }
    } else if (property == "og:description" && desc.empty()) {
      desc = std::string(content);
      desc_chars = chars;
    }
    return true;
  });
  return desc;
}

// The text of a node whose content is one text piece, or one element of that kind; else null.
const char* single_text(const GumboNode* node) {
  while (true) {
    const GumboVector* kids = children_of(node);
    if (!kids || kids->length != 1) return nullptr;
    const auto* child = static_cast<const GumboNode*>(kids->data[0]);
    if (is_text(child)) return child->v.text.text;
    if (!is_element(child)) return nullptr;
    node = child;
  }
}

// Why the parser stopped early, in words for the owner; empty when it did not.
std::string refusal_reason(GumboOutputStatus status) {
  switch (status) {
    case GUMBO_STATUS_OK:
      return "";
    case GUMBO_STATUS_TREE_TOO_DEEP:
      return "more than " + std::to_string(MAX_OPEN_ELEMENTS) + " elements open inside each other";
    case GUMBO_STATUS_TOO_MANY_ATTRIBUTES:
      return "an element with more than " + std::to_string(MAX_ATTRIBUTES) + " attributes";
    case GUMBO_STATUS_FORMATTING_TOO_COSTLY:
      return "formatting elements reopened or matched too many times";
  }
  return "the parser stopped early";
}

}  // namespace

FetchedPage extract_page(std::string_view html, const std::string& final_url) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // parse errors are of no use here and cost memory
  options.max_tree_depth = MAX_OPEN_ELEMENTS;
  options.max_attributes = MAX_ATTRIBUTES;
  options.max_formatting_work = static_cast<long>(html.size() / BYTES_PER_FORMATTING_WORK + MIN_FORMATTING_WORK);
  GumboTree tree(gumbo_parse_with_options(&options, html.data(), html.size()));
  if (std::string reason = refusal_reason(tree->status); !reason.empty()) {
    throw ExtractionError(std::string(NESTING_REFUSAL) + reason);
  }
  const GumboNode* root = tree->document;

  FetchedPage page;
  // Links and the description are read before the noise goes: links in navigation bars count.
  page.links = collect_links(root, final_url);
  page.meta_desc = collect_description(root);

  const GumboNode* title = nullptr;
  std::string body;
  walk(root, [&](const GumboNode* node) {
    if (is_noise(node)) return false;
    if (!title && is_element(node) && node->v.element.tag == GUMBO_TAG_TITLE) title = node;
    if (is_text(node)) {
      std::string_view piece = text::strip_space(node->v.text.text);
      if (!piece.empty()) {
        if (!body.empty()) body += ' ';
        body += piece;
      }
    }
    return true;
  });
  const char* title_text = title ? single_text(title) : nullptr;
  page.title = title_text ? std::string(text::strip_space(title_text)) : final_url;
  page.body = std::move(body);
  return page;
}

}  // namespace wrenlet::acquisition
