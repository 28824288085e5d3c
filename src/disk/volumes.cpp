// The volumes under the partitions: every region of every drive is shown to
// the volume scan (LVM labels, LUKS headers), -part lists what it found, and
// a logical volume named by -s becomes the channel that the sector access
// reads and writes.
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "disk/tables.h"
#include "platform/pc.h"
#include "volume/luks.h"
#include "volume/lvm.h"
#include "volume/secret.h"

namespace {

// Both ends are scanned, so drives 128 to 135 are asked. A number that reports no sectors is
// skipped, which lets the numbering have gaps.
constexpr uint16_t kFirstHardDisk = 0x80;
constexpr uint16_t kLastHardDisk = 0x87;

// The LUKS tools read at most this much of a key file.
constexpr size_t kMaxKeyFile = 8192 * 1024;
constexpr size_t kMaxTypedPassphrase = 512;

// With luks false, channel itself goes to the LVM scan. With luks true, only opened does, and a
// non-empty problem keeps the container from being tried again. The text in where is also the key
// under which the LVM scan is later asked about this region.
struct FoundRegion {
  uint16_t drive;
  int number;  // 0: the whole disk
  std::string where;
  std::shared_ptr<volume::Channel> channel;
  bool luks = false;
  std::shared_ptr<volume::Channel> opened;  // its payload, once unlocked
  std::string problem;                      // why it was not
};

// lvm is rebuilt from regions whenever a container opens, while the two sets outlive the rebuild,
// so a group's volumes and a warning are still printed once.
struct VolumeScan {
  std::vector<FoundRegion> regions;
  std::unique_ptr<volume::LvmScan> lvm;
  std::set<std::string> groups_listed;
  std::set<std::string> warned;
};

// Built on first use by volume_scan and kept until reset_volume_state, so the drives are walked
// once.
std::unique_ptr<VolumeScan> scan;
bool volume_named = false;
std::string named_group, named_volume;
// Null means that sector access goes to the BIOS. Once set, sector numbers count from the start of
// this channel, so whoever sets it must also set disk.partition_start to 0 and disk.partition_size
// to its length.
std::shared_ptr<volume::Channel> selected;

// Drive 0x80 with partition 2 gives "disk 128 partition 2", and number 0 gives just "disk 128".
// The text must come out the same for adding a region and for looking it up.
std::string where_of(uint16_t drive, int number) {
  std::string where = "disk " + std::to_string(drive);
  if (number != 0) where += " partition " + std::to_string(number);
  return where;
}

FoundRegion found(uint16_t drive, int number, uint64_t start, uint64_t secs) {
  FoundRegion r;
  r.drive = drive;
  r.number = number;
  r.where = where_of(drive, number);
  r.channel = std::make_shared<volume::DriveRegion>(uint8_t(drive), start, secs);
  return r;
}

// The regions of one drive: its partitions, or the whole disk when it has
// no partition table.
void add_drive_regions(uint16_t drive, VolumeScan& s) {
  // The count is 0 when the drive lacks the BIOS extensions or its parameters cannot be had, and
  // such a drive adds no region.
  uint64_t sectors = disk_sector_count(drive);
  if (sectors == 0) return;
  // The table walks work on the selected disk, so the global state is pointed at this drive for a
  // while. There must be no return before it is restored below, or the run would go on with the
  // wrong disk.
  DiskState saved = disk;
  disk.disk_number = drive;
  // The scan reads by sector number whatever the run's choice of services.
  disk.extensions_flag = 1;
  uint8_t sector[SECTOR_SIZE];
  std::vector<PartitionRegion> parts;
  bool whole = false;
  // A failed read leaves parts empty and whole false: the drive then adds nothing, rather than
  // passing for a disk without a partition table.
  if (ExtBiosdisk(2, drive, 0, 1, sector) == 0) {
    bool table = sector[510] == 0x55 && sector[511] == 0xAA;
    bool protective = false;
    // The four entries start at byte 446 and are 16 bytes long, with the type at offset 4, so
    // bytes 450, 466, 482 and 498 are tested. Type 0xEE in one of them is enough to turn to the
    // GUID table.
    for (int k = 0; k < 4 && table; ++k)
      if (sector[446 + 16 * k + 4] == 0xEE) protective = true;
    if (protective)
      parts = guid_regions();
    else if (table)
      parts = classic_regions(sector);
    else
      whole = true;
  }
  disk = saved;
  if (whole) {
    s.regions.push_back(found(drive, 0, 0, sectors));
    return;
  }
  for (const PartitionRegion& p : parts) {
    // An entry that fails this test against the drive's sector count adds no region, and region_at
    // later returns null for its number.
    if (!volume::inside(p.start, p.secs, sectors)) continue;
    s.regions.push_back(found(drive, p.number, p.start, p.secs));
  }
}

// Also a lookup key: assemble_groups adds an opened payload under this text, and
// list_volume_contents asks for its group with the same text.
std::string inner_where(const std::string& where) { return "the LUKS volume on " + where; }

// The passphrase: the whole content of the file QLS_KEYFILE names, as
// the LUKS tools read a key file, or a line typed without echo.
std::unique_ptr<volume::Secret> passphrase(const std::string& where) {
  pc::Machine& m = pc::machine();
  if (const char* name = m.getenv("QLS_KEYFILE")) {
    pc::Handle h = m.dos->open_read(name);
    // Sized by the file where its size is known (not a pipe), one byte over
    // to tell a file too large.
    int64_t known = h == pc::kNoHandle ? -1 : m.dos->file_size(h);
    // A 32-byte file gets 33 bytes: the loop reads 32, and the next read returns 0 and ends it. An
    // unknown size, or one of 8 MiB or more, gets 8 MiB plus one byte.
    size_t capacity = known >= 0 && uint64_t(known) < kMaxKeyFile ? size_t(known) + 1 : kMaxKeyFile + 1;
    auto secret = std::make_unique<volume::Secret>(capacity);
    int64_t n = h == pc::kNoHandle ? -1 : 0;
    // A read may deliver less than was asked for, so reading goes on until end of file, an error
    // or a full buffer. An error sets n to -1 and leaves the loop at once, so n is not negative
    // when it is cast here.
    while (h != pc::kNoHandle && size_t(n) < secret->capacity()) {
      int64_t got = m.dos->read(h, secret->data() + n, secret->capacity() - size_t(n));
      if (got <= 0) {
        if (got < 0) n = -1;
        break;
      }
      n += got;
    }
    if (h != pc::kNoHandle) m.dos->close(h);
    if (n < 0 || size_t(n) > kMaxKeyFile) {
      fprintf(opt.message_stream, "Sorry, the key file %s (QLS_KEYFILE) cannot be read%s\n", name,
              n < 0 ? "" : ": it is larger than 8 MiB");
      end_program(-1);
    }
    // The buffer was larger than the content. Cut to the bytes read, its size is the exact
    // passphrase length that open_luks receives.
    secret->resize(size_t(n));
    return secret;
  }
  auto secret = std::make_unique<volume::Secret>(kMaxTypedPassphrase);
  std::string prompt = "Enter the passphrase for " + inner_where(where) + ": ";
  int64_t n = m.dos->read_secret(prompt.c_str(), secret->data(), secret->capacity());
  // Only a negative result counts as no passphrase; an empty line goes on as a passphrase of
  // length 0.
  if (n < 0) {
    fprintf(opt.message_stream, "Sorry, no passphrase was given for %s\n", inner_where(where).c_str());
    end_program(-1);
  }
  secret->resize(size_t(n));
  return secret;
}

// The payload of a LUKS container. When it cannot be opened the program
// ends, and a wrong passphrase says so; a listing (problem given) only
// notes why.
std::shared_ptr<volume::Channel> unlock(const std::shared_ptr<volume::Channel>& region, const std::string& where,
                                        std::string* problem = nullptr) {
  // The passphrase is fetched anew for each container, so with QLS_KEYFILE set the file is read
  // again each time.
  std::unique_ptr<volume::Secret> secret = passphrase(where);
  std::shared_ptr<volume::Channel> out;
  std::string error;
  volume::LuksOpen result = volume::open_luks(region, secret->data(), secret->size(), out, error);
  if (result == volume::LuksOpen::Opened) return out;
  if (result == volume::LuksOpen::WrongPassphrase) error = "no key slot opens with this passphrase";
  // A null result is possible only for a caller that passes problem. The others use the channel
  // without a test, relying on end_program not to return.
  if (problem != nullptr) {
    *problem = error;
    return nullptr;
  }
  if (result == volume::LuksOpen::WrongPassphrase)
    fprintf(opt.message_stream, "Sorry, no key slot of %s opens with this passphrase\n", inner_where(where).c_str());
  else
    fprintf(opt.message_stream, "Sorry, %s cannot be opened: %s\n", inner_where(where).c_str(), error.c_str());
  end_program(-1);
}

// The volume groups of every plain region and of every container opened
// so far. Warnings are shown once per run.
void assemble_groups(VolumeScan& s) {
  // Started afresh, because a volume group may span plain regions and opened containers, and a
  // newly opened payload can supply a physical volume that was lacking. Containers still locked
  // are left out. The regions must all be added before assemble.
  s.lvm = std::make_unique<volume::LvmScan>();
  for (const FoundRegion& r : s.regions) {
    if (r.opened)
      s.lvm->add(r.opened, inner_where(r.where));
    else if (!r.luks)
      s.lvm->add(r.channel, r.where);
  }
  s.lvm->assemble();
  for (const std::string& w : s.lvm->warnings())
    if (s.warned.insert(w).second) fprintf(opt.message_stream, "%s\n", w.c_str());
}

// Opens every container not yet open: all of them when asked, else only
// with a key file (a listing never asks on the console).
void open_containers(VolumeScan& s, bool ask) {
  if (!ask && pc::machine().getenv("QLS_KEYFILE") == nullptr) return;
  bool changed = false;
  for (FoundRegion& r : s.regions) {
    // A container that failed once is passed over. A listing comes here for partition after
    // partition, and would otherwise repeat the deliberately slow LUKS key derivation each time.
    if (!r.luks || r.opened || !r.problem.empty()) continue;
    volume::LuksInfo info;
    // The header is read first, so that no passphrase is asked for a container whose header is
    // unreadable.
    if (!volume::read_luks_info(*r.channel, info, r.problem)) continue;
    // When asking, no problem is passed, so a failure ends the program; in a listing the reason is
    // stored in the region.
    r.opened = unlock(r.channel, r.where, ask ? nullptr : &r.problem);
    changed = changed || r.opened != nullptr;
    // LUKS inside a logical volume is opened when that volume is chosen.
  }
  if (changed) assemble_groups(s);
}

VolumeScan& volume_scan() {
  if (scan) return *scan;
  scan = std::make_unique<VolumeScan>();
  for (uint16_t drive = kFirstHardDisk; drive <= kLastHardDisk; ++drive) add_drive_regions(drive, *scan);
  // The LUKS marks must be set before assemble_groups, which would otherwise hand the containers
  // to the LVM scan as plain regions.
  for (FoundRegion& r : scan->regions) r.luks = volume::has_luks_magic(*r.channel);
  assemble_groups(*scan);
  return *scan;
}

// The result points into s.regions, so it holds only while that vector does not grow and the scan
// is not reset.
const FoundRegion* region_at(const VolumeScan& s, uint16_t drive, int number) {
  for (const FoundRegion& r : s.regions)
    if (r.drive == drive && r.number == number) return &r;
  return nullptr;
}

void print_luks_line(const FoundRegion& r) {
  volume::LuksInfo info;
  std::string error;
  if (!volume::read_luks_info(*r.channel, info, error)) {
    fprintf(opt.listing_stream, "     LUKS encrypted volume - its header cannot be read: %s\n", error.c_str());
    return;
  }
  fprintf(opt.listing_stream, "     LUKS%d encrypted volume: %s, %u-bit key, %u-byte sectors, UUID %s\n", info.version,
          info.cipher.c_str(), unsigned(info.key_bits), unsigned(info.sector_size), info.uuid.c_str());
}

void list_groups_at(VolumeScan& s, const std::string& where, const char* indent);

void print_group_volumes(const volume::VolumeGroupInfo& g, const char* indent) {
  for (const volume::LogicalVolumeInfo& lv : g.volumes) {
    // Printed in the form that -s accepts, such as -s/dev/vg0/root, so it can be copied from the
    // listing.
    std::string name = "-s/dev/" + g.name + "/" + lv.name;
    std::string kind = lv.kind;
    if (lv.kind == "striped") kind += ", " + std::to_string(lv.stripes) + " stripes";
    // 2048 sectors of 512 bytes make one MB, hence the shift by 11: 20971520 sectors show as 10240
    // MB, and a remainder is dropped.
    fprintf(opt.listing_stream, "%s  LV %-30s %6luMB %s%s%s\n", indent, name.c_str(), (unsigned long)(lv.sectors >> 11),
            kind.c_str(), lv.refusal.empty() ? "" : " - not reached: ", lv.refusal.c_str());
  }
}

void list_groups_at(VolumeScan& s, const std::string& where, const char* indent) {
  volume::VolumeGroupInfo group;
  std::string problem;
  bool found = s.lvm->group_at(where, group, problem);
  // Not found and no problem means that there is no physical volume here, and nothing is printed.
  // Not found with a problem is a physical volume whose group cannot be shown.
  if (!found && problem.empty()) return;
  if (!found) {
    fprintf(opt.listing_stream, "%sLVM physical volume - %s\n", indent, problem.c_str());
    return;
  }
  fprintf(opt.listing_stream, "%sLVM physical volume of volume group %s (%lu of %lu physical volumes found)\n", indent,
          group.name.c_str(), (unsigned long)group.pv_found, (unsigned long)group.pv_count);
  // A group on two partitions lists its volumes under the first one; the second insert finds the
  // name present and prints the reference instead.
  if (s.groups_listed.insert(group.name).second)
    print_group_volumes(group, indent);
  else
    fprintf(opt.listing_stream, "%s  its logical volumes are listed above\n", indent);
}

}  // namespace

