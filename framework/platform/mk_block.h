// An owner for blocks of the host allocator (MKallocI), freed with MKfree
// when the owner goes out of scope, so that a reader's every early return
// releases what it allocated.
#ifndef RSFORMATS_PLATFORM_MK_BLOCK_H
#define RSFORMATS_PLATFORM_MK_BLOCK_H

#include <cstddef>
#include <cstdint>
#include <utility>

#include "host_runtime/hostlib40.h"

template <class T = uint8_t>
class MKBlock {
 public:
  MKBlock() = default;
  // Takes ownership of a block from MKallocI (or null).
  explicit MKBlock(void* block) : p_(static_cast<T*>(block)) {}
  ~MKBlock() { reset(); }
  MKBlock(MKBlock&& other) noexcept : p_(other.release()) {}
  MKBlock& operator=(MKBlock&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  MKBlock(const MKBlock&) = delete;
  MKBlock& operator=(const MKBlock&) = delete;

  // A zero-filled block of count elements in place of the one held; false
  // (and nothing held) when the size overflows or the allocator refuses.
  // A count of 0 allocates one element, so that success always holds a block.
  bool Allocate(uint64_t count) {
    reset();
    uint64_t bytes;
    if (__builtin_mul_overflow(count ? count : 1, uint64_t(sizeof(T)), &bytes)) return false;
    p_ = static_cast<T*>(MKallocI(bytes, MK_ZERO_FILL));
    return p_ != nullptr;
  }

  T* get() const { return p_; }
  T& operator[](size_t i) const { return p_[i]; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Gives up ownership without freeing.
  T* release() { return std::exchange(p_, nullptr); }
  void reset(T* block = nullptr) {
    if (p_) MKfree(p_);
    p_ = block;
  }

 private:
  T* p_ = nullptr;
};

#endif  // RSFORMATS_PLATFORM_MK_BLOCK_H
