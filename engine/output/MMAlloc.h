#pragma once
// TMMAllocator: the buffer pool of the output device. Blocks are handed back,
// not freed, when playing stops, so the next start reuses them without
// allocating. All operations take the pool's own lock; any thread.
#include <cstdint>
#include <mutex>
#include <vector>

// Allocation flags of AllocBuffer.
constexpr uint32_t GMEM_FIXED = 0x0000;
constexpr uint32_t GMEM_ZEROINIT = 0x0040;
constexpr uint32_t GHND_ZEROFIXED = GMEM_FIXED | GMEM_ZEROINIT;

class TMMAllocator {
 public:
  TMMAllocator() = default;
  TMMAllocator(const TMMAllocator&) = delete;
  TMMAllocator& operator=(const TMMAllocator&) = delete;
  ~TMMAllocator();

  // A free block of exactly size bytes, else the first free one that is
  // larger, else a new block (zero-filled with GMEM_ZEROINIT). Null when
  // memory runs out.
  void* AllocBuffer(uint32_t flags, uint32_t size);
  // Gives the block back to the pool and clears the caller's pointer; a
  // block the pool does not know is ignored.
  void ReleaseBuffer(void*& block);
  // Frees every block, last first.
  void FreeAllBuffers();

  // For tests and diagnostics.
  int32_t Count() const;
  int32_t UseCount(const void* block) const;

 private:
  struct Entry {
    void* block;
    uint32_t size;
    int32_t useCount;
  };
  mutable std::mutex m_lock;
  std::vector<Entry> m_entries;
};
