// Opening an image file or block device of the host for one run, shared by
// the media that read it themselves and those that have a server read it.
#pragma once

#include <string>

namespace pc {

// Opens path for the run and locks it for the run's length: in a write run
// for writing when it can be (a block device exclusively, so never under a
// mounted file system), otherwise read-only. Readers share the lock, a
// write run holds it alone; another run's lock is waited for. False with
// error set when the file cannot be opened or locked.
bool open_for_run(const std::string& path, bool write_run, int& fd, bool& writable, std::string& error);

}  // namespace pc
