// The two services that let qls run in a DOS box under Windows 9x: the
// physical volume lock around direct writes, and the long-name create.
#include "disk/disk.h"
#include "platform/pc.h"

namespace {

// Lock level 1 asks for permission to write; the value the program prepares.
constexpr uint16_t kLockPermissions = 1;

bool enhanced_windows_running() { return pc::machine().dos->windows; }

}  // namespace

uint16_t volume_lock(uint8_t action) {
  pc::Dos& dos = *pc::machine().dos;
  if (disk.disk_number < 0x80 || opt.dos_major < 7 || !enhanced_windows_running()) return 0;
  uint8_t drive = uint8_t(disk.disk_number);
  if (action == 1) {
    if (!dos.lock_physical_volume(drive, 1, kLockPermissions)) {
      fprintf(opt.message_stream, "Volume locking failed - QPUT does not work in a Windows 9x DOS-box\n");
      end_program(-1);
    }
    return 0;
  }
  if (!dos.unlock_physical_volume(drive)) {
    fprintf(opt.message_stream, "Volume unlocking failed - QPUT does not work in a Windows 9x DOS-box\n");
    end_program(-1);
  }
  return 0;
}

int long_name_create(const char* name) {
  bool long_names = opt.dos_major > 6 && enhanced_windows_running();
  pc::Handle handle = pc::machine().dos->extended_open_create(name, long_names);
  if (handle == pc::kNoHandle) {
    fprintf(opt.message_stream, "Error creating long filename\n");
    return -1;
  }
  return handle;
}
