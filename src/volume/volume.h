// Volumes: channels of 512-byte sectors stacked over the BIOS drives (a
// region of a drive, a logical volume's map of segments, a decrypting
// channel), each with the small interface of a medium.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace volume {

constexpr uint32_t kSectorSize = 512;

// A channel of 512-byte sectors. Every request is checked against the
// channel's size by the channel itself, so nothing above can reach past it.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual uint64_t sector_count() const = 0;
  // Transfers exactly count sectors or fails; false on any failure,
  // including a request that reaches past the channel's end.
  virtual bool read(uint64_t lba, uint32_t count, uint8_t* buffer) = 0;
  virtual bool write(uint64_t lba, uint32_t count, const uint8_t* buffer) = 0;
  // Puts what was written on the media below.
  virtual bool flush() = 0;
};

// True when [lba, lba + count) lies inside a channel of size sectors,
// written so that no sum can wrap.
inline bool inside(uint64_t lba, uint64_t count, uint64_t size) { return lba <= size && count <= size - lba; }

// Sectors [start, start + count) of a BIOS drive: a partition or a whole disk.
class DriveRegion : public Channel {
 public:
  DriveRegion(uint8_t drive, uint64_t start, uint64_t count) : drive_(drive), start_(start), count_(count) {}
  uint64_t sector_count() const override { return count_; }
  bool read(uint64_t lba, uint32_t count, uint8_t* buffer) override;
  bool write(uint64_t lba, uint32_t count, const uint8_t* buffer) override;
  bool flush() override;
  uint8_t drive() const { return drive_; }
  uint64_t start() const { return start_; }

 private:
  uint8_t drive_;
  uint64_t start_;
  uint64_t count_;
};

// Sectors [start, start + count) of another channel (a LUKS payload).
class SubChannel : public Channel {
 public:
  SubChannel(std::shared_ptr<Channel> below, uint64_t start, uint64_t count)
      : below_(std::move(below)), start_(start), count_(count) {}
  uint64_t sector_count() const override { return count_; }
  bool read(uint64_t lba, uint32_t count, uint8_t* buffer) override {
    return inside(lba, count, count_) && below_->read(start_ + lba, count, buffer);
  }
  bool write(uint64_t lba, uint32_t count, const uint8_t* buffer) override {
    return inside(lba, count, count_) && below_->write(start_ + lba, count, buffer);
  }
  bool flush() override { return below_->flush(); }

 private:
  std::shared_ptr<Channel> below_;
  uint64_t start_;
  uint64_t count_;
};

// Little- and big-endian fields of on-disk records.
inline uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t load_le64(const uint8_t* p) { return uint64_t(load_le32(p)) | (uint64_t(load_le32(p + 4)) << 32); }
inline uint16_t load_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t load_be64(const uint8_t* p) { return (uint64_t(load_be32(p)) << 32) | load_be32(p + 4); }
inline void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace volume
