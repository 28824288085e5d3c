// Directories and paths: path resolution with symbolic links, the directory
// listing, directory search and modification, and the name matching.
#pragma once

#include <cstdint>

#include "qls.h"

// ---------------------------------------------------------------- names

// 0 when name matches pattern, 1 when it does not. '?' is any one
// character; '*' skips to the next '.' of the name (or matches the whole
// rest when the pattern has no further '.'). Case-sensitive.
int match_name(const char* pattern, const char* name);

// ---------------------------------------------------------------- search

enum SearchMode : uint8_t { SEARCH_NEW = 0, SEARCH_NEXT = 1, SEARCH_RELEASE = 3 };

// SEARCH_NEW starts a search of the directory and returns its first entry
// matching pattern (an exact name in an indexed directory is looked up
// through the index, and is then the only match); SEARCH_NEXT (directory and pattern unused, pass null) the next
// match of the search in progress; SEARCH_RELEASE ends the search. The
// match's name goes into entry_name (PATH_SIZE bytes). Result: its inode number,
// 0 when no further entry matches.
uint32_t search_dir(const ext2_inode* directory, const char* pattern, char* entry_name, uint8_t mode);
// Damaged entries (an inode number beyond the file system's) that the
// search since its SEARCH_NEW has passed over: they are never returned,
// but a directory that holds one is not empty.
uint32_t search_damaged_entries();

enum DirMode : uint16_t { DIR_REMOVE = 0, DIR_ADD = 1, DIR_FIND = 2 };

// DIR_FIND: the inode number of the first entry matching pattern, 0 when
//   none; the directory is not written. entry (may be null) receives the
//   entry found, when one is: its inode, rec_len, name_len, file_type and
//   own name.
// DIR_REMOVE: the same, and the entry is taken out of the directory on disk
//   (absorbed by the entry before it in its block, or, when it begins a
//   block, marked free with inode 0). entry receives the removed entry's
//   inode, rec_len, name_len and file_type, and pattern as its name.
// For both, out_mode (may be null) receives the found inode's i_mode.
// DIR_ADD: inserts entry (its name, inode and file_type) into the first
//   free slot or entry slack that holds it, and writes that block. In a
//   directory with a hashed index only the leaf block the index names for
//   the name is tried. Returns 1 when it inserted, 0 when no place had room
//   (the directory is then unchanged: it never grows here, the caller must
//   grow it or refuse) or the index is damaged (after a message).
// Exact names (without '*' or '?') are found through a directory's hashed
// index; a damaged index is searched around for DIR_FIND (with a warning)
// and refused for DIR_REMOVE and DIR_ADD. One directory block is held at a
// time, and a change writes only the block it changed.
uint32_t modify_dir(const ext2_inode* directory, const char* pattern, entry_record* entry, uint16_t mode,
                    uint16_t* out_mode);

// ---------------------------------------------------------------- listing

// Set by eatpath: 1 when the path named an entry rather than a directory's
// contents, so list_dir shows only the entries matching the last component
// of the work path.
extern uint16_t list_filter;

// Prints the entries of a directory on the listing stream, one long line
// each, in on-disk order. Ends the program on every failure.
void list_dir(const ext2_inode* directory, const char* work_path);

// The ten-character type and permission text of *mode; a static text that
// each call overwrites.
const char* build_mode(const uint16_t* mode);

// ---------------------------------------------------------------- paths

// Links followed in one resolution before it gives up: a cycle would
// otherwise restart the walk for ever.
constexpr int MAX_SYMLINKS = 40;

// Turns path (PATH_SIZE bytes, rewritten to its resolved form) into an
// inode number, 0 when it cannot be resolved. Which inode depends on the
// operation mode: for listing, delete and rename a path that names an entry
// gives the directory holding it (and sets list_filter). Leaves the search
// of the last component in progress for SEARCH_NEXT. A path that following
// a link would make longer than PATH_SIZE - 1 characters ends the program
// after a message: it is never cut.
uint32_t eatpath(char* path, char* entry_name, uint8_t search_mode);

// The last non-empty component of path into out (PATH_SIZE bytes); empty
// when the path has none.
void last_component(const char* path, char* out);

// Whether a symbolic link keeps its target in i_block (it owns no data
// block) rather than in its first data block.
bool is_fast_symlink(const ext2_inode& link);

// The target text of a symbolic link, from i_block or from its data block,
// cut to size - 1 characters. False after a message when a target block
// cannot be read or the link is damaged (a target as long as a block).
bool symlink_target(const ext2_inode& link, char* target, size_t size);

// Back to the state at program start.
void reset_dir_state();
