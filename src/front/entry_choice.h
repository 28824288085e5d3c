// The entry a delete or a rename works on, chosen from the matches that
// path resolution left in its search.
#pragma once

enum class EntryChoice {
  Chosen,         // opt.entry_name names an entry other than "." and ".."
  DotEntryNamed,  // the path names "." or ".." itself
  NoMatchLeft,    // a wildcard matched nothing but "." and ".."
};

// "." and ".." hold the directory tree together, so a delete or rename never
// takes them: a wildcard that matched one of them moves on to its next
// match (which then stands in opt.entry_name), a path naming one is refused.
EntryChoice choose_entry();

bool is_dot_entry(const char* name);

// The message for a choice other than Chosen, with `verb` ("delete",
// "rename") naming the operation; always -1.
int refuse_unchosen_entry(EntryChoice choice, const char* verb);
