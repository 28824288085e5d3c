// The command front end: start-up, options, help texts, drive selection and
// mounting, and the operations.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ext2/xattr.h"

#include "qls.h"

// One run of qls on the machine set with pc::set_machine: the exit status.
// Never throws; an end of the program from inside becomes its status, and
// a halt of the machine (a fault disk's stop or power cut) HALTED_STATUS,
// with the reason in the machine's halted.
int qls_main(int argc, char** argv);
// What a shell shows for a program killed by SIGKILL.
constexpr int HALTED_STATUS = 137;

// The program: builds the machine from the host and runs qls_main on it.
int qls_entry(int argc, char** argv);

// Options and positional arguments (argv[first] on). 0, or -1 after the
// message of an option that is not allowed or a text too long for its
// buffer. Help and version end the run.
int read_options(int argc, char** argv, int first);
// The argument counter after the scan (for the trace line).
extern long last_argument_counter;

// A text of the command line or the environment into a buffer of opt:
// added to what the buffer holds (add) or in its place. A text that does
// not fit is refused, never cut, since a cut one names something else:
// false after a message that says what it is ("Linux path").
bool take_whole_text(char* dest, size_t size, const char* text, const char* what, bool add = false);

// The fixed texts, on the listing stream.
int show_help();
int show_version();
void show_partition_banner();
// The "Running qls under ..." line.
void print_running_line(FILE* out);

// The write warning before delete, create and rename; false unless the user
// answered y or Y.
bool confirm_write_warning();

// Turns the drive name into disk and partition, then examines the
// disk and mounts the file system (or lists the partitions of all disks).
void select_drive_and_mount();

// Path resolution and the dispatch to the one operation of the run; argc
// only for the trace line.
int resolve_and_dispatch(int argc);

// Prints the message of a failed host output (printf-like) on the message
// stream, or on standard error when the message stream is the output that
// failed.
void report_output_failure(FILE* failed, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The end of a run's host output: flushes standard output and closes the
// output file of -x. False, after its message, when either could not be
// written completely.
bool finish_run_output();
void reset_output_state();

// The two operations that only read the file system; each returns the
// run's exit status.
int list_operation();
int read_operation();
// -r: the trees the source path names, to the host; -tar: as an archive.
int tree_read_operation();
int archive_operation();

// Reads a decimal number the way the standard conversion does: leading
// blanks and a sign allowed, stops at the first other character, 0 when
// there is no digit. The value wraps like a 32-bit integer.
long decimal_value(const char* text);

void reset_front_state();

// Applies the -f, -u and -g values of the command line to an inode: the
// type bits stay, the rights become the -f value; owner and group are read
// as decimal 32-bit numbers split into their low and high 16 bits.
void apply_attributes(ext2_inode& inode);

// An ordering point of a writing operation: everything written so far is
// on the disk before anything that follows is written. A run that cannot
// be sure of that ends (-1) without another write.
void commit_writes();

// Prints the message of a refused or failed operation; returns its -1.
int refuse(const char* message);

// A directory kept inside its inode (inline_data) is never changed: its
// entries would have to move out to a block first. True, after a message
// naming the directory by the path the run works on, for such a directory;
// asked before the first write.
bool inline_directory_kept(const ext2_inode& directory);

// Takes the volume lock for a writing operation and gives it back when the
// operation ends, also when it ends with an error.
class VolumeLockGuard {
 public:
  VolumeLockGuard();
  ~VolumeLockGuard();
  VolumeLockGuard(const VolumeLockGuard&) = delete;
  VolumeLockGuard& operator=(const VolumeLockGuard&) = delete;
  // The unlock of a successful end: a refused unlock ends the program.
  void release();

 private:
  bool held_ = false;
};

// The destination checks of the create operations: the parent directory's
// inode into opt.inode_number, the new entry's name into the destination
// path; refusals end the run.
void resolve_destination();

// The writing operations; each returns the run's exit status.
int create_operation();     // copy in, directory, symbolic link
int tree_write_operation();  // -copy -r: a host tree, each entry its own operation
int archive_write_operation();  // -tar: an archive unpacked, each member its own operation
// The directory an archive is unpacked into (the destination path, which
// must name one) into opt.inode_number; a refusal ends the run.
void resolve_archive_destination();
int delete_operation();
// Deletes the entry name (a pattern: the first match) of a directory as one
// sequence of ordered writes, as delete_operation does. 0, or -1 after a message.
int delete_entry(uint32_t parent_n, const char* name);
int rename_operation();
int attribute_operation();

// What a host entry copied in keeps: its rights, owner and times.
struct EntryLook {
  uint32_t mode = 0;  // type bits and rights
  uint32_t uid = 0, gid = 0;
  int64_t atime = 0, mtime = 0;  // seconds
  uint32_t atime_ns = 0, mtime_ns = 0;
  uint32_t dev_major = 0, dev_minor = 0;  // of a device
};

// Bytes offset .. offset + length of a file.
struct DataRange {
  uint64_t offset = 0, length = 0;
};

// Blocks first .. first + count - 1 of a file.
struct BlockRun {
  uint64_t first = 0, count = 0;
};

// One new entry of a create. The command line's create fills it from opt;
// a tree copied in asks for one per host entry.
struct NewEntry {
  uint32_t parent_ino = 0;
  const char* name = nullptr;
  uint16_t kind = CREATE_FILE;
  const char* shown = "";  // the source as messages name it
  const char* link_target = nullptr;  // CREATE_SYMLINK
  // CREATE_FILE: the data, read up to its end (0), -1 on an error; and its
  // size when known in advance, else -1. Without read_data the file shown
  // is opened through DOS.
  std::function<int64_t(uint8_t*, uint32_t)> read_data;
  int64_t data_size = -1;
  // CREATE_FILE with holes: the byte ranges that hold data, in order and
  // apart; read_data gives their bytes one range after another, data_size
  // is the whole size and everything else stays a hole.
  bool holes = false;
  std::vector<DataRange> data_ranges;
  // Extended attributes for the new inode, as getxattr gives them (ACLs in
  // their xattr form).
  std::vector<ExtendedAttribute> attributes;
  // Without a look the entry gets rights 0777, owner 0 and the time of the
  // run; -f, -u and -g apply on top of either.
  const EntryLook* look = nullptr;
};

// Makes one new entry as its own sequence of ordered writes (the caller
// brackets it with begin_operation and commit_operation). 0 with the new
// inode in *ino, or -1 after a message; a disk that cannot be written ends
// the run.
int create_entry(const NewEntry& entry, uint32_t* ino);
// A new name for an inode that is no directory: its link count goes up
// before the entry that names it is written. 0, or -1 after a message.
int hard_link_entry(uint32_t parent_ino, const char* name, uint32_t target_ino);
