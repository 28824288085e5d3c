// The emulated PC: BIOS disk services, DOS services and the multiplex queries
// that the program stands on, served by this host. Nothing outside this
// folder knows about image files, POSIX or the QLS_* variables that
// configure the machine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pc {

// A BIOS status byte: 0 is success.
using Status = uint8_t;
constexpr Status kOk = 0;
constexpr Status kBadCommand = 0x01;
constexpr Status kSectorNotFound = 0x04;  // also: past the end of the medium
constexpr Status kWriteProtected = 0x03;
constexpr Status kNoDrive = 0x80;         // drive not ready / time out
constexpr Status kReadFault = 0x10;

// A medium of 512-byte sectors: an image file, a block device, memory.
class Medium {
 public:
  virtual ~Medium() = default;
  virtual uint64_t sector_count() const = 0;
  // Transfers exactly count sectors or nothing; false on any failure.
  virtual bool read(uint64_t lba, uint32_t count, uint8_t* buf) = 0;
  virtual bool write(uint64_t lba, uint32_t count, const uint8_t* buf) = 0;
  virtual bool writable() const = 0;
  // Puts what was written on the medium itself.
  virtual bool flush() { return true; }
};

// Sectors held in memory; for tests and the fuzzer.
class MemoryMedium : public Medium {
 public:
  explicit MemoryMedium(std::vector<uint8_t> bytes, bool writable = true);
  uint64_t sector_count() const override;
  bool read(uint64_t lba, uint32_t count, uint8_t* buf) override;
  bool write(uint64_t lba, uint32_t count, const uint8_t* buf) override;
  bool writable() const override { return writable_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  bool writable_;
};

// The end of the emulated machine in the middle of a run, thrown by a fault
// disk when it stops the run or cuts the power: nothing the program does
// afterwards reaches any disk. The entry point catches it.
struct Halt {
  std::string reason;
};

// What a fault disk does to one run. Writes and flushes are counted from 1
// in the order the program makes them; 0 means "never".
struct FaultPlan {
  // The run ends before this write, as if killed: what was written before
  // stays, nothing after reaches the medium.
  uint64_t stop_before_write = 0;
  // This write fails (a BIOS error); with fail_onward every later one too,
  // otherwise the next attempt succeeds.
  uint64_t fail_write = 0;
  bool fail_onward = false;
  // A power cut when this write or this flush is asked for: of the writes
  // made since the last flush, only the chosen ones reach the medium (in
  // the order they were made), and the run ends. cut_reaching[i] chooses
  // the i-th of them (missing entries are lost); with cut_random, a
  // generator seeded with cut_seed chooses each with even odds instead.
  uint64_t cut_at_write = 0;
  uint64_t cut_at_flush = 0;
  std::vector<bool> cut_reaching;
  bool cut_random = false;
  uint64_t cut_seed = 0;
  // Every write, flush and fault is listed here as it happens (null: not).
  FILE* log = nullptr;
};

// Reads a plan from its text form, a comma-separated list of: stop:N,
// fail:N, fail-from:N, cut:N, cut-flush:K (each cut may end in :MASK, bit i
// choosing the i-th write since the last flush, or in :random=SEED), log.
// False with error set when the text is not such a list.
bool parse_fault_plan(const std::string& text, FaultPlan& plan, std::string& error);

// One request a fault disk saw.
struct DiskEvent {
  enum Kind : uint8_t { Write, Flush };
  Kind kind;
  uint64_t lba;     // writes: first sector
  uint32_t count;   // writes: sectors
  bool failed;      // answered with an error (or never done: the run ended)
};

// Wraps another medium and misbehaves on purpose: it fails chosen requests
// (the nth request, counting reads and writes from 1; every request that
// touches a chosen sector; every write) and carries out a FaultPlan. It
// lists every write and flush it is asked for.
class FaultyMedium : public Medium {
 public:
  explicit FaultyMedium(std::unique_ptr<Medium> inner, FaultPlan plan = {})
      : inner_(std::move(inner)), plan_(std::move(plan)) {}
  uint64_t sector_count() const override { return inner_->sector_count(); }
  bool read(uint64_t lba, uint32_t count, uint8_t* buf) override;
  bool write(uint64_t lba, uint32_t count, const uint8_t* buf) override;
  bool writable() const override { return inner_->writable(); }
  bool flush() override;

  uint64_t fail_request = 0;        // 0: none
  int64_t fail_sector = -1;         // -1: none
  bool fail_writes = false;
  uint64_t requests = 0;

  FaultPlan& plan() { return plan_; }
  const std::vector<DiskEvent>& events() const { return events_; }
  uint64_t writes() const { return writes_; }
  uint64_t flushes() const { return flushes_; }
  // True once the plan has ended the run; the medium takes nothing more.
  bool halted() const { return halted_; }
  Medium& inner() { return *inner_; }

