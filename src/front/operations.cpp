// Path resolution and the dispatch to the one operation of the run.
#include "front/front.h"

int resolve_and_dispatch() { return 0; }

void reset_front_state() {}
