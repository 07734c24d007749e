#include "web/backup_reader.h"

#include <nlohmann/json.hpp>

#include <sstream>
#include <utility>

namespace wrenlet::web {

namespace {

// Every value counts this many bytes towards its entry's size besides its text, so that an entry
// of many tiny values is bounded as well as one of long strings.
constexpr std::size_t kValueCost = 16;

// Receives the parser's events and builds one entry at a time. Nothing deeper than the limits is
// ever built: the parser keeps only a bit per open level, and the first level too many stops it.
class EntrySax : public nlohmann::json_sax<nlohmann::json> {
 public:
  EntrySax(const BackupLimits& limits, const std::function<void(BackupEntry&)>& each) : limits_(limits), each_(each) {}

  bool null() override { return scalar(Kind::kNull, nullptr); }
  bool boolean(bool) override { return scalar(Kind::kOther, nullptr); }
  bool number_integer(number_integer_t) override { return scalar(Kind::kOther, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::kOther, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::kOther, nullptr); }
  bool string(string_t& val) override { return scalar(Kind::kString, &val); }
  bool binary(binary_t&) override { return scalar(Kind::kOther, nullptr); }

  bool start_object(std::size_t) override { return open(/*is_object=*/true); }
  bool start_array(std::size_t) override { return open(/*is_object=*/false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& val) override {
    if (depth_ == 2) key_ = val;
    return charge(val.size());
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (error_.empty()) error_ = "Invalid JSON at byte " + std::to_string(position) + ".";
    return false;
  }

  const std::string& error() const { return error_; }
  // Entries handed over: an entry the text breaks off inside is begun but never handed over.
  std::size_t entries() const { return handed_; }

 private:
  enum class Kind { kNull, kString, kOther };

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  void refuse(std::string why) {
    if (entry_.refusal.empty()) entry_.refusal = std::move(why);
  }

  // Counts bytes towards the current entry; past the bound the entry is refused and emptied, and
  // the rest of it is read past without being kept.
  bool charge(std::size_t bytes) {
    if (depth_ < 2) return true;
    entry_bytes_ += bytes + kValueCost;
    if (entry_bytes_ > limits_.max_entry_bytes && !oversized_) {
      oversized_ = true;
      std::string url = std::move(entry_.url);
      std::size_t place = entry_.place;
      entry_ = BackupEntry{};
      entry_.place = place;
      entry_.url = url.size() <= 2048 ? std::move(url) : std::string();
      const std::size_t bound = limits_.max_entry_bytes;
      entry_.refusal = bound % (1 << 20) == 0 ? "larger than " + std::to_string(bound >> 20) + " MiB"
                                              : "larger than " + std::to_string(bound) + " bytes";
    }
    return true;
  }

  bool begin_entry() {
    if (place_ >= limits_.max_entries) {
      return fail("More than " + std::to_string(limits_.max_entries) + " entries.");
    }
    entry_ = BackupEntry{};
    entry_.place = ++place_;
    entry_bytes_ = 0;
    oversized_ = false;
    key_.clear();
    return true;
  }

  void end_entry() {
    ++handed_;
    each_(entry_);
    entry_ = BackupEntry{};
  }

  bool open(bool is_object) {
    if (depth_ >= limits_.max_depth) {
      return fail("Nested more than " + std::to_string(limits_.max_depth) + " levels deep.");
    }
    if (depth_ == 0 && is_object) return fail("Expected a JSON array.");
    if (depth_ == 1) {
      if (!begin_entry()) return false;
      if (!is_object) refuse("not an object");
    } else if (depth_ == 2 && !oversized_) {
      if (key_ != "tags" || is_object) {
        if (is_string_member(key_)) refuse("\"" + key_ + "\" must be text");
        if (key_ == "tags") refuse("\"tags\" must be a list of text");
      }
    } else if (depth_ == 3 && in_tags()) {
      refuse("\"tags\" must be a list of text");
    }
    ++depth_;
    return charge(0);
  }

  bool close() {
    --depth_;
    if (depth_ == 1) end_entry();
    if (depth_ == 2) key_.clear();
    return true;
  }

  bool scalar(Kind kind, string_t* value) {
    if (depth_ == 0) return fail("Expected a JSON array.");
    if (depth_ == 1) {
      if (!begin_entry()) return false;
      refuse("not an object");
      end_entry();
      return true;
    }
    if (!charge(value ? value->size() : 0) || oversized_ || !entry_.refusal.empty()) return true;
    if (depth_ == 3) {
      if (!in_tags()) return true;
      if (kind == Kind::kString) {
        entry_.tags.push_back(std::move(*value));
      } else if (kind != Kind::kNull) {
        refuse("\"tags\" must be a list of text");
      }
      return true;
    }
    if (depth_ != 2) return true;
    if (key_ == "tags") {
      // A single comma-separated string, as tag fields are typed, is read as a list too.
      if (kind == Kind::kString) {
        std::stringstream names(*value);
        for (std::string name; std::getline(names, name, ',');) entry_.tags.push_back(name);
      } else if (kind != Kind::kNull) {
        refuse("\"tags\" must be a list of text");
      }
      return true;
    }
    if (!is_string_member(key_) || kind == Kind::kNull) return true;  // a member of its own, or absent
    if (kind != Kind::kString) {
      refuse("\"" + key_ + "\" must be text");
    } else if (key_ == "text") {
      entry_.text = std::move(*value);
    } else {
      *string_member(key_) = std::move(*value);
    }
    return true;
  }

  bool in_tags() const { return key_ == "tags"; }

  static bool is_string_member(const std::string& key) {
    return key == "url" || key == "title" || key == "note" || key == "summary" || key == "last_modified" ||
           key == "text";
  }

  // Where a text member of the entry other than "text" goes.
  std::string* string_member(const std::string& key) {
    if (key == "url") return &entry_.url;
    if (key == "title") return &entry_.title;
    if (key == "note") return &entry_.note;
    if (key == "summary") return &entry_.summary;
    return &entry_.last_modified;
  }

  const BackupLimits& limits_;
  const std::function<void(BackupEntry&)>& each_;
  std::size_t depth_ = 0;
  std::size_t place_ = 0;
  std::size_t handed_ = 0;
  std::size_t entry_bytes_ = 0;
  bool oversized_ = false;
  std::string key_;  // the member of the current entry being read
  BackupEntry entry_;
  std::string error_;
};

template <class... Input>
BackupReadResult run(const BackupLimits& limits, const std::function<void(BackupEntry&)>& each, Input&&... input) {
  EntrySax sax(limits, each);
  bool ok = nlohmann::json::sax_parse(std::forward<Input>(input)..., &sax);
  BackupReadResult result;
  result.entries = sax.entries();
  result.ok = ok && sax.error().empty();
  if (!result.ok) result.error = sax.error().empty() ? "Invalid JSON." : sax.error();
  return result;
}

}  // namespace

BackupReadResult read_backup(std::istream& in, const BackupLimits& limits,
                             const std::function<void(BackupEntry&)>& each) {
  return run(limits, each, in);
}

BackupReadResult read_backup(std::string_view text, const BackupLimits& limits,
                             const std::function<void(BackupEntry&)>& each) {
  return run(limits, each, text.begin(), text.end());
}

}  // namespace wrenlet::web
