// The parser of LVM2's metadata text. It recurses only as deep as
// kMaxConfigDepth and counts every node and array item, so that a hostile
// text ends in an error, never in a crash, a hang or unbounded memory.
#include "volume/lvm_text.h"

#include <cctype>

namespace volume {

// Linear search in text order, so of two children with one name the first wins and the later one
// is never returned. The pointer leads into children and holds only while that vector is left
// unchanged.
const ConfigNode* ConfigNode::find(std::string_view child) const {
  for (const ConfigNode& c : children)
    if (c.name == child) return &c;
  return nullptr;
}

const ConfigNode* ConfigNode::section_named(std::string_view child) const {
  const ConfigNode* c = find(child);
  // An assignment of that name counts as missing here, so "a = 1" gives null for a.
  return c != nullptr && c->section ? c : nullptr;
}

// out is written only on success, so a caller can preset a default and ignore a false result.
bool ConfigNode::number(std::string_view child, int64_t& out) const {
  const ConfigNode* c = find(child);
  if (c == nullptr || c->section || c->value.kind != ConfigValue::Number) return false;
  out = c->value.number;
  return true;
}

bool ConfigNode::string(std::string_view child, std::string& out) const {
  const ConfigNode* c = find(child);
  if (c == nullptr || c->section || c->value.kind != ConfigValue::String) return false;
  out = c->value.text;
  return true;
}

bool ConfigNode::has_word(std::string_view child, std::string_view word) const {
  const ConfigNode* c = find(child);
  if (c == nullptr || c->section || c->value.kind != ConfigValue::Array) return false;
  // Numbers in the array are passed over, not treated as an error; the comparison is exact, case
  // included.
  for (const ConfigValue& v : c->value.items)
    if (v.kind == ConfigValue::String && v.text == word) return true;
  return false;
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {
    // The cut comes before the length check in parse, so bytes behind the NUL do not count towards
    // kMaxConfigText.
    size_t nul = text_.find('\0');
    if (nul != std::string_view::npos) text_ = text_.substr(0, nul);
  }

  bool parse(ConfigNode& root, std::string& error) {
    if (text_.size() > kMaxConfigText) return fail("metadata text too long", error);
    bool ok = body(root, 0, true);
    // line_ is where parsing stopped: for a string or section never closed, that is the end of the
    // text, not the opening.
    if (!ok) error = error_ + " in line " + std::to_string(line_);
    return ok;
  }

 private:
  bool fail(const char* why, std::string& error) {
    error = why;
    return false;
  }
  bool fail(const char* why) {
    // The first reason is kept, so the innermost fault is the one reported.
    if (error_.empty()) error_ = why;
    return false;
  }

  // A comment is skipped up to its newline but not past it, so the next round counts that line.
  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  static bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '+';
  }

  bool count_node() {
    // Entries and array items share this one counter: "a = [1, 2]" takes three.
    if (++nodes_ > kMaxConfigNodes) return fail("too many entries");
    return true;
  }

  // The entries of a section up to its '}', or of the whole text.
  bool body(ConfigNode& section, int depth, bool top) {
    // The whole text is depth 0, so 24 sections may be nested in one another and the 25th fails
    // before any of it is read.
    if (depth > kMaxConfigDepth) return fail("sections nested too deep");
    for (;;) {
      skip_space();
      if (pos_ >= text_.size()) return top ? true : fail("section not closed");
      if (text_[pos_] == '}') {
        if (top) return fail("unexpected '}'");
        ++pos_;
        return true;
      }
      size_t start = pos_;
      while (pos_ < text_.size() && name_char(text_[pos_])) ++pos_;
      // Every round must consume a name or end here; this keeps the loop from standing still on a
      // stray character.
      if (pos_ == start) return fail("name expected");
      if (!count_node()) return false;
      ConfigNode node;
      node.name = std::string(text_.substr(start, pos_ - start));
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == '{') {
        ++pos_;
        node.section = true;
        if (!body(node, depth + 1, false)) return false;
      } else if (pos_ < text_.size() && text_[pos_] == '=') {
        ++pos_;
        skip_space();
        if (!value(node.value, true)) return false;
      } else {
        return fail("'=' or '{' expected");
      }
      // Appended only once complete: after an error the section holds the entries before the
      // faulty one, without a partial node.
      section.children.push_back(std::move(node));
    }
  }

  bool value(ConfigValue& out, bool array_allowed) {
    if (pos_ >= text_.size()) return fail("value expected");
    char c = text_[pos_];
    if (c == '"') return string(out);
    if (c == '[') {
      if (!array_allowed) return fail("array inside an array");
      ++pos_;
      out.kind = ConfigValue::Array;
      for (;;) {
        skip_space();
        if (pos_ >= text_.size()) return fail("array not closed");
        if (text_[pos_] == ']') {
          ++pos_;
          return true;
        }
        // A comma is required before every item but the first. "[]" is a valid empty array, while
        // "[1,]" fails, because the ']' after the comma is no value.
        if (!out.items.empty()) {
          if (text_[pos_] != ',') return fail("',' expected");
          ++pos_;
          skip_space();
        }
        if (!count_node()) return false;
        ConfigValue item;
        if (!value(item, false)) return false;
        out.items.push_back(std::move(item));
      }
    }
    return number(out);
  }

  bool string(ConfigValue& out) {
    ++pos_;
    out.kind = ConfigValue::String;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c == '\\') {
        if (pos_ >= text_.size()) break;
        // The character after a backslash is taken literally, so \" gives a quote and \n gives the
        // letter n.
        c = text_[pos_++];
      }
      if (c == '\n') ++line_;
      out.text.push_back(c);
    }
    if (pos_ >= text_.size()) return fail("string not closed");
    ++pos_;
    return true;
  }

  // Integers, as LVM writes every number it reads back; a fraction is
  // kept as its integer part (none of the fields qls reads has one).
  bool number(ConfigValue& out) {
    out.kind = ConfigValue::Number;
    bool negative = pos_ < text_.size() && text_[pos_] == '-';
    if (negative) ++pos_;
    size_t start = pos_;
    uint64_t v = 0;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      uint64_t digit = uint64_t(text_[pos_] - '0');
      // Tested before multiplying, so v never exceeds INT64_MAX: with v at 922337203685477580 a
      // digit 7 still fits and an 8 is refused. The negation below therefore cannot overflow, and
      // INT64_MIN itself is refused.
      if (v > (uint64_t(INT64_MAX) - digit) / 10) return fail("number too large");
      v = v * 10 + digit;
      ++pos_;
    }
    if (pos_ == start) return fail("value expected");
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    out.number = negative ? -int64_t(v) : int64_t(v);
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t nodes_ = 0;
  std::string error_;
};

}  // namespace

bool parse_config(std::string_view text, ConfigNode& root, std::string& error) {
  // Clears whatever an earlier parse left in root, since body only appends.
  root = ConfigNode{};
  root.section = true;
  return Parser(text).parse(root, error);
}

}  // namespace volume
