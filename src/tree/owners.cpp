// Owner and group names from the disk's own account files.
#include "tree/owners.h"

#include <algorithm>
#include <vector>

#include "dir/lookup.h"
#include "ext2/ext2.h"

namespace {

// Larger account files are not believed to be account files.
constexpr uint64_t kLargestAccountFile = uint64_t{4} << 20;

// Answers 0 for a missing name, a failed lookup and lack of memory alike; ext2 numbers inodes from
// 1, so 0 never names a file.
uint32_t entry_of(const ext2_inode& directory, const char* name) {
  MemoryBlock block = take_memory(BUF_SIZE);
  FoundEntry found;
  auto same = [name](const DirEntryView& e) { return std::string(e.name) == name; };
  if (!block || find_in_directory(directory, name, same, block.get(), found, Purpose::Read) != Lookup::Found) return 0;
  return found.entry.inode;
}

// The bytes of /etc/<name>, empty when there is no such regular file.
std::string account_file(const char* name) {
  ext2_inode record{};
  // One record serves the root, /etc and the file in turn. Each fetch overwrites it, so the next
  // entry is looked up before fetching again.
  if (fetch_inode(EXT2_ROOT_INO, record) != 0) return "";
  uint32_t etc = entry_of(record, "etc");
  if (etc == 0 || fetch_inode(etc, record) != 0 || file_type(record) != S_IFDIR_) return "";
  uint32_t file = entry_of(record, name);
  if (file == 0 || fetch_inode(file, record) != 0 || file_type(record) != S_IFREG_) return "";
  if (file_size(record) > kLargestAccountFile) return "";
  std::string text(file_size(record), '\0');
  int64_t n = read_inode(&record, text.data(), uint32_t(text.size()), READ_KEEP);
  // Comes before the length check so that it also runs after a failed or short read.
  read_inode(nullptr, nullptr, 0, READ_RELEASE);
  if (n != int64_t(text.size())) return "";
  return text;
}

bool decimal(const std::string& text, uint32_t& value) {
  // Ten digits hold UINT32_MAX and keep v far from overflow; 4294967296 also has ten and is
  // refused by the later check.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > UINT32_MAX) return false;
  value = uint32_t(v);
  return true;
}

const std::string kNoName;

}  // namespace

void parse_id_names(const std::string& text, std::unordered_map<uint32_t, std::string>& names) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> fields;
    size_t from = 0;
    // Cuts at most three fields, enough for name and number: "root:x:0:0:..." gives root, x and 0.
    for (size_t colon; fields.size() < 3 && (colon = line.find(':', from)) != std::string::npos; from = colon + 1)
      fields.push_back(line.substr(from, colon - from));
    // Adds the remainder when the line has fewer than three colons, so even an empty line has a
    // fields[0] to test.
    if (fields.size() < 3) fields.push_back(line.substr(from));
    uint32_t number;
    // A name with a control character or a blank is no name tar could carry.
    bool plain = !fields[0].empty() && fields[0].find_first_of(" \t\r\x7f") == std::string::npos &&
                 std::all_of(fields[0].begin(), fields[0].end(), [](char c) { return uint8_t(c) >= 0x20; });
    // decimal comes last because it sets number only on success. emplace leaves an earlier entry
    // for the same number in place.
    if (fields.size() >= 3 && plain && decimal(fields[2], number)) names.emplace(number, fields[0]);
  }
}

void OwnerNames::load() {
  parse_id_names(account_file("passwd"), users_);
  parse_id_names(account_file("group"), groups_);
}

const std::string& OwnerNames::user(uint32_t uid) const {
  auto it = users_.find(uid);
  // A reference is returned, so the empty name must outlive the call; a temporary would not.
  return it == users_.end() ? kNoName : it->second;
}

const std::string& OwnerNames::group(uint32_t gid) const {
  auto it = groups_.find(gid);
  return it == groups_.end() ? kNoName : it->second;
}
