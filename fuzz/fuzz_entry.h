// The one entry of the fuzz target, shared with the unit test that replays
// the seed corpus and every crash case kept in fuzz/regressions/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace qls_fuzz {

// Inputs beyond this size are cut: the disk is built in memory for every
// input, and a larger one finds nothing a smaller one would not.
constexpr size_t kMaxInput = 1 << 20;

// The bytes are a file system (a partition's contents). They become drive
// 0x80 of a fresh machine, behind a partition table whose only entry is a
// Linux partition holding them, and also the floppy in drive 0x00. Bytes
// whose second sector opens with a GUID partition table header ("EFI PART")
// are a whole disk instead, and become drive 0x80 (and the floppy) as they
// are. qls runs a fixed sequence on them: the partition listing, listings
// (one with every debugging trace), path resolutions with wildcards, a read
// of every file the wildcards reach, then the writing operations (a copy
// in, a symbolic link, attributes, a rename, deletes; the disk is memory,
// so they change only this input's copy), each followed by a read or
// listing of what it did, and the same for a directory with a hashed
// index, /idx.
//
// File data that the reads send to standard output goes to read_output,
// which fills up like a full disk after 16 MiB of one input; listings and
// messages go to the C stdout (and to the C stderr in the runs that read to
// standard output), shown as on the console. Returns the exit status of
// every run, in order.
std::vector<int> run_input(const uint8_t* data, size_t size, FILE* read_output);

// The command lines of the sequence, for messages.
std::vector<std::vector<const char*>> command_lines();

}  // namespace qls_fuzz
