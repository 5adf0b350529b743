#include "tools/common/allocator.h"

#ifdef TESSEL_WITH_MIMALLOC
#include <dlfcn.h>
#include <mimalloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// The entry points of a privately loaded mimalloc; all null when it is not
// installed, and every block then comes from glibc.
struct Mimalloc {
  decltype(&mi_malloc) malloc = nullptr;
  decltype(&mi_malloc_aligned) malloc_aligned = nullptr;
  decltype(&mi_free) free = nullptr;
  decltype(&mi_is_in_heap_region) owns = nullptr;
  decltype(&mi_option_enable) enable = nullptr;
  decltype(&mi_option_disable) disable = nullptr;

  bool loaded() const { return malloc != nullptr; }
};

Mimalloc load_mimalloc() {
  Mimalloc m;
  // Never closed: blocks it gave out live until the process ends.
  void* library = ::dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return m;
  const auto find = [&](auto& entry, const char* name) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(::dlsym(library, name));
    return entry != nullptr;
  };
  Mimalloc found;
  if (find(found.malloc, "mi_malloc") && find(found.malloc_aligned, "mi_malloc_aligned") &&
      find(found.free, "mi_free") && find(found.owns, "mi_is_in_heap_region") &&
      find(found.enable, "mi_option_enable") && find(found.disable, "mi_option_disable")) {
    m = found;
    // Before its first block: mimalloc reads an option when it first needs
    // it, and a segment reserved without huge pages keeps its small pages.
    // The first segment holds the first 32 MiB the program touches, and on
    // this kind of machine faulting it in page by page took longer than
    // decoding a 100 MB snapshot.
    m.disable(mi_option_show_errors);
    m.disable(mi_option_verbose);
    m.enable(mi_option_large_os_pages);
  }
  return m;
}

// Loaded by the first allocation, which may come before main.
const Mimalloc& mimalloc() {
  static const Mimalloc m = load_mimalloc();
  return m;
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

// Set before the first block glibc serves while mimalloc is loaded (when
// mimalloc runs out). Until then every block is mimalloc's, and freeing one
// need not ask mimalloc whether it owns it, which was a tenth of the cost of
// a free. The flag is set before the block is handed out, so whoever frees
// the block sees it.
std::atomic<bool> glibc_blocks{false};

void* try_allocate(std::size_t size, std::size_t alignment) noexcept {
  const Mimalloc& m = mimalloc();
  if (size == 0) size = 1;
  if (m.loaded()) {
    void* p = alignment <= kPlain ? m.malloc(size) : m.malloc_aligned(size, alignment);
    if (p != nullptr) return p;
    glibc_blocks.store(true, std::memory_order_release);
  }
  if (alignment <= kPlain) return std::malloc(size);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  return rounded < size ? nullptr : std::aligned_alloc(alignment, rounded);
}

void* allocate(std::size_t size, std::size_t alignment) {
  while (true) {
    if (void* p = try_allocate(size, alignment)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_nothrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  const Mimalloc& m = mimalloc();
  if (m.loaded() && (!glibc_blocks.load(std::memory_order_acquire) || m.owns(p))) {
    m.free(p);
  } else {
    std::free(p);
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size, kPlain);
}
void* operator new[](std::size_t size) {
  return allocate(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, kPlain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
#endif

namespace tessel::tools {

void configure_allocator() {
#ifdef TESSEL_WITH_MIMALLOC
  (void)mimalloc();
#endif
}

bool mimalloc_serves_new() {
#ifdef TESSEL_WITH_MIMALLOC
  return mimalloc().loaded();
#else
  return false;
#endif
}

}  // namespace tessel::tools
