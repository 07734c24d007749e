/*
 * Parses configuration text into a tree of sections, each holding its key and value pairs in file
 * order and its nested sections. Reading a file loads it whole and hands the text to the parser,
 * which throws on the first malformed line, so callers get a complete tree or none. Lookups then
 * search one section only, without falling back to its parent.
 */
#include "rns/config.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rns {

namespace {

// A value may be quoted; the quotes are not part of it. Unquoted values end at an inline comment.
std::string clean_value(std::string v) {
  v = trim_value(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  // A "#" ends the value only after a blank: "a #b" gives "a", while "a#b" stays whole.
  auto hash = v.find(" #");
  if (hash != std::string::npos) v = trim_value(v.substr(0, hash));
  return v;
}

}  // namespace

std::string trim_value(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string ascii_lower(std::string s) {
  // tolower is undefined for most negative values, which a plain char can hold for non-ASCII
  // bytes, hence the unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::optional<std::string> ConfigSection::get(const std::string& key) const {
  // Searched from the end, so a repeated key yields its last value.
  for (auto it = values.rbegin(); it != values.rend(); ++it)
    if (it->first == key) return it->second;
  return std::nullopt;
}

const ConfigSection* ConfigSection::section(const std::string& name) const {
  for (const auto& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

bool ConfigSection::get_bool(const std::string& key, bool def) const {
  auto v = get(key);
  if (!v) return def;
  std::string l = ascii_lower(*v);
  if (l == "yes" || l == "true" || l == "on" || l == "1") return true;
  if (l == "no" || l == "false" || l == "off" || l == "0") return false;
  return def;
}

ConfigSection parse_config(const std::string& text) {
  ConfigSection root;
  std::vector<ConfigSection*> stack{&root};  // stack[d] is the open section at depth d
  std::istringstream in(text);
  std::string raw;
  int line_no = 0;
  while (std::getline(in, raw)) {
    ++line_no;
    std::string line = trim_value(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      std::size_t depth = 0;
      while (depth < line.size() && line[depth] == '[') ++depth;
      std::size_t close = line.find(']', depth);
      // A header may go only one level deeper than the open section: "[[x]]" has depth 2 and needs
      // two stack entries, the root and an open "[y]".
      if (close == std::string::npos || line.size() < close + depth ||
          line.compare(close, depth, std::string(depth, ']')) != 0 || depth > stack.size())
        throw std::invalid_argument("Malformed section header on line " + std::to_string(line_no));
      std::string name = trim_value(line.substr(depth, close - depth));
      if (name.empty()) throw std::invalid_argument("Empty section name on line " + std::to_string(line_no));
      // Closes the sections at this depth or deeper. This must come before the push_back below,
      // which may move the parent's earlier children in memory: by then the stack holds no pointer
      // to them.
      stack.resize(depth);
      ConfigSection* parent = stack.back();
      parent->sections.push_back(ConfigSection{});
      parent->sections.back().name = name;
      stack.push_back(&parent->sections.back());
      continue;
    }
    // Split at the first "=", so the value may contain more of them.
    auto eq = line.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("Invalid line " + std::to_string(line_no));
    std::string key = trim_value(line.substr(0, eq));
    if (key.empty()) throw std::invalid_argument("Missing key on line " + std::to_string(line_no));
    stack.back()->values.emplace_back(key, clean_value(line.substr(eq + 1)));
  }
  return root;
}

ConfigSection read_config_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Could not read configuration file " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return parse_config(ss.str());
}

}  // namespace rns
