// Html: markup that is safe to send. Text put into it is escaped unless it is itself Html, and
// markup enters only from a string literal (`"<li>"_html`) or through Html::trusted, whose name
// marks every place that vouches for markup made at run time. Views build pages with it, so a
// value a handler gathered cannot reach the page unescaped by someone forgetting to escape it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace wrenlet::web {

// & < > " and ' as character references: safe in element content and in quoted attribute values.
std::string esc(std::string_view s);

class Html {
 public:
  Html() = default;

  // text with & < > " and ' escaped.
  static Html text(std::string_view s) { return Html(esc(s)); }
  // markup taken as it is. Only for markup this program made (a view's output kept as text, the
  // owner's own template); never for anything read from a page, a peer or a request.
  static Html trusted(std::string markup) { return Html(std::move(markup)); }

  // Appends markup as it is.
  Html& operator<<(const Html& markup) {
    s_ += markup.s_;
    return *this;
  }
  // Appends text, escaped.
  Html& operator<<(std::string_view text) {
    s_ += esc(text);
    return *this;
  }
  Html& operator<<(const std::string& text) { return *this << std::string_view(text); }
  Html& operator<<(const char* text) { return *this << std::string_view(text); }
  // Appends a whole number in decimal (a character or a truth value is not a number here).
  template <typename N, typename = std::enable_if_t<std::is_integral_v<N> && !std::is_same_v<N, bool> &&
                                                    !std::is_same_v<N, char>>>
  Html& operator<<(N n) {
    s_ += std::to_string(n);
    return *this;
  }

  Html& operator+=(const Html& markup) { return *this << markup; }

  bool empty() const { return s_.empty(); }
  const std::string& str() const& { return s_; }
  std::string str() && { return std::move(s_); }

  friend Html operator+(Html a, const Html& b) { return std::move(a << b); }
  friend bool operator==(const Html& a, const Html& b) { return a.s_ == b.s_; }

 private:
  explicit Html(std::string s) : s_(std::move(s)) {}
  std::string s_;
};

// Markup from a literal in the program's own source.
inline Html operator""_html(const char* s, std::size_t n) { return Html::trusted(std::string(s, n)); }

// items joined by sep.
template <typename Range>
Html join(const Range& items, const Html& sep) {
  Html out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out << sep;
    out << item;
    first = false;
  }
  return out;
}

}  // namespace wrenlet::web