// Outside -part this returns before volume_scan, so an ordinary run does not walk all the drives
// here.
void list_volume_contents(int number) {
  if (opt.operation_mode != MODE_PARTITIONS) return;
  VolumeScan& s = volume_scan();
  open_containers(s, false);
  const FoundRegion* r = region_at(s, disk.disk_number, number);
  if (r == nullptr) return;
  if (!r->luks) {
    list_groups_at(s, r->where, "     ");
    return;
  }
  print_luks_line(*r);
  if (r->opened)
    list_groups_at(s, inner_where(r->where), "       ");
  else if (!r->problem.empty())
    fprintf(opt.listing_stream, "       not opened: %s\n", r->problem.c_str());
}

bool list_whole_disk_volume() {
  VolumeScan& s = volume_scan();
  // Region 0 exists only when sector 0 was read and lacks the 55 AA signature.
  const FoundRegion* r = region_at(s, disk.disk_number, 0);
  if (r == nullptr) return false;
  volume::VolumeGroupInfo group;
  std::string problem;
  // LUKS is tested first because a locked container is not in the LVM scan. For LVM, a reported
  // problem also counts: the disk is a physical volume even if its group cannot be shown.
  if (r->luks) {
    fprintf(opt.listing_stream, "----- No partition table: the whole disk is a LUKS encrypted volume\n");
  } else if (s.lvm->group_at(r->where, group, problem) || !problem.empty()) {
    fprintf(opt.listing_stream, "----- No partition table: the whole disk is an LVM physical volume\n");
  } else {
    return false;
  }
  list_volume_contents(0);
  return true;
}