 private:
  struct Pending {
    uint64_t lba;
    uint32_t count;
    std::vector<uint8_t> before, after;
  };
  bool should_fail(uint64_t lba, uint32_t count);
  bool cut_planned() const { return plan_.cut_at_write != 0 || plan_.cut_at_flush != 0; }
  bool reaches(size_t index, uint64_t& random_state) const;
  [[noreturn]] void halt(const std::string& reason);
  [[noreturn]] void power_cut(const std::string& when, uint64_t last_write);
  void note(const char* format, ...) __attribute__((format(printf, 2, 3)));

  std::unique_ptr<Medium> inner_;
  FaultPlan plan_;
  std::vector<DiskEvent> events_;
  std::vector<Pending> pending_;  // kept only when a cut is planned
  uint64_t writes_ = 0;
  uint64_t flushes_ = 0;
  bool halted_ = false;
};

// Opens an image file or a block device. In a write run it is opened for
// writing when it can be (a block device exclusively); otherwise read-only,
// and the BIOS then answers every write with "write protected". The run
// holds a shared (read run) or exclusive (write run) lock on it to its end.
// Returns null and sets error when the file cannot be opened or locked.
// A name that is a disk image of another format (QCOW2, VMDK, VHDX, VHD,
// VDI), an internal snapshot ("image@name") or an NBD URI is opened through
// the NBD opener instead, when the program has one.
std::unique_ptr<Medium> open_image(const std::string& path, bool write_run, std::string& error);

// Opens a disk served over NBD. Only programs linked with the NBD client
// register one (set_nbd_opener); the others cannot reach such disks.
struct ImageSource;
using NbdOpener = std::unique_ptr<Medium> (*)(const ImageSource& source, bool write_run, std::string& error);
void set_nbd_opener(NbdOpener opener);

// True when a drive variable of the host names a disk that only the NBD
// opener reaches.
bool host_drives_need_nbd();

// Replaces this process with the program `name` installed beside it, with
// the same arguments and environment. Returns only when that fails, with
// a message and the status -1.
int run_sibling(const char* name, char** argv);

// INT 13h function 08h result, as registers.
struct ClassicParams {
  uint8_t max_head = 0;  // DH
  uint8_t cl = 0;        // sectors per track in bits 0-5, cylinder bits 8-9 in bits 6-7
  uint8_t ch = 0;        // cylinder bits 0-7
};

// INT 13h function 48h result buffer (the fields the program reads).
struct ExtParams {
  uint16_t info_flags = 0;  // bit 1: geometry valid, bit 6: geometry set to maximum
  uint32_t cylinders = 0;
  uint32_t heads = 0;
  uint32_t sectors = 0;
  uint64_t total_sectors = 0;
};

// The BIOS disk services of drives 0x00, 0x01 (floppies) and 0x80..0x87.
class Bios {
 public:
  // A drive served by an already open medium (tests, the fuzzer).
  void attach(uint8_t drive, std::unique_ptr<Medium> medium);
  // A drive served by an image file or block device, opened (and locked) at
  // its first access, for writing when set_write_run(true) came before.
  void configure(uint8_t drive, const std::string& path);
  void set_write_run(bool write_run) { write_run_ = write_run; }
  // The drive's medium, opened on first use; null when the drive does not
  // exist or its image cannot be opened (a message on standard error says why).
  Medium* medium(uint8_t drive) const;

  // 02h / 03h: by cylinder, head and sector (1-based). Returns AH.
  Status read_chs(uint8_t drive, uint16_t cylinder, uint8_t head, uint8_t sector, uint8_t count, uint8_t* buf);
  Status write_chs(uint8_t drive, uint16_t cylinder, uint8_t head, uint8_t sector, uint8_t count,
                   const uint8_t* buf);
  // 08h.
  Status get_params(uint8_t drive, ClassicParams& out) const;
  // 41h with BX = 55AAh: true when BX came back AA55h and CX != 0 (carry clear).
  bool extensions_present(uint8_t drive) const;
  // 42h / 43h: by absolute sector (LBA). Returns AH.
  Status read_lba(uint8_t drive, uint64_t lba, uint16_t count, uint8_t* buf);
  Status write_lba(uint8_t drive, uint64_t lba, uint16_t count, const uint8_t* buf);
  // 48h.
  Status get_ext_params(uint8_t drive, ExtParams& out) const;

  // The geometry this BIOS gives a drive (heads, sectors per track, true
  // cylinder count); false when the drive does not exist.
  struct Geometry { uint32_t cylinders, heads, sectors; };
  bool geometry(uint8_t drive, Geometry& out) const;

  // Puts what was written to the drive on its medium: a host cache between
  // them would lose it in a power cut. Returns AH.
  Status flush(uint8_t drive);
  // Flushes every medium written so far; false when one could not be flushed.
  bool flush_all();

  // Every medium opened from here on is wrapped in a FaultyMedium with this
  // plan (the developer's QLS_FAULT).
  void set_fault_plan(const FaultPlan& plan) { fault_plan_ = plan; faults_ = true; }

