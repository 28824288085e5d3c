// qls with the NBD client: disks in virtual-machine images (through a
// qemu-nbd started for the run) and disks at NBD addresses, besides
// everything qls reaches itself.
#include "front/front.h"
#include "platform/nbd_medium.h"

int main(int argc, char** argv) {
  pc::set_nbd_opener(pc::open_nbd_medium);
  return qls_entry(argc, argv);
}
