// Sector access: every byte the program moves to or from a disk passes
// through ExtBiosdisk, readdisk and writedisk.
#include <cstring>

#include "disk/disk.h"
#include "disk/volumes.h"
#include "platform/pc.h"
#include "volume/volume.h"

DiskState disk;

namespace {

constexpr int kAttempts = 3;
// One request spans at most 127 sectors: its byte count must fit 16 bits.
constexpr uint32_t kMaxRequestSectors = 127;

bool cylinder_message_shown = false;
// A write since the last flush that did not reach the disk: what follows
// must not be written behind its back.
bool write_failed = false;
// Newer copies of some blocks, laid over every read (a journal to replay).
ReadOverlay* read_overlay = nullptr;
WriteCapture* write_capture = nullptr;

uint16_t classic_transfer(uint16_t command, uint8_t drive, uint64_t sector, uint16_t count, uint8_t* buffer) {
  uint32_t per_cylinder = uint32_t(disk.heads * disk.sectors) & 0xFFFF;
  if (per_cylinder == 0 || disk.sectors == 0 || disk.heads == 0) return pc::kBadCommand;
  // Only ten cylinder bits reach the classic services; a higher cylinder
  // would silently address another sector, so the request is never made.
  // The test comes before any narrowing, which would wrap a far cylinder
  // onto a near one.
  uint64_t cylinder = sector / per_cylinder;
  uint8_t head = uint8_t((sector / disk.sectors) % disk.heads);
  uint8_t sector_in_track = uint8_t(sector % disk.sectors + 1);
  if (cylinder > 1023) {
    if (!cylinder_message_shown) {
      fprintf(opt.message_stream,
              "Sector %lu lies beyond cylinder 1023, which the classic BIOS disk services cannot reach - try -ext\n",
              (unsigned long)sector);
      cylinder_message_shown = true;
    }
    return pc::kSectorNotFound;
  }
  pc::Bios& bios = pc::machine().bios;
  if (command == 2) return bios.read_chs(drive, uint16_t(cylinder), head, sector_in_track, uint8_t(count), buffer);
  if (command == 3) return bios.write_chs(drive, uint16_t(cylinder), head, sector_in_track, uint8_t(count), buffer);
  return pc::kBadCommand;
}

uint16_t extended_geometry(uint8_t drive) {
  pc::ExtParams params;
  if (pc::machine().bios.get_ext_params(drive, params) != pc::kOk) return 1;
  disk.cylinders = uint16_t(params.cylinders);
  disk.heads = uint16_t(params.heads);
  disk.sectors = uint16_t(params.sectors);
  if (opt.operation_mode == MODE_PARTITIONS) {
    if ((params.info_flags & 0x02) == 0)
      fprintf(opt.listing_stream, "----- Bios Extension Drive Parameter CHS invalid-----\n");
    if (params.info_flags & 0x40)
      fprintf(opt.listing_stream, "----- Bios Extension Drive Parameter CHS set to maximum -----\n");
  }
  return 0;
}

uint16_t classic_geometry(uint8_t drive) {
  pc::ClassicParams params;
  pc::Status status = pc::machine().bios.get_params(drive, params);
  disk.heads = uint16_t(params.max_head + 1);
  disk.cylinders = uint16_t((((params.cl & 0xC0) << 2) | params.ch) + 1);
  disk.sectors = uint16_t(params.cl & 0x3F);
  return status;
}

// Sectors to move for a request: whole sectors covering offset + size, at
// least two on a hard disk and one on a floppy.
uint32_t request_sectors(uint16_t offset, uint32_t size) {
  uint32_t nsects = uint32_t((uint64_t(offset) + size + SECTOR_SIZE - 1) / SECTOR_SIZE);
  uint32_t minimum = is_hard_disk() ? 2 : 1;
  return nsects < minimum ? minimum : nsects;
}

// The file system must never make us touch a neighbouring partition.
bool inside_partition(uint64_t sector, uint32_t nsects, const char* routine) {
  // Written so that no sum can wrap, whatever sector a damaged file system names.
  if (sector <= disk.partition_size && nsects <= disk.partition_size - sector) return true;
  fprintf(opt.message_stream, "Request in %s for sectors %lu to %lu lies outside the partition of %lu sectors\n",
          routine, (unsigned long)sector, (unsigned long)(sector + nsects - 1), (unsigned long)disk.partition_size);
  return false;
}

}  // namespace

namespace {
uint64_t changes = 0;
}  // namespace

