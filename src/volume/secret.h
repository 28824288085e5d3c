// A buffer for key material: locked in memory, wiped when it goes, never
// copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace volume {

class Secret {
 public:
  explicit Secret(size_t capacity);
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Within the capacity only.
  void resize(size_t size) { size_ = size <= capacity_ ? size : capacity_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_;
  size_t size_;
};

}  // namespace volume
