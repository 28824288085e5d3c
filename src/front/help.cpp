// The fixed texts: help pages, version banner and partition banner.
#include "build_date.h"
#include "front/front.h"
#include "platform/pc.h"

namespace {

constexpr const char* kVersion = "V5.7";
// The day of the build (or of SOURCE_DATE_EPOCH), as "Jan  1 2003".
constexpr const char* kBuildDate = QLS_BUILD_DATE;

// Callers put one rule above their text and one below. The opening one starts with a line feed, so
// a blank line sets the box apart from whatever the listing stream already holds; the closing one
// leaves no gap after the text.
void star_line(bool opening) {
  if (opening) fprintf(opt.listing_stream, "\n");
  for (int i = 0; i < 78; ++i) fputc('*', opt.listing_stream);
  fprintf(opt.listing_stream, "\n");
}

// The first call ends without a line feed on purpose of layout: both calls together make one line
// of the box.
void version_line() {
  fprintf(opt.listing_stream, "QFSKIT version %s ", kVersion);
  fprintf(opt.listing_stream, "(c) 2026 the qls developers - free to use, copy and change\n");
}

void compiler_line() {
#if defined(__clang__)
  // clang defines __GNUC__ as well, so it has to be tested first; with the tests the other way
  // round a clang build would call itself g++.
  const char* name = "clang++";
  unsigned major = __clang_major__, minor = __clang_minor__;
#elif defined(__GNUC__)
  const char* name = "g++";
  unsigned major = __GNUC__, minor = __GNUC_MINOR__;
#else
  const char* name = "c++";
  unsigned major = 0, minor = 0;
#endif
  fprintf(opt.listing_stream, "Compiled with %s %X.%X on %s ", name, major, minor, kBuildDate);
  fprintf(opt.listing_stream, "as 16bit binary\n");
}

// The prompt must be flushed, or it could still sit in the stream's buffer while the program
// already waits for the key. The key itself is thrown away, so which one was pressed makes no
// difference.
void pause_for_enter() {
  fprintf(opt.listing_stream, "---Press Enter key to continue---\n\n");
  fflush(opt.listing_stream);
  pc::machine().dos->read_key();
}

// fputs adds no line feed, so each string brings its own. It also takes '%' as plain text, which a
// format string would not, so help lines need no escaping.
void print_lines(const char* const* lines, size_t count) {
  for (size_t i = 0; i < count; ++i) fputs(lines[i], opt.listing_stream);
}

// With its line feeds counted this page takes 17 lines: 2 for the heading and 3 for each of the
// five commands. The box that show_help prints above it takes 5 and the prompt below it 2,
// together 24, which just fits a text screen of 25 rows. A further command here would push the top
// of the box off such a screen.
constexpr const char* kUsagePage1[] = {
    "List, read, write or modify files on Linux Extended 2 filesystems\n\n",
    "usage: qls    [-s/dev/hd..] /LinuxPath/LinuxDir\n",
    "       -----------> list Linux directories\n\n",
    "  or   qget   [-s/dev/hd..] /LinuxPath/LinuxFile [DosFile]\n",
    "       -----------> copy a file from Linux to local system\n\n",
    "  or   qput  [-s/dev/hd..] [-f.. -u.. -g..] DosFile /LinuxPath/LinuxFile\n",
    "       -----------> copy a file from local system to Linux\n\n",
    "  or   qattr [-s/dev/hd..] [-fMODE] [-uUID] [-gGID] /LinuxPath/LinuxFile\n",
    "       -----------> change access rights, UID or GID\n\n",
    "  or   qrm    [-s/dev/hd..] /LinuxPath/LinuxFile\n",
    "       -----------> delete a Linux file, directory (if empty) or symlink\n\n",
};

// Six commands of 3 lines each make 18, and the second prompt brings that to 20.
constexpr const char* kUsagePage2[] = {
    "  or   qmv    [-s/dev/hd..]  [-f.. -u.. -g..] /LinuxPath/oldName  newName\n",
    "       -----------> rename a Linux file, directory or symlink\n\n",
    "  or   qfold  [-s/dev/hd..]  [-f.. -u.. -g..] newLinuxDirectory\n",
    "       -----------> create a new Linux directory\n\n",
    "  or   qsym     [-s/dev/hd..]  [-f.. -u.. -g..] LinuxLinkTarget  LinuxLinkSource\n",
    "       -----------> create a symbolic link\n\n",
    "  or   qbase     /LinuxBaseDirectory/\n",
    "       -----------> set the Linux base directory (Note: Must begin with '/')\n\n",
    "  or   qdev  /dev/...\n",
    "       -----------> set the Linux default drive\n\n",
    "  or   qls    -h\n",
    "       -----------> get version and this help message\n\n",
};

constexpr const char* kOptionsPage[] = {
    "additional options:\n",
    " -q     ... quiet, no warnings when writing to Linux \n",
    " -x     ... all output goes into file zzz.zwz\n",
    " -deb=X ... debugging, where X is the debugging level (0..63, see qls)\n",
    " -s=X:Y ... specify disk number X and partition number Y directly,\n",
    "            eg. -s=128:1, instead of -s/dev/hda1 (only DOS/Windows 9x)\n",
    " -noext ... turn off support for large harddisks (only DOS/Windows 9x)\n",
    " -ext   ... force use of support for large harddisks (only DOS/Windows 9x)\n",
    " -old   ... use old style CHS to LBA conversion (only DOS/Windows 9x)\n",
    "            (normally used together with '-noext')\n",
    " -r     ... qget: copy a whole tree, e.g. qget -r /LinuxPath/LinuxDir DosDir\n",
    "            qput: copy a host tree in, e.g. qput -r DosDir /LinuxPath/NewDir\n",
    " -tar   ... qget: a tree as a tar archive, qget -tar /LinuxPath [Archive]\n",
    "            qls -WRITE: unpack one, qls -WRITE -tar Archive /LinuxDir ('-': stdin)\n",
    " -s/dev/VG/LV ... a logical volume of LVM, also -s/dev/mapper/VG-LV; a LUKS\n",
    "            container asks for its passphrase (or set QLS_KEYFILE=file)\n\n",
    "You can set your default Linux drive via     'set QDEV=dev/hd..'\n\n",
    "You can set your default Linux directory via 'set QLS=/LinuxDirectory/'\n\n",
    "To find out which partitions you have, use\n       qls -part\n",
    "If you have problems (especially SCSI drives!), read the README file\n",
    "Please note: In a Windows 9x DOS box QPUT may spin off your floppy disk drive.\n",
};

// Taking the array by reference lets the compiler deduce N, 11 strings for kUsagePage1 for
// instance, so lines can be added to a page without keeping a count in step. A plain pointer does
// not compile here.
template <size_t N>
void print_page(const char* const (&lines)[N]) {
  print_lines(lines, N);
}

}  // namespace

// The stream is a parameter because the partition banner wants this line on the listing stream and
// the command line trace wants it on the trace stream. The values come from check_platform, which
// has to run first.
void print_running_line(FILE* out) {
  fprintf(out, "Running qls under %s V%d.%d \n", opt.windows_flag ? "Windows " : "DOS ", opt.dos_major,
          opt.dos_minor);
}

// The pauses stand between the pages only; after the last one nothing is left to scroll away, so
// no key is awaited. The result is the same fixed -1 that show_version gives.
int show_help() {
  star_line(true);
  version_line();
  fprintf(opt.listing_stream, "Build %s\n", kBuildDate);
  star_line(false);
  print_page(kUsagePage1);
  pause_for_enter();
  print_page(kUsagePage2);
  pause_for_enter();
  print_page(kOptionsPage);
  return -1;
}

int show_version() {
  star_line(true);
  version_line();
  compiler_line();
  star_line(false);
  return -1;
}

void show_partition_banner() {
  star_line(true);
  version_line();
  compiler_line();
  print_running_line(opt.listing_stream);
  star_line(false);
}
