// qswap: the deferred file mover, on this host.
#include "mover/qswap.h"

int main() {
  win31::HostWin31 win;
  return qswap_main(win);
}
