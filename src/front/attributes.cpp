// What the writing operations share: the attribute values of the command
// line (-f, -u, -g) applied to an inode, the volume lock, and the refusal.
#include <cstring>

#include "disk/disk.h"
#include "ext2/ext2.h"
#include "front/front.h"

void apply_attributes(ext2_inode& inode) {
  // The file type stays; set-id and sticky bits go; the rights become the value.
  if (opt.mode_text[0] != '\0') inode.i_mode = uint16_t((inode.i_mode & S_IFMT_) | opt.access_rights_value);
  if (opt.uid_text[0] != '\0') {
    uint32_t uid = uint32_t(decimal_value(opt.uid_text));
    inode.i_uid = uint16_t(uid);
    inode.l_i_uid_high = uint16_t(uid >> 16);
  }
  if (opt.gid_text[0] != '\0') {
    uint32_t gid = uint32_t(decimal_value(opt.gid_text));
    inode.i_gid = uint16_t(gid);
    inode.l_i_gid_high = uint16_t(gid >> 16);
  }
}

void commit_writes() {
  if (flushdisk() != 0) end_program(-1);
}

int refuse(const char* message) {
  fprintf(opt.message_stream, "%s", message);
  return -1;
}

bool inline_directory_kept(const ext2_inode& directory) {
  if (!has_inline_data(directory)) return false;
  // The path up to its last '/': the directory that holds the entry.
  const char* path = opt.work_path;
  const char* slash = std::strrchr(path, '/');
  bool root = slash == nullptr || slash == path;
  char directory_path[PATH_SIZE];
  copy_text(directory_path, root ? 2 : size_t(slash - path) + 1, root ? "/" : path);
  fprintf(opt.message_stream,
          "Sorry, the directory '%s' keeps its entries inside its inode (inline data) - qls cannot change it yet; "
          "nothing was changed\n",
          ShownText(opt.message_stream, directory_path).c_str());
  return true;
}

VolumeLockGuard::VolumeLockGuard() {
  volume_lock(1);
  held_ = true;
}

void VolumeLockGuard::release() {
  if (!held_) return;
  held_ = false;
  volume_lock(0);
}

VolumeLockGuard::~VolumeLockGuard() {
  // An error exit unwinds through here: the lock goes back, and a refused
  // unlock cannot make that exit any worse.
  try {
    release();
  } catch (const ProgramEnd&) {
  }
}
