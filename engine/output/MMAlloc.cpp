/*
 * Keeps every block it ever hands out in a list of entries, each with its size and use count.
 * AllocBuffer reuses an idle entry before allocating, ReleaseBuffer only lowers the count, and
 * just FreeAllBuffers returns memory. One mutex guards the list.
 */
#include "engine/output/MMAlloc.h"

#include <cstdlib>
#include <new>

TMMAllocator::~TMMAllocator() { FreeAllBuffers(); }

void* TMMAllocator::AllocBuffer(uint32_t flags, uint32_t size) {
  std::lock_guard<std::mutex> guard(m_lock);
  Entry* fit = nullptr;
  for (auto& e : m_entries) {
    if (e.useCount == 0 && e.size == size) {
      fit = &e;
      break;
    }
  }
  // Second pass: the first idle larger block, which keeps its recorded size; a request for 4096
  // bytes may get an 8192-byte block.
  if (!fit) {
    for (auto& e : m_entries) {
      if (e.useCount == 0 && e.size >= size) {
        fit = &e;
        break;
      }
    }
  }
  if (fit) {
    ++fit->useCount;
    return fit->block;
  }
  // A zero size still allocates one byte, yet the entry records size 0.
  void* block = (flags & GMEM_ZEROINIT) ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
  if (!block) return nullptr;
  // Frees the block if recording it fails, so no untracked block remains.
  try {
    m_entries.push_back({block, size, 1});
  } catch (const std::bad_alloc&) {
    std::free(block);
    return nullptr;
  }
  return block;
}

void TMMAllocator::ReleaseBuffer(void*& block) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto& e : m_entries) {
    if (e.block == block) {
      // The count never goes below zero, and the block stays listed for reuse.
      if (e.useCount > 0) --e.useCount;
      block = nullptr;
      return;
    }
  }
}

void TMMAllocator::FreeAllBuffers() {
  std::lock_guard<std::mutex> guard(m_lock);
  while (!m_entries.empty()) {
    std::free(m_entries.back().block);
    m_entries.pop_back();
  }
}

int32_t TMMAllocator::Count() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return static_cast<int32_t>(m_entries.size());
}

int32_t TMMAllocator::UseCount(const void* block) const {
  std::lock_guard<std::mutex> guard(m_lock);
  for (const auto& e : m_entries) {
    if (e.block == block) return e.useCount;
  }
  return -1;
}
