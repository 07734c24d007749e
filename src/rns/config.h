// Reader for the stack's configuration file: nested sections in the configobj style. "[name]"
// opens a top-level section, "[[name]]" a subsection of the current section (deeper levels
// likewise), "key = value" sets a value in the innermost open section; blank lines and lines
// whose first non-blank character is "#" are skipped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rns {

struct ConfigSection {
  std::string name;                                               // empty for the file itself
  std::vector<std::pair<std::string, std::string>> values;        // in file order
  std::vector<ConfigSection> sections;                            // subsections in file order

  // The value of key (the last one set), or nothing.
  std::optional<std::string> get(const std::string& key) const;
  // The subsection named name, or nullptr.
  const ConfigSection* section(const std::string& name) const;
  // A yes/no value ("yes", "true", "on", "1" and their opposites, any case); def when absent
  // or not a boolean.
  bool get_bool(const std::string& key, bool def) const;
};

// Parses configuration text. Throws std::invalid_argument naming the line on a malformed
// section header or a line that is neither a section, a value, a comment nor blank.
ConfigSection parse_config(const std::string& text);
// Reads and parses a file; throws std::runtime_error when it cannot be read.
ConfigSection read_config_file(const std::filesystem::path& path);

// s without leading and trailing blanks (spaces, tabs, CR, LF), as values are read.
std::string trim_value(const std::string& s);
// s with ASCII letters lower-cased, for keywords compared without regard to case.
std::string ascii_lower(std::string s);

}  // namespace rns
