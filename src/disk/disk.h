// Disk access: sector access through the BIOS disk services, the drive
// examination with the partition-table walk, and the Windows 9x volume lock
// and long-file-name create.
#pragma once

#include <cstdint>

#include "qls.h"

// Disk-access state; one instance for the run.
struct DiskState {
  uint16_t disk_number;       // BIOS drive: 0, 1 floppies; 0x80.. hard disks
  uint16_t partition_number;  // 1..99, or 0 for the first Linux partition
  // A number past 99 in the drive name: it names the GUID
  // partition table's entry of that number when there is one; 0 for none.
  uint32_t guid_entry_number;
  uint64_t partition_start;   // absolute sector of the selected partition
  uint64_t partition_size;    // its sectors
  uint16_t heads;
  uint16_t sectors;
  uint16_t cylinders;
  uint16_t extensions_flag;
};
extern DiskState disk;

constexpr uint16_t SECTOR_SIZE = 512;

inline bool is_hard_disk() { return disk.disk_number >= 0x80; }

// The single gateway to the BIOS disk services: command 2 read, 3 write,
// 8 geometry, 0x41 extensions check. Returns the BIOS status, 0 = success.
uint16_t ExtBiosdisk(uint16_t command, uint16_t drive, uint64_t sector, uint16_t count, uint8_t* buffer);

// The disk's size in sectors as the extended drive parameters (INT 13h
// 48h) give it, asked without touching the geometry or the extensions
// flag; 0 when the BIOS of the drive has no extensions.
uint64_t disk_sector_count(uint16_t drive);

// Any byte range of the selected partition, addressed by the sector relative
// to its start and the byte offset into that sector. Result: size on
// success, 0 when the sectors could not be moved, -1 without memory.
// Reads are patched by the read overlay, when one is set.
int32_t readdisk(void* destination, uint64_t sector, uint16_t offset, uint32_t size);
// The same bytes as the disk holds them, overlay or not.
int32_t read_unpatched(void* destination, uint64_t sector, uint16_t offset, uint32_t size);
// Goes to the write capture when one is set, else to the disk.
int32_t writedisk(const void* source, uint64_t sector, uint16_t offset, uint32_t size);
// Straight to the disk, past any capture: file data, which reaches its
// place before the journal commits what makes it reachable, and the
// journal's own blocks.
int32_t write_in_place(const void* source, uint64_t sector, uint16_t offset, uint32_t size);

// A layer above the sector access that holds newer copies of some of the
// partition's blocks than the disk does (a journal's committed blocks that
// Linux has not yet put in their places) lays them over every read.
class ReadOverlay {
 public:
  virtual ~ReadOverlay() = default;
  // Puts the overlay's bytes for the partition's bytes [byte, byte + size)
  // into destination, which holds what the disk has there. False when
  // they cannot be read.
  virtual bool patch(uint8_t* destination, uint64_t byte, uint32_t size) = 0;
};
// Not owned; null removes it. reset_disk_state removes it too.
void set_read_overlay(ReadOverlay* overlay);
// Grows with every write to any disk and every change of the overlay: what
// was read before is stale once it has moved.
uint64_t disk_changes();

// A layer that takes the metadata writes of an operation instead of the
// disk, to put them there later as one transaction of the journal.
class WriteCapture {
 public:
  virtual ~WriteCapture() = default;
  // Takes the bytes for the partition's bytes [byte, byte + size). False,
  // after a message, when they cannot be taken.
  virtual bool capture(const uint8_t* source, uint64_t byte, uint32_t size) = 0;
};
// Not owned; null removes it. reset_disk_state removes it too.
void set_write_capture(WriteCapture* capture);

// Puts everything written so far on the disk itself, so that no later write
// can reach it first: the writing operations call it wherever the order of
// their writes matters. 0, or -1 after a message when that cannot be
// promised: the flush failed, or a write since the last flush did. While a
// write capture is set, the order is the transaction's: nothing is flushed.
int16_t flushdisk();

// Prepares the selected disk: extensions, geometry, partition walk. 0 when
// ready (or its listing is done), -1 when the geometry cannot be read.
int16_t examine_drive();

// A drive name of the form /dev/VG/LV or /dev/mapper/VG-LV selects that
// logical volume; true when the name is one (nothing is read yet).
bool select_volume_name(const char* name);
bool volume_selected();
// Finds the selected logical volume on the drives and makes it the
// partition that the sector access reaches; the program ends when it
// cannot be opened.
int16_t examine_volume();
// Back to no volume (reset_disk_state does it too).
void reset_volume_state();

// Lock (action 1) or unlock (any other) the physical disk under Windows 9x.
uint16_t volume_lock(uint8_t action);

// Back to the state at program start.
void reset_disk_state();

// Creates or truncates a host file for the read operation; handle or -1.
int long_name_create(const char* name);
