// The names the disk's own /etc/passwd and /etc/group give to user and
// group numbers: an archive of a tree names owners as that system does.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

class OwnerNames {
 public:
  // Reads both files when the disk has them as regular files of sensible
  // size; a missing or unreadable one leaves its numbers without names.
  // Call before a read of another file begins: it reads file data.
  void load();
  // The name of a number, empty when the disk gives it none.
  const std::string& user(uint32_t uid) const;
  const std::string& group(uint32_t gid) const;

 private:
  std::unordered_map<uint32_t, std::string> users_, groups_;
};

// The names of one file in the passwd or group layout ("name:x:number:..."):
// the first name given to each number wins, as the C library's lookup has it.
void parse_id_names(const std::string& text, std::unordered_map<uint32_t, std::string>& names);
