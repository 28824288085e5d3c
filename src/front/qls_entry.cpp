// The qls program: builds the emulated PC from the host and runs one
// operation on it. A run whose disks only an NBD server can give (a
// virtual-machine image, an NBD address) is handed to qls-nbd, the same
// program linked with the NBD client.
#include "front/front.h"
#include "platform/pc.h"

int main(int argc, char** argv) {
  if (pc::host_drives_need_nbd()) return pc::run_sibling("qls-nbd", argv);
  return qls_entry(argc, argv);
}
