// The command line: operation selectors, options and positional arguments.
#include <cstring>

#include "front/front.h"
#include "platform/pc.h"

long last_argument_counter;

namespace {

// What an option does once its leading characters have matched.
enum class Action { help, version, drive, quiet, output_file, debug, force_ext, no_ext, old_chs, partitions,
                    mode, uid, gid, del, copy, ren, mkdir, link, tree, archive };

struct OptionRule {
  const char* text;
  size_t compared;
  bool write_only;
  Action action;
  const char* refusal;  // message when the option comes outside the write family
};

// Tested in this order; the first rule whose leading characters match wins.
constexpr OptionRule kRules[] = {
    {"-h", 2, false, Action::help, nullptr},
    {"-?", 2, false, Action::help, nullptr},
    {"-v", 2, false, Action::version, nullptr},
    {"-s", 2, false, Action::drive, nullptr},
    {"-q", 2, false, Action::quiet, nullptr},
    {"-x", 2, false, Action::output_file, nullptr},
    {"-deb=", 4, false, Action::debug, nullptr},
    {"-ext=", 4, false, Action::force_ext, nullptr},
    {"-noext=", 4, false, Action::no_ext, nullptr},
    {"-old=", 4, false, Action::old_chs, nullptr},
    {"-part", 5, false, Action::partitions, nullptr},
    {"-f", 2, true, Action::mode, "\n'-f' not allowed here, please try 'qls -h'\n"},
    {"-u", 2, true, Action::uid, "\n'-u' not allowed here, please try 'qls -h'\n"},
    {"-g", 2, true, Action::gid, "\n'-g' not allowed here, please try 'qls -h'\n"},
    {"-del", 4, true, Action::del, "\n'-del'not allowed here, please try 'qls -h'\n"},
    {"-copy", 4, true, Action::copy, "\n'-copy' not allowed here, please try 'qls -h'\n"},
    {"-ren", 4, true, Action::ren, "\n'-ren' not allowed here, please try 'qls -h'\n"},
    {"-mkdir", 4, true, Action::mkdir, "\n'-mkdir' not allowed here, please try 'qls -h'\n"},
    {"-link", 4, true, Action::link, "\n'-link' not allowed here, please try 'qls -h'\n"},
    // Compared with their terminating 0: whole words only.
    {"-r", 3, false, Action::tree, nullptr},
    {"-tar", 5, false, Action::archive, nullptr},
};

const OptionRule* find_rule(const char* argument) {
  for (const OptionRule& rule : kRules)
    if (std::strncmp(argument, rule.text, rule.compared) == 0) return &rule;
  return nullptr;
}

// Each octal digit is the low three bits of its character; one to three of
// them give owner, owner+group or owner+group+other bits.
bool set_access_rights(const char* text) {
  size_t n = std::strlen(text);
  if (n == 0 || n > 3) {
    fprintf(opt.message_stream, "\nAccess rights must be between 1 and three octal digits\n");
    return false;
  }
  uint16_t value = 0;
  for (size_t i = 0; i < n; ++i) value = uint16_t(value * 8 + ((uint8_t(text[i]) - 48) & 7));
  for (size_t i = n; i < 3; ++i) value = uint16_t(value * 8);
  opt.access_rights_value = value;
  return true;
}

bool open_output_file() {
  FILE* file = fopen("zzz.zwz", "w+");
  if (file == nullptr) {
    fprintf(opt.message_stream, "Cannot create the output file zzz.zwz in the current directory\n");
    return false;
  }
  opt.message_stream = file;
  opt.listing_stream = file;
  return true;
}

// Returns 0 to go on, or the run's status to end with.
int apply_option(const OptionRule& rule, const char* argument) {
  const char* value = argument + rule.compared;
  switch (rule.action) {
    case Action::help: end_program(show_help());
    case Action::version: end_program(show_version());
    case Action::drive:
      if (!take_whole_text(opt.drive_name, sizeof opt.drive_name, value, "Drive name")) return -1;
      break;
    case Action::quiet: opt.quiet_flag = 1; break;
    case Action::output_file:
      opt.quiet_flag = 1;
      if (!open_output_file()) return -1;
      break;
    case Action::debug:
      opt.debug_mask = (argument[4] == '=' || argument[4] == ':') ? uint16_t(decimal_value(argument + 5)) : 7;
      break;
    case Action::force_ext: opt.force_extensions_flag = 1; break;
    case Action::no_ext: opt.no_extensions_flag = 1; break;
    case Action::old_chs: opt.old_conversion_flag = 1; break;
    case Action::partitions: opt.operation_mode = MODE_PARTITIONS; break;
    case Action::mode:
      if (!set_access_rights(value)) return -1;
      copy_text(opt.mode_text, sizeof opt.mode_text, value);
      break;
    case Action::uid:
      if (!take_whole_text(opt.uid_text, sizeof opt.uid_text, value, "Owner")) return -1;
      break;
    case Action::gid:
      if (!take_whole_text(opt.gid_text, sizeof opt.gid_text, value, "Group")) return -1;
      break;
    case Action::del: opt.write_sub_mode = WRITE_DELETE; break;
    case Action::copy: opt.write_sub_mode = WRITE_CREATE; break;
    case Action::ren: opt.write_sub_mode = WRITE_RENAME; break;
    case Action::mkdir:
      opt.write_sub_mode = WRITE_CREATE;
      opt.create_kind = CREATE_DIRECTORY;
      break;
    case Action::link:
      opt.write_sub_mode = WRITE_CREATE;
      opt.create_kind = CREATE_SYMLINK;
      break;
    case Action::tree: opt.tree_flag = 1; break;
    case Action::archive:
      opt.archive_flag = 1;
      // An archive unpacked takes its arguments as a copy in does: the
      // host file first, then the Linux directory.
      if (opt.operation_mode == MODE_WRITE) opt.write_sub_mode = WRITE_CREATE;
      break;
  }
  return 0;
}

bool in_create_sub_mode() { return opt.operation_mode == MODE_WRITE && opt.write_sub_mode == WRITE_CREATE; }

// An absolute path replaces what the buffer holds; a relative one is added
// to it (the base directory already stands there).
bool take_path(char* path, const char* argument) {
  return take_whole_text(path, PATH_SIZE, argument, "Linux path", argument[0] != '/');
}

// The first argument of a create: the host file, or the new link's target.
const char* create_source_kind() { return opt.create_kind == CREATE_SYMLINK ? "Symbolic link target" : "DOS path"; }

// The second argument of the other operations: a rename's new name, or where
// a read puts what it copies.
const char* destination_kind() { return opt.operation_mode == MODE_WRITE ? "New name" : "DOS path"; }

bool take_positional(const char* argument) {
  bool first = !opt.source_given_flag;
  if (in_create_sub_mode()) {
    if (first) {
      opt.source_given_flag = 1;
      copy_text(opt.destination_path, PATH_SIZE, opt.base_directory);
      return take_whole_text(opt.source_path, PATH_SIZE, argument, create_source_kind());
    }
    opt.destination_given_flag = 1;
    return take_path(opt.destination_path, argument);
  }
  if (first) {
    opt.source_given_flag = 1;
    return take_path(opt.source_path, argument);
  }
  opt.destination_given_flag = 1;
  if (!take_whole_text(opt.host_path, PATH_SIZE, argument, destination_kind())) return false;
  if (std::strcmp(argument, ".") == 0) {
    copy_text(opt.destination_path, PATH_SIZE, opt.source_path);
    opt.dot_destination_flag = 1;
  } else {
    copy_text(opt.destination_path, PATH_SIZE, argument);
  }
  return true;
}

}  // namespace

int read_options(int argc, char** argv, int first) {
  int i = first;
  for (; i < argc; ++i) {
    const char* argument = argv[i];
    const OptionRule* rule = find_rule(argument);
    if (rule == nullptr) {
      if (!take_positional(argument)) return -1;
      continue;
    }
    if (rule->write_only && opt.operation_mode != MODE_WRITE) {
      fprintf(opt.message_stream, "%s", rule->refusal);
      return -1;
    }
    if (apply_option(*rule, argument) != 0) return -1;
  }
  last_argument_counter = i;
  return 0;
}

bool take_whole_text(char* dest, size_t size, const char* text, const char* what, bool add) {
  if (add ? append_whole_text(dest, size, text) : copy_whole_text(dest, size, text)) return true;
  size_t length = std::strlen(text) + (add ? strnlen(dest, size) : 0);
  // The text as typed, but only its beginning: it may be thousands of characters.
  fprintf(opt.message_stream, "%s too long: %zu characters, at most %zu ('%.40s...')\n", what, length, size - 1,
          ShownText(opt.message_stream, text).c_str());
  return false;
}

long decimal_value(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10 + uint32_t(*p++ - '0');
  if (negative) value = 0u - value;
  return long(int32_t(value));
}
