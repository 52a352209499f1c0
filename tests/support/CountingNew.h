#pragma once
// Counts the allocations a thread makes through operator new while its
// t_countAllocations is on. Include in exactly one source file of a test
// program: it replaces the program's global allocation functions (with
// malloc and free, which the sanitizers still watch).
#include <cstdlib>
#include <new>

namespace testsupport {

inline thread_local bool t_countAllocations = false;
inline thread_local long t_allocations = 0;

inline void* CountedAllocate(std::size_t n) noexcept {
  if (t_countAllocations) ++t_allocations;
  return std::malloc(n ? n : 1);
}

}  // namespace testsupport

void* operator new(std::size_t n) {
  if (void* p = testsupport::CountedAllocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return testsupport::CountedAllocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return testsupport::CountedAllocate(n); }
// The pairs are malloc and free here; GCC, seeing both inlined, takes them
// for operator new and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