uint64_t disk_changes() { return changes; }

uint16_t ExtBiosdisk(uint16_t command, uint16_t drive, uint64_t sector, uint16_t count, uint8_t* buffer) {
  if (command == 3) ++changes;
  if (disk.extensions_flag) {
    if (command == 8) command = 0x48;
    else if (command == 2) command = 0x42;
    else if (command == 3) command = 0x43;
  }
  print_message(DEBUG_DISK, "Calling ExtBiosdisk with cmd=%X   LBA=%ld\n", command, long(sector));
  uint8_t bios_drive = uint8_t(drive);
  pc::Bios& bios = pc::machine().bios;
  switch (command) {
    case 0x41:
      return bios.extensions_present(bios_drive) ? 0 : 1;
    case 0x48:
      return extended_geometry(bios_drive);
    case 0x42:
      return bios.read_lba(bios_drive, sector, count, buffer) == pc::kOk ? 0 : 1;
    case 0x43:
      return bios.write_lba(bios_drive, sector, count, buffer) == pc::kOk ? 0 : 1;
    case 8:
      return classic_geometry(bios_drive);
    default:
      return classic_transfer(command, bios_drive, sector, count, buffer);
  }
}

namespace {

// A read (command 2) or write (3) of the partition's sectors: through the
// selected volume's channel when there is one, else by the BIOS.
uint16_t move_sectors(uint16_t command, uint64_t absolute, uint32_t nsects, uint8_t* buffer) {
  volume::Channel* channel = volume_channel();
  if (channel == nullptr) return ExtBiosdisk(command, disk.disk_number, absolute, uint16_t(nsects), buffer);
  if (command == 3) {
    ++changes;
    return channel->write(absolute, nsects, buffer) ? 0 : 1;
  }
  return channel->read(absolute, nsects, buffer) ? 0 : 1;
}

}  // namespace

int32_t readdisk(void* destination, uint64_t sector, uint16_t offset, uint32_t size) {
  int32_t n = read_unpatched(destination, sector, offset, size);
  if (n <= 0 || read_overlay == nullptr) return n;
  if (read_overlay->patch(static_cast<uint8_t*>(destination), sector * SECTOR_SIZE + offset, size)) return n;
  fprintf(opt.message_stream, "Disk problem in the journal, at sector %lu\n", (unsigned long)sector);
  return 0;
}

void set_read_overlay(ReadOverlay* overlay) {
  read_overlay = overlay;
  ++changes;
}

int32_t read_unpatched(void* destination, uint64_t sector, uint16_t offset, uint32_t size) {
  print_message(DEBUG_DISK, "--------Executing 'readdisk'----size:%lu--lba:%lu--offset:%u\n", (unsigned long)size,
                (unsigned long)sector, offset);
  uint32_t nsects = request_sectors(offset, size);
  // Whole sectors go straight into the caller's buffer: file data is then
  // copied no more often than it must be.
  bool direct = offset == 0 && uint64_t(nsects) * SECTOR_SIZE == size;
  MemoryBlock block = nsects > kMaxRequestSectors ? nullptr
                      : direct                    ? MemoryBlock()
                                                  : take_memory(nsects * SECTOR_SIZE);
  uint8_t* bounce = direct && nsects <= kMaxRequestSectors ? static_cast<uint8_t*>(destination) : block.get();
  if (bounce == nullptr) {
    fprintf(opt.message_stream, "Memory allocation failed in readdisk\n");
    return -1;
  }
  uint64_t absolute = disk.partition_start + sector;
  print_message(DEBUG_DISK, "--------Reading----disk_no:%u  nsects=%u  lba:%ld  offset:%u\n", disk.disk_number,
                unsigned(nsects), long(absolute), offset);
  if (!inside_partition(sector, nsects, "readdisk")) {
    return 0;
  }
  uint16_t status = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    status = move_sectors(2, absolute, nsects, bounce);
    if (status == 0) break;
  }
  if (status != 0) {
    fprintf(opt.message_stream, "Read Error %xh in readdisk - lba=%ld offset=%d  no_sect:%u\n", status,
            long(absolute), offset, unsigned(nsects));
    return 0;
  }
  if (!direct) std::memcpy(destination, bounce + offset, size);
  return int32_t(size);
}

