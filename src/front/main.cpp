// Start-up: platform checks, the Windows NT hand-over, environment
// defaults, the command line, and the fixed sequence of one run.
#include <cstring>
#include <string>
#include <vector>

#include "dir/dir.h"
#include "disk/disk.h"
#include "ext2/ext2.h"
#include "front/front.h"
#include "platform/pc.h"

namespace {

// reset_options has to come first, since it would undo the defaults set after it. These are the
// weakest values of a run: read_environment may replace the drive and the base directory, and the
// options are read after that. "STDOUT" is a marker rather than a file name: open_output and
// keep_standard_output_for_data compare the destination with it.
void initialise_buffers() {
  reset_options();
  opt.message_stream = stdout;
  opt.listing_stream = stdout;
  opt.trace_stream = stdout;
  copy_text(opt.drive_name, sizeof opt.drive_name, "/dev/hda");
  copy_text(opt.base_directory, PATH_SIZE, "/");
  copy_text(opt.source_path, PATH_SIZE, opt.base_directory);
  copy_text(opt.destination_path, PATH_SIZE, "STDOUT");
}

// INT 21h 4400h: a character device that takes the console's output.
bool is_console(pc::Dos& dos, pc::Handle h) {
  uint16_t information = dos.device_information(h);
  // Both bits are needed: NUL, for example, is a character device too, but not the console.
  return (information & pc::kDeviceCharacter) != 0 && (information & pc::kDeviceConsoleOutput) != 0;
}

void check_platform() {
  pc::Machine& m = pc::machine();
  opt.console_output_flag = is_console(*m.dos, 1);
  opt.console_error_flag = is_console(*m.dos, 2);
  const char* architecture = m.getenv("PROCESSOR_ARCHITECTURE");
  // The variable is unset under plain DOS, so the null test must precede the comparison.
  opt.nt_flag = architecture != nullptr && std::strcmp(architecture, "x86") == 0;
  opt.windows_flag = m.dos->windows;
  opt.dos_major = m.dos->version_major;
  opt.dos_minor = m.dos->version_minor;
}

// Under Windows NT a DOS program cannot reach the disk: the NT build beside
// this program takes over with the same arguments.
int hand_over_to_nt(int argc, char** argv) {
  pc::Dos& dos = *pc::machine().dos;
  std::string own = argc > 0 ? argv[0] : "";
  // The separator stays with the directory: "C:\TOOLS\qls.exe" gives "C:\TOOLS\qlsNT". A name
  // without any separator gives just "qlsNT".
  size_t slash = own.find_last_of("/\\");
  std::string program = (slash == std::string::npos ? std::string() : own.substr(0, slash + 1)) + "qlsNT";
  dos.copy_file("qlsNT.exe", "qls.exe");
  // argv[0] is left out because the program name is passed separately. With argc 0 both ends of
  // the range are argv, so the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = dos.run_program(program, args);
  // -1 only when it could not be started: a status it ends with is 0..255.
  if (status == -1)
    fprintf(opt.message_stream, "Sorry, qls cannot start %s, which does its work under Windows NT\n", program.c_str());
  return status;
}

// An unset variable leaves its default in place; a value that is refused ends the run before any
// option is read.
bool read_environment() {
  pc::Machine& m = pc::machine();
  const char* qdev = m.getenv("QDEV");
  if (qdev != nullptr && !take_whole_text(opt.drive_name, sizeof opt.drive_name, qdev, "Drive name")) return false;
  if (const char* qls = m.getenv("QLS")) {
    // This also turns away an empty QLS, whose first character is the terminator. From here on n
    // is at least 1, which the reads of qls[n - 1] below depend on.
    if (qls[0] != '/') {
      fprintf(opt.message_stream,
              "The LinuxPath base directory, which you specified with 'qbase LinuxPathBaseDirectory', must begin "
              "with '/'\n");
      return false;
    }
    // The '/' that ends the base directory must fit too.
    size_t n = std::strlen(qls);
    // "/home" is offered one byte less than the buffer has, which keeps room for the '/' appended
    // below; "/home/" may use the full PATH_SIZE.
    bool fits = take_whole_text(opt.base_directory, PATH_SIZE - (qls[n - 1] == '/' ? 0 : 1), qls,
                                "LinuxPath base directory");
    if (!fits) return false;
    if (qls[n - 1] != '/') append_text(opt.base_directory, PATH_SIZE, "/");
  }
  // initialise_buffers filled the source path from the default base "/", so it is copied again now
  // that the base may have changed.
  copy_text(opt.source_path, PATH_SIZE, opt.base_directory);
  return true;
}

// The result is the index at which read_options starts. "qls -WRITE -tar a /dir" gives 2, so the
// scan begins at "-tar"; "qls /home" gives 1 and leaves the mode as it was. Only argv[1] is looked
// at, and the word may stand anywhere inside it.
int choose_operation_mode(int argc, char** argv) {
  if (argc < 2) return 1;
  if (std::strstr(argv[1], "-READ") != nullptr) {
    opt.operation_mode = MODE_READ;
    return 2;
  }
  if (std::strstr(argv[1], "-WRITE") != nullptr) {
    opt.operation_mode = MODE_WRITE;
    return 2;
  }
  return 1;
}

void trace_command_line(int argc, char** argv) {
  print_message(DEBUG_FRONT, "Command line: ");
  for (int i = 0; i < argc; ++i) print_message(DEBUG_FRONT, "%s ", argv[i]);
  print_message(DEBUG_FRONT, "\n");
  // print_message gets the debug level as an argument, but print_running_line writes
  // unconditionally and so needs its own test.
  if (opt.debug_mask & DEBUG_FRONT) print_running_line(opt.trace_stream);
}

// A copy made with "qget file > copy" must hold the file's bytes alone:
// while they go to standard output, every warning, question and trace
// goes to standard error.
void keep_standard_output_for_data() {
  if (opt.operation_mode != MODE_READ || std::strcmp(opt.destination_path, "STDOUT") != 0) return;
  // A message stream that no longer is standard output cannot mix with the data, so it is left
  // where it points.
  if (opt.message_stream == stdout) opt.message_stream = stderr;
  opt.trace_stream = stderr;
}

bool arguments_complete() {
  // The flags are asked because the paths themselves are never empty at this point: they start out
  // as the base directory and "STDOUT".
  if ((opt.operation_mode == MODE_READ || opt.operation_mode == MODE_WRITE) && !opt.source_given_flag) {
    fprintf(opt.message_stream, "You must specify a source filename (help: qget -h  or qput -h)\n");
    return false;
  }
  if (opt.operation_mode == MODE_WRITE &&
      (opt.write_sub_mode == WRITE_CREATE || opt.write_sub_mode == WRITE_RENAME) && !opt.destination_given_flag) {
    fprintf(opt.message_stream, "You must specify a destination filename (help: qput -h)\n");
    return false;
  }
  return true;
}

// Write sub modes other than these three go ahead without a question.
bool warning_applies() {
  return opt.operation_mode == MODE_WRITE && !opt.quiet_flag &&
         (opt.write_sub_mode == WRITE_DELETE || opt.write_sub_mode == WRITE_CREATE ||
          opt.write_sub_mode == WRITE_RENAME);
}

bool archive_on_standard_input() {
  return opt.operation_mode == MODE_WRITE && opt.archive_flag && std::strcmp(opt.source_path, "-") == 0;
}

int run(int argc, char** argv) {
  initialise_buffers();
  check_platform();
  // This comes before the options are read, so the other program gets the command line unparsed.
  if (opt.nt_flag) return hand_over_to_nt(argc, argv);
  if (!read_environment()) return -1;
  int first = choose_operation_mode(argc, argv);
  if (read_options(argc, argv, first) != 0) return -1;
  // Needs the mode and destination that the options settle, and must precede the trace below,
  // which would otherwise land among the copied bytes.
  keep_standard_output_for_data();
  pc::machine().bios.set_write_run(opt.operation_mode == MODE_WRITE);
  trace_command_line(argc, argv);
  if (opt.operation_mode == MODE_PARTITIONS) show_partition_banner();
  if (warning_applies() && archive_on_standard_input()) {
    fprintf(opt.message_stream,
            "An archive on standard input needs -q: the write warning would read its answer there\n");
    return -1;
  }
  if (warning_applies() && !confirm_write_warning()) return -1;
  if (!arguments_complete()) return -1;
  select_drive_and_mount();
  return resolve_and_dispatch(argc);
}

}  // namespace