 private:
  Status chs_to_lba(uint8_t drive, uint16_t cylinder, uint8_t head, uint8_t sector, uint8_t count,
                    uint64_t& lba) const;
  Status transfer(uint8_t drive, uint64_t lba, uint32_t count, uint8_t* in, const uint8_t* out);
  mutable std::map<uint8_t, std::unique_ptr<Medium>> drives_;
  mutable std::map<uint8_t, std::string> paths_;  // configured, not yet opened
  std::map<uint8_t, bool> written_;
  bool write_run_ = false;
  FaultPlan fault_plan_;
  bool faults_ = false;
};

// A host file opened through the DOS services.
using Handle = int;
constexpr Handle kNoHandle = -1;

// Bits of the device information word (INT 21h 4400h): a handle on a
// character device rather than a file, and the console's input and output.
constexpr uint16_t kDeviceConsoleInput = 0x01;
constexpr uint16_t kDeviceConsoleOutput = 0x02;
constexpr uint16_t kDeviceCharacter = 0x80;

// The DOS services (INT 21h), the multiplex queries (INT 2Fh) and the
// general facilities of the run-time library.
class Dos {
 public:
  virtual ~Dos() = default;
  // INT 21h 30h.
  uint8_t version_major = 7;
  uint8_t version_minor = 10;
  // INT 2Fh AX=160Ah returns AX = 0 when Windows runs; AX=1600h returns AL != 0
  // in enhanced mode. Both answer from the same switch here.
  bool windows = false;

  // INT 21h 440Dh CX=084Bh / 086Bh. True on success (carry clear, AX kept).
  virtual bool lock_physical_volume(uint8_t drive, uint8_t level, uint16_t permissions);
  virtual bool unlock_physical_volume(uint8_t drive);

  // INT 21h 6C00h / 716Ch with BX=2, CX=0, DX=12h: create or truncate for
  // reading and writing. Returns the handle or kNoHandle. Like the two
  // below, never writes through a host symbolic link that leads nowhere.
  virtual Handle extended_open_create(const char* name, bool long_name);
  // Opens for reading (binary); kNoHandle when it does not exist.
  virtual Handle open_read(const char* name);
  // Creates or truncates for binary writing.
  virtual Handle create_write(const char* name);
  // INT 21h 4400h: the device information word of a handle (the kDevice*
  // bits); 0 for a file, which is also what a pipe is to DOS.
  virtual uint16_t device_information(Handle h);
  // The console's answer for handles 0 to 2 when set (QLS_CONSOLE, tests):
  // true makes each of them the console, false a file.
  std::optional<bool> console;
  // Returns the bytes moved, or -1.
  virtual int64_t read(Handle h, void* buf, uint64_t size);
  virtual int64_t write(Handle h, const void* buf, uint64_t size);
  // INT 21h 68h: puts what was written through a handle on its file (a
  // standard stream is flushed). False when that fails: a full disk or a
  // closed pipe may show only here.
  virtual bool commit(Handle h);
  // Closes a file handle; a standard handle is only committed. False when
  // what was written could not be put on the file.
  virtual bool close(Handle h);
  // The size of an open file, or -1 when it has none that can be known in
  // advance (a pipe, a terminal).
  virtual int64_t file_size(Handle h);
  // The system clock in seconds since 1970.
  virtual int64_t clock_seconds();
  // One character from standard input; EOF at its end.
  virtual int read_key();
  // A passphrase: prompt on standard error, then one line from the
  // console without echo (from standard input as it is when that is not
  // a terminal), without its line end. Its length, or -1 when nothing
  // could be read or it does not fit capacity.
  virtual int64_t read_secret(const char* prompt, uint8_t* buffer, size_t capacity);
  // Copies a file the way "copy a b" does; true on success.
  virtual bool copy_file(const char* from, const char* to);
  // Starts a program with an argument list (no shell), waits, returns its
  // status; -1 when it cannot be started.
  virtual int run_program(const std::string& program, const std::vector<std::string>& args);

  // Standard input, output and error of the program (handles 0, 1, 2).
  FILE* std_in = stdin;
  FILE* std_out = stdout;
  FILE* std_err = stderr;
};

// Memory that holds a key: locked out of swap, and while any is held the
// process leaves no core dump. release_secret only unlocks; the holder
// wipes the bytes first.
void hold_secret(void* memory, size_t size);
void release_secret(void* memory, size_t size);

// The whole machine the program runs on.
struct Machine {
  Bios bios;
  std::unique_ptr<Dos> dos = std::make_unique<Dos>();
  // The program's environment (QDEV, QLS, PROCESSOR_ARCHITECTURE).
  std::map<std::string, std::string> environment;
  // Why the machine halted in the middle of a run (a fault disk's stop or
  // power cut); empty while it runs.
  std::string halted;
  const char* getenv(const char* name) const;
};

// Builds the machine described by the host environment: QLS_HD0..QLS_HD7,
// QLS_FD0, QLS_FD1, QLS_DOSVER, QLS_WINDOWS, QLS_FAULT (a FaultPlan for
// every disk, for developers), QLS_CONSOLE (1 or 0: the standard handles
// are, or are not, the console, whatever the host's streams are), and the
// program's environment.
std::unique_ptr<Machine> machine_from_host();

// The machine the program runs on; set by the entry point or by a test.
Machine& machine();
void set_machine(Machine* m);

}  // namespace pc