int32_t writedisk(const void* source, uint64_t sector, uint16_t offset, uint32_t size) {
  ++changes;  // a captured write changes what reads see as well
  if (write_capture == nullptr) return write_in_place(source, sector, offset, size);
  print_message(DEBUG_DISK, "--------Capturing 'writedisk'----size:%lu--lba:%lu--offset:%u\n", (unsigned long)size,
                (unsigned long)sector, offset);
  if (!inside_partition(sector, request_sectors(offset, size), "writedisk")) return 0;
  if (write_capture->capture(static_cast<const uint8_t*>(source), sector * SECTOR_SIZE + offset, size))
    return int32_t(size);
  return 0;
}

void set_write_capture(WriteCapture* capture) { write_capture = capture; }

int32_t write_in_place(const void* source, uint64_t sector, uint16_t offset, uint32_t size) {
  print_message(DEBUG_DISK, "--------Executing 'writedisk'----size:%lu--lba:%lu--offset:%u\n", (unsigned long)size,
                (unsigned long)sector, offset);
  uint32_t nsects = request_sectors(offset, size);
  // A request that replaces whole sectors keeps nothing of them: it needs
  // neither the pre-read nor a bounce buffer.
  bool whole = offset == 0 && uint64_t(nsects) * SECTOR_SIZE == size;
  MemoryBlock block = nsects <= kMaxRequestSectors && !whole ? take_memory(nsects * SECTOR_SIZE) : nullptr;
  uint8_t* bounce = whole && nsects <= kMaxRequestSectors ? const_cast<uint8_t*>(static_cast<const uint8_t*>(source))
                                                          : block.get();
  if (bounce == nullptr) {
    fprintf(opt.message_stream, "Memory allocation failed in writedisk\n");
    write_failed = true;
    return -1;
  }
  if (!inside_partition(sector, nsects, "writedisk")) {
    write_failed = true;
    return 0;
  }
  uint64_t absolute = disk.partition_start + sector;
  uint16_t status = 0;
  // Read-modify-write: the bytes of the sectors that the request does not
  // replace must come from the disk, never from a stale buffer.
  for (int attempt = 0; attempt < kAttempts && !whole; ++attempt) {
    status = move_sectors(2, absolute, nsects, bounce);
    if (status == 0) break;
  }
  if (status != 0) {
    fprintf(opt.message_stream, "Read Error %xh in writedisk\n", status);
    write_failed = true;
    return 0;
  }
  if (!whole) std::memcpy(bounce + offset, source, size);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    status = move_sectors(3, absolute, nsects, bounce);
    if (status == 0) break;
  }
  if (status == 0) return int32_t(size);
  write_failed = true;
  if (status == 3) {
    fprintf(opt.message_stream,
            "Write Error %xh in writedisk - Disk is write protected !\nQput does not work in a DOS box under Windows 9x\n",
            status);
    end_program(-1);
  }
  fprintf(opt.message_stream, "Write Error %xh in writedisk - lba=%ld  no_sect:%u\n", status, long(absolute),
          unsigned(nsects));
  return 0;
}

uint64_t disk_sector_count(uint16_t drive) {
  uint8_t bios_drive = uint8_t(drive);
  pc::Bios& bios = pc::machine().bios;
  pc::ExtParams params;
  if (!bios.extensions_present(bios_drive) || bios.get_ext_params(bios_drive, params) != pc::kOk) return 0;
  print_message(DEBUG_DISK, "Disk %u has %lu sectors\n", drive, (unsigned long)params.total_sectors);
  return params.total_sectors;
}

int16_t flushdisk() {
  print_message(DEBUG_DISK, "--------Executing 'flushdisk'----disk_no:%u\n", disk.disk_number);
  if (write_failed) {
    fprintf(opt.message_stream, "A write to the disk failed - qls writes nothing more, so that what reached the disk "
                                "stays in order\n");
    return -1;
  }
  // While writes are captured for a journal transaction, only file data
  // reaches the disk, and it need only be there before the commit, whose
  // own flush sees to that.
  if (write_capture != nullptr) return 0;
  volume::Channel* channel = volume_channel();
  pc::Status status = channel != nullptr ? (channel->flush() ? pc::kOk : pc::Status(1))
                                         : pc::machine().bios.flush(uint8_t(disk.disk_number));
  if (status == pc::kOk) return 0;
  write_failed = true;
  fprintf(opt.message_stream, "Flush Error %xh in flushdisk - what was written may not be on the disk\n", status);
  return -1;
}

void reset_disk_state() {
  disk = DiskState{};
  read_overlay = nullptr;
  write_capture = nullptr;
  cylinder_message_shown = false;
  write_failed = false;
  reset_volume_state();
}
