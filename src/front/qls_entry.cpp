// The qls program: builds the emulated PC from the host and runs one
// operation on it.
#include "front/front.h"

int main(int argc, char** argv) { return qls_entry(argc, argv); }
