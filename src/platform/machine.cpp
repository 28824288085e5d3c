// The machine built from the host: its drives, DOS version, Windows switch
// and the program's environment, all from the QLS_* variables and environ.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/image_source.h"
#include "platform/pc.h"

// Reads the host's environment variables into a Machine and hands the program one shared instance.
// machine() builds it through machine_from_host() on first use and keeps it, unless set_machine()
// has put another in its place. host_drives_need_nbd() goes through the same drive variables
// without building a machine, and run_sibling() replaces the process with another program from the
// same directory. Neither of the two touches the shared instance.
extern char** environ;

namespace pc {

namespace {

// Not an owner: it points at built or at a machine that the caller of set_machine() must keep
// alive.
Machine* current = nullptr;
std::unique_ptr<Machine> built;  // the machine machine() made itself

// A variable set to nothing counts as unset, so "QLS_HD0=" names no drive.
const char* host_variable(const char* name) {
  const char* value = std::getenv(name);
  return (value && *value) ? value : nullptr;
}

// "6.22" is 6 and 22, "7.1" is 7 and 10 (DOS prints the minor version as two
// digits), "5" is 5 and 0. False for anything else.
bool parse_dos_version(const char* text, uint8_t& major, uint8_t& minor) {
  const char* p = text;
  unsigned m = 0;
  int digits = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    m = m * 10 + static_cast<unsigned>(*p++ - '0');
    // Stopping at the fourth digit also keeps m from overflowing on a long number.
    if (++digits > 3) return false;
  }
  if (digits == 0 || m > 255) return false;
  unsigned n = 0;
  if (*p == '.') {
    ++p;
    int fraction = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      n = n * 10 + static_cast<unsigned>(*p++ - '0');
      if (++fraction > 2) return false;
    }
    if (fraction == 0) return false;
    // Two digits stand as written: "7.01" gives 1, while "7.1" gives 10.
    if (fraction == 1) n *= 10;
  }
  if (*p != '\0') return false;
  // Written only once the whole text has passed, so after a failure the caller still holds its
  // former version.
  major = static_cast<uint8_t>(m);
  minor = static_cast<uint8_t>(n);
  return true;
}

}  // namespace

// Unlike host_variable(), gives "" for a variable that is set but empty. The pointer leads into
// the stored string and lasts only as long as that entry is unchanged.
const char* Machine::getenv(const char* name) const {
  auto it = environment.find(name);
  return it == environment.end() ? nullptr : it->second.c_str();
}

std::unique_ptr<Machine> machine_from_host() {
  auto m = std::make_unique<Machine>();

  for (int i = 0; i < 8; ++i) {
    std::string name = "QLS_HD" + std::to_string(i);
    // BIOS numbers hard disks from 0x80 and floppies from 0: QLS_HD1 is drive 0x81, QLS_FD1 is
    // drive 1.
    if (const char* path = host_variable(name.c_str())) m->bios.configure(static_cast<uint8_t>(0x80 + i), path);
  }
  for (int i = 0; i < 2; ++i) {
    std::string name = "QLS_FD" + std::to_string(i);
    if (const char* path = host_variable(name.c_str())) m->bios.configure(static_cast<uint8_t>(i), path);
  }

  if (const char* version = host_variable("QLS_DOSVER")) {
    if (!parse_dos_version(version, m->dos->version_major, m->dos->version_minor)) {
      std::fprintf(stderr, "qls: QLS_DOSVER=%s is not a DOS version such as 6.22; using %u.%02u\n", version,
                   m->dos->version_major, m->dos->version_minor);
    }
  }
  if (const char* faults = host_variable("QLS_FAULT")) {
    FaultPlan plan;
    std::string error;
    if (parse_fault_plan(faults, plan, error)) {
      m->bios.set_fault_plan(plan);
    } else {
      std::fprintf(stderr, "qls: QLS_FAULT: %s; no faults\n", error.c_str());
    }
  }
  const char* windows = host_variable("QLS_WINDOWS");
  // Unset means off here, whereas an unset QLS_CONSOLE leaves the default that the machine came
  // with.
  m->dos->windows = windows && std::strcmp(windows, "1") == 0;
  if (const char* console = host_variable("QLS_CONSOLE")) m->dos->console = std::strcmp(console, "1") == 0;

  for (char** e = environ; e && *e; ++e) {
    // The first '=' ends the name, so "A=b=c" gives A the value "b=c".
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    m->environment.emplace(std::string(*e, static_cast<size_t>(eq - *e)), eq + 1);  // the first one counts, as for getenv
  }
  return m;
}

bool host_drives_need_nbd() {
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) names.push_back("QLS_HD" + std::to_string(i));
  for (int i = 0; i < 2; ++i) names.push_back("QLS_FD" + std::to_string(i));
  for (const std::string& name : names) {
    const char* path = host_variable(name.c_str());
    ImageSource source;
    std::string error;
    // The same test by which open_image() picks the NBD opener. A name that cannot be identified
    // does not count, and its error is dropped here: open_image() identifies the name again and
    // reports it.
    if (path && identify_image(path, source, error) && source.format != ImageFormat::Raw) return true;
  }
  return false;
}

// Returns only on failure, since a successful execv never comes back.
int run_sibling(const char* name, char** argv) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path;
  if (n > 0) {
    // readlink does not terminate what it writes, which is why one byte of the buffer was held
    // back.
    self[n] = '\0';
    path = self;
    path = path.substr(0, path.rfind('/') + 1) + name;
    ::execv(path.c_str(), argv);
  }
  std::fprintf(stderr, "qls: a disk named here is reached through %s, which cannot be started (%s): %s\n", name,
               path.c_str(), std::strerror(errno));
  return -1;
}

Machine& machine() {
  if (!current) {
    built = machine_from_host();
    current = built.get();
  }
  return *current;
}

// After a null, the next machine() call reads the host again and destroys the machine built
// before, along with what references to it led to.
void set_machine(Machine* m) { current = m; }

}  // namespace pc
