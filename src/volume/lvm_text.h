// The text format of LVM2 metadata: sections, assignments of numbers,
// strings and arrays, comments. Parsed with every size bounded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace volume {

struct ConfigValue {
  enum Kind : uint8_t { Number, String, Array };
  Kind kind = Number;
  int64_t number = 0;
  std::string text;                // a string's contents
  std::vector<ConfigValue> items;  // an array's numbers and strings
};

struct ConfigNode {
  std::string name;
  bool section = false;
  ConfigValue value;                 // an assignment's
  std::vector<ConfigNode> children;  // a section's, in text order

  // The first child of that name, or null.
  const ConfigNode* find(std::string_view child) const;
  const ConfigNode* section_named(std::string_view child) const;
  // The child's number or string; false when it is missing or of another kind.
  bool number(std::string_view child, int64_t& out) const;
  bool string(std::string_view child, std::string& out) const;
  // True when the child is an array of strings holding word.
  bool has_word(std::string_view child, std::string_view word) const;
};

// Limits that no metadata written by LVM comes near.
constexpr size_t kMaxConfigText = 8u << 20;
constexpr size_t kMaxConfigNodes = 200000;
constexpr int kMaxConfigDepth = 24;

// Parses text (up to a NUL, which ends it) into root's children; false with
// the reason and line in error when it is not well formed or breaks a limit.
bool parse_config(std::string_view text, ConfigNode& root, std::string& error);

}  // namespace volume
