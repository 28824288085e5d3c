// Path resolution and the dispatch to the one operation of the run.
#include "dir/dir.h"
#include "ext2/ext2.h"
#include "front/front.h"
#include "platform/pc.h"

namespace {

bool create_sub_mode() { return opt.operation_mode == MODE_WRITE && opt.write_sub_mode == WRITE_CREATE; }

// The path the user gave becomes the inode the operation works on; the
// work path keeps the path as given, for the listing filter and messages.
void resolve_source_path() {
  copy_text(opt.work_path, PATH_SIZE, opt.source_path);
  opt.inode_number = eatpath(opt.source_path, opt.entry_name, SEARCH_NEW);
  if (opt.inode_number == 0) {
    fprintf(opt.message_stream, "Linux Path Invalid\n");
    end_program(-1);
  }
}

using Operation = int (*)();

Operation chosen_operation() {
  switch (opt.operation_mode) {
    case MODE_LIST:
      return list_operation;
    case MODE_READ:
      return opt.archive_flag ? archive_operation : opt.tree_flag ? tree_read_operation : read_operation;
    case MODE_WRITE:
      switch (opt.write_sub_mode) {
        case WRITE_CREATE:
          if (opt.archive_flag) return archive_write_operation;
          return opt.tree_flag && opt.create_kind == CREATE_FILE ? tree_write_operation : create_operation;
        case WRITE_DELETE:
          return delete_operation;
        case WRITE_RENAME:
          return rename_operation;
        case WRITE_ATTRIBUTES:
          return attribute_operation;
        default:
          return nullptr;
      }
    default:
      return nullptr;
  }
}

// A write lands whole or, when the operation fails, not at all, where the
// file system's journal allows it; without one its writes are in place.
int run_whole(Operation operation) {
  if (begin_operation() != 1) return -1;
  int status = operation();
  if (status != 0) {
    abandon_operation();
    return status;
  }
  return commit_operation(pc::machine().dos->clock_seconds()) == 1 ? 0 : -1;
}

}  // namespace

int resolve_and_dispatch(int argc) {
  // The create operations resolve the parent directory of the new name
  // themselves.
  if (create_sub_mode() && opt.archive_flag)
    resolve_archive_destination();
  else if (create_sub_mode())
    resolve_destination();
  else
    resolve_source_path();
  print_message(DEBUG_FRONT, "1: inode_num=%ld\n", long(opt.inode_number));
  print_message(DEBUG_FRONT, "argc:%i---x:%li---Modus:%i---Source:%s---Destination:%s---\n", argc,
                last_argument_counter, opt.operation_mode, opt.work_path, opt.destination_path);
  Operation operation = chosen_operation();
  if (operation == nullptr) return -1;
  // A tree or an archive copied in makes each entry an operation of its own.
  if (opt.operation_mode != MODE_WRITE || operation == tree_write_operation || operation == archive_write_operation)
    return operation();
  return run_whole(operation);
}

void reset_front_state() {}