bool confirm_write_warning() {
  FILE* out = opt.message_stream;
  fprintf(out, "\nQPUT is experimental. It may destroy your files or even your disk!\n");
  fprintf(out, "USE AT YOUR OWN RISK! QPUT will set your filesystem to 'not clear'\n");
  fprintf(out, "On most installations, this will cause an automatic run of fsck when\n");
  fprintf(out, "you boot up Linux. If not, run fsck (e2fsck) manually!\n\n");
  fprintf(out, "Do you really want to continue [Y/N] ?  ");
  // A warning that could not be shown is not confirmed.
  if (fflush(out) != 0 || ferror(out)) return false;
  int answer = pc::machine().dos->read_key();
  // Anything but y or Y counts as a no.
  if (answer != 'y' && answer != 'Y') return false;
  fprintf(out, "\n");
  return true;
}

// The modules keep their state in globals, so without this a second qls_main in the same process
// would start with what the first one left behind.
void reset_program_state() {
  reset_options();
  opt.message_stream = stdout;
  opt.listing_stream = stdout;
  opt.trace_stream = stdout;
  last_argument_counter = 0;
  reset_disk_state();
  reset_ext2_state();
  reset_dir_state();
  reset_front_state();
  reset_output_state();
}

int qls_main(int argc, char** argv) {
  reset_program_state();
  int status;
  try {
    status = run(argc, argv);
  } catch (const ProgramEnd& end) {
    // An end thrown from deep inside unwinds the stack, so destructors such as VolumeLockGuard's
    // still run before the status is taken.
    status = end.status;
  } catch (const pc::Halt& halt) {
    pc::machine().halted = halt.reason;
    status = HALTED_STATUS;
  }
  // Reached after a normal end, a ProgramEnd and a halt alike. Lost output overrides whatever
  // status the run had, even 0 or HALTED_STATUS.
  if (!finish_run_output()) status = -1;
  // A volume key is wiped as soon as the run is over.
  reset_volume_state();
  return status;
}

int qls_entry(int argc, char** argv) {
  std::unique_ptr<pc::Machine> machine = pc::machine_from_host();
  // The global holds only a plain pointer; this function owns the machine, and so clears the
  // pointer again before returning destroys it.
  pc::set_machine(machine.get());
  int status = qls_main(argc, argv);
  if (!machine->halted.empty()) fprintf(stderr, "qls: the emulated PC halted: %s\n", machine->halted.c_str());
  // A write run has succeeded only once its data is on the medium.
  if (!machine->bios.flush_all()) {
    fprintf(stderr, "The disk image could not be flushed to its medium\n");
    status = -1;
  }
  fflush(stdout);
  pc::set_machine(nullptr);
  return status;
}