int16_t open_if_encrypted(int16_t status) {
  if (status != 0 || opt.operation_mode == MODE_PARTITIONS) return status;
  // The region is built from the partition start and size in disk, so the partition must have been
  // chosen before this call.
  auto region =
      std::make_shared<volume::DriveRegion>(uint8_t(disk.disk_number), disk.partition_start, disk.partition_size);
  if (!volume::has_luks_magic(*region)) return status;
  std::string where = where_of(disk.disk_number, disk.partition_number);
  // A start of 0 is named as the whole disk whatever the partition number. A partition without a
  // number is named by its position, such as "disk 128 at sector 2048".
  if (disk.partition_start == 0)
    where = where_of(disk.disk_number, 0);
  else if (disk.partition_number == 0)
    where += " at sector " + std::to_string(disk.partition_start);
  selected = unlock(region, where);
  volume::LvmScan inside;
  // A payload that is itself a physical volume holds no file system to read directly, so the
  // program ends here and points to -s.
  if (inside.add(selected, inner_where(where))) {
    fprintf(opt.message_stream,
            "Sorry, %s holds an LVM physical volume - select one of its logical volumes with -s/dev/VG/LV "
            "(qls -part with QLS_KEYFILE lists them)\n",
            inner_where(where).c_str());
    end_program(-1);
  }
  // readdisk adds partition_start to its sector, and the channel already starts at the payload.
  // With an old start of 2048 left in place, sector 2 would be fetched from payload sector 2050.
  // The size becomes the payload's, which keeps the bounds check right.
  disk.partition_start = 0;
  disk.partition_size = selected->sector_count();
  print_message(DEBUG_DISK, "LUKS payload of %lu sectors\n", (unsigned long)disk.partition_size);
  return 0;
}

// Goes to the BIOS directly, so start is an absolute disk sector even when a volume channel is
// selected. A sector that cannot be read counts as not LUKS.
bool holds_luks(uint64_t start) {
  uint8_t sector[SECTOR_SIZE];
  return ExtBiosdisk(2, disk.disk_number, start, 1, sector) == 0 && std::memcmp(sector, "LUKS\xba\xbe", 6) == 0;
}

// Only records the names; examine_volume opens the volume later. A name that does not split leaves
// an earlier choice unchanged.
bool select_volume_name(const char* name) {
  std::string group, lv;
  if (!volume::split_volume_path(name, group, lv)) return false;
  volume_named = true;
  named_group = group;
  named_volume = lv;
  return true;
}

bool volume_selected() { return volume_named; }

int16_t examine_volume() {
  VolumeScan& s = volume_scan();
  std::string error;
  // Tried first with what is already open, so that a volume on plain partitions never costs a
  // passphrase prompt.
  selected = s.lvm->open(named_group, named_volume, error);
  bool containers = false;
  for (const FoundRegion& r : s.regions) containers = containers || (r.luks && !r.opened);
  // A group not found among the plain regions may be inside a container.
  if (!selected && containers) {
    // The containers still locked are opened, with a prompt for each unless a key file is named.
    // This replaces s.lvm when one opens, so the volume must be looked up again.
    open_containers(s, true);
    selected = s.lvm->open(named_group, named_volume, error);
  }
  // Checked before the LUKS test below, so no passphrase is asked for a volume that will be
  // refused. Other modes may open a read-only volume.
  if (selected && opt.operation_mode == MODE_WRITE) {
    for (const volume::VolumeGroupInfo& g : s.lvm->groups())
      for (const volume::LogicalVolumeInfo& lv : g.volumes)
        if (g.name == named_group && lv.name == named_volume && lv.read_only) {
          fprintf(opt.message_stream,
                  "Sorry, logical volume %s/%s is read-only in its metadata - qls does not write to it\n",
                  named_group.c_str(), named_volume.c_str());
          end_program(-1);
        }
  }
  // The payload takes the place of the logical volume as the selected channel, so the size set
  // below is that of the payload.
  if (selected && volume::has_luks_magic(*selected))
    selected = unlock(selected, "logical volume " + named_group + "/" + named_volume);
  if (!selected) {
    fprintf(opt.message_stream, "Sorry, %s cannot be opened: %s\n", opt.drive_name, error.c_str());
    end_program(-1);
  }
  disk.partition_start = 0;
  disk.partition_size = selected->sector_count();
  print_message(DEBUG_DISK, "Logical volume %s/%s of %lu sectors\n", named_group.c_str(), named_volume.c_str(),
                (unsigned long)disk.partition_size);
  return 0;
}

// The pointer is borrowed from selected and ends with it; callers fetch it for each transfer
// rather than keep it.
volume::Channel* volume_channel() { return selected.get(); }

// Part of reset_disk_state. Dropping the scan makes the next use walk the drives again, and
// clearing selected returns sector access to the BIOS.
void reset_volume_state() {
  scan.reset();
  volume_named = false;
  named_group.clear();
  named_volume.clear();
  selected.reset();
}
