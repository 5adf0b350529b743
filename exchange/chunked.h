#pragma once
// Chunked<T>: a sequence held in shared, copy-on-write chunks of 128 elements.
//
// What it promises
// - Value semantics: a copy is an independent sequence. Changing one copy
//   never changes another; chunks are shared only while nobody writes them.
// - Layout: element i lives at position i % 128 of chunk i / 128. Every chunk
//   but the last holds exactly 128 elements, the last holds 1..128, and an
//   empty sequence has no chunk at all.
// - Sharing survives edits at the end: after truncate + push, or an insert /
//   remove at position p, every chunk wholly before the edited one is still
//   the very buffer the other copies hold.
//
// What it costs
// - Copy: one reference increment per chunk (about n / 128) plus one small
//   array of handles; no element is copied.
// - push: amortised O(1); copies at most the last chunk (when shared).
// - truncate: O(1) handle releases per dropped chunk, and copies at most the
//   last kept chunk.
// - insert / remove at p: O(n - p); copies the chunks from p's chunk to the
//   end when they are shared.
// - Indexed read: the handle array, then the chunk. Iteration walks chunk by
//   chunk.
// - Single-threaded: the reference counts are plain integers, so copies that
//   share a chunk must be made, written and dropped by one thread.
//
// A chunk made private by copy-on-write has room for exactly its elements; a
// chunk created fresh has room for 8; both double as they fill, up to 128.
// Elements must be trivially copyable: chunks move them with memcpy.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessel::exchange {

template <class T>
class Chunked {
  // Chunks are copied and grown with memcpy and never destroyed element by
  // element.
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  static constexpr uint64_t kChunkSize = 128;

 private:
  // A chunk's elements and, apart, its bookkeeping. A handle holds both
  // pointers, so a read goes from the handle array straight to the element:
  // one dependent load fewer than through a shared vector (handle, vector,
  // buffer), and the scheduler's searches read mostly cold tiles, where every
  // such load is a cache miss. The elements get a block of their own so that
  // a full chunk is a whole size class (a header in front of 128 words would
  // round 524 bytes up to 640).
  struct Meta {
    uint32_t refs = 1;
    uint32_t size = 0;
    uint32_t capacity = 0;
  };
  struct Handle {
    T* data = nullptr;
    Meta* meta = nullptr;

    // A chunk of room `capacity` holding a copy of `values`.
    static Handle make(uint32_t capacity, std::span<const T> values) {
      assert(values.size() <= capacity && capacity <= kChunkSize);
      // The bookkeeping is owned until the elements' block is in hand too,
      // so that running out of memory leaks neither.
      auto meta = std::make_unique<Meta>(Meta{1, static_cast<uint32_t>(values.size()), capacity});
      Handle h{std::allocator<T>().allocate(capacity), meta.release()};
      if (!values.empty()) std::memcpy(h.data, values.data(), sizeof(T) * values.size());
      return h;
    }
    void release() const {
      if (--meta->refs != 0) return;
      std::allocator<T>().deallocate(data, meta->capacity);
      delete meta;
    }
    std::span<const T> values() const { return {data, meta->size}; }
  };

 public:
  // Forward iterator over the elements, chunk by chunk. Position (chunk k,
  // offset o) is element k * 128 + o; moving past offset 127 steps to the
  // next chunk, so the position after the last element is (len / 128,
  // len % 128) whether or not the last chunk is full.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;

    reference operator*() const { return chunk_->data[offset_]; }
    pointer operator->() const { return &chunk_->data[offset_]; }
    const_iterator& operator++() {
      if (++offset_ == kChunkSize) {
        ++chunk_;
        offset_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.chunk_ == b.chunk_ && a.offset_ == b.offset_;
    }

   private:
    friend class Chunked;
    const_iterator(const Handle* chunk, uint64_t offset) : chunk_(chunk), offset_(offset) {}

    const Handle* chunk_ = nullptr;
    uint64_t offset_ = 0;
  };
  using iterator = const_iterator;

  Chunked() = default;
  Chunked(std::initializer_list<T> values) { extend(values); }
  Chunked(const Chunked& other) : chunks_(other.chunks_), len_(other.len_) {
    for (const Handle& h : chunks_) ++h.meta->refs;
  }
  Chunked(Chunked&& other) noexcept
      : chunks_(std::move(other.chunks_)), len_(std::exchange(other.len_, 0)) {
    other.chunks_.clear();
  }
  Chunked& operator=(const Chunked& other) {
    if (this != &other) *this = Chunked(other);
    return *this;
  }
  Chunked& operator=(Chunked&& other) noexcept {
    if (this != &other) {
      release_all();
      chunks_ = std::move(other.chunks_);
      other.chunks_.clear();
      len_ = std::exchange(other.len_, 0);
    }
    return *this;
  }
  ~Chunked() { release_all(); }

  uint64_t len() const { return len_; }
  bool empty() const { return len_ == 0; }

  const T& operator[](uint64_t i) const {
    assert(i < len_);
    return chunks_[i / kChunkSize].data[i % kChunkSize];
  }
  const T& back() const {
    assert(len_ > 0);
    return chunks_.back().data[(len_ - 1) % kChunkSize];
  }

  // Writable access to element i; the chunk holding it becomes private.
  T& at_mut(uint64_t i) {
    assert(i < len_);
    return make_private(i / kChunkSize).data[i % kChunkSize];
  }
  void set(uint64_t i, T value) { at_mut(i) = std::move(value); }

  void push(T value) {
    if (len_ % kChunkSize == 0) append_new_chunk();
    const Handle& last = make_private(chunks_.size() - 1, 1);
    last.data[last.meta->size++] = value;
    ++len_;
  }

  // Inserts before position `index`; requires index <= len().
  void insert(uint64_t index, T value) {
    assert(index <= len_);
    if (index == len_) {
      push(value);
      return;
    }
    // Every chunk from the insertion point on takes the element before it and
    // hands its last one on; a full last chunk hands it to a new chunk.
    uint64_t k = index / kChunkSize;
    uint64_t at = index % kChunkSize;
    T carry = value;
    for (;; ++k, at = 0) {
      if (k == chunks_.size()) append_new_chunk();
      if (chunks_[k].meta->size < kChunkSize) {
        const Handle& chunk = make_private(k, 1);
        T* d = chunk.data;
        std::memmove(d + at + 1, d + at, sizeof(T) * (chunk.meta->size - at));
        d[at] = carry;
        ++chunk.meta->size;
        break;
      }
      T* d = make_private(k).data;
      const T out = d[kChunkSize - 1];
      std::memmove(d + at + 1, d + at, sizeof(T) * (kChunkSize - 1 - at));
      d[at] = carry;
      carry = out;
    }
    ++len_;
  }

  // Deletes the element at `index`; requires index < len().
  void remove(uint64_t index) {
    assert(index < len_);
    uint64_t k = index / kChunkSize;
    Handle chunk = make_private(k);
    const uint64_t at = index % kChunkSize;
    std::memmove(chunk.data + at, chunk.data + at + 1, sizeof(T) * (chunk.meta->size - at - 1));
    --chunk.meta->size;
    // Pull the first element of every later chunk back into its predecessor.
    for (++k; k < chunks_.size(); ++k) {
      const Handle next = make_private(k);
      chunk.data[chunk.meta->size++] = next.data[0];
      std::memmove(next.data, next.data + 1, sizeof(T) * (next.meta->size - 1));
      --next.meta->size;
      chunk = next;
    }
    --len_;
    if (len_ % kChunkSize == 0) {
      chunks_.back().release();
      chunks_.pop_back();
    }
  }

  // Keeps the first `new_len` elements; requires new_len <= len().
  void truncate(uint64_t new_len) {
    assert(new_len <= len_);
    const std::size_t kept = (new_len + kChunkSize - 1) / kChunkSize;
    for (std::size_t k = kept; k < chunks_.size(); ++k) chunks_[k].release();
    chunks_.resize(kept);
    const uint64_t tail = new_len % kChunkSize;
    if (tail != 0) {
      Handle& last = chunks_.back();
      if (last.meta->refs > 1) {
        // Copy only what survives, with room for what usually follows: an
        // encoding resumed from a checkpoint truncates, then pushes the
        // re-encoded rest, and an exact copy reallocated on the first push.
        const auto room = static_cast<uint32_t>(std::min<uint64_t>(
            kChunkSize, tail + std::max<uint64_t>(kFirstChunkCapacity, tail / 2)));
        const Handle copy = Handle::make(room, last.values().first(tail));
        last.release();
        last = copy;
      } else {
        last.meta->size = static_cast<uint32_t>(tail);
      }
    }
    len_ = new_len;
  }

  template <class Values>
  void extend(const Values& values) {
    for (const auto& v : values) push(v);
  }
  void extend(std::initializer_list<T> values) {
    for (const auto& v : values) push(v);
  }

  const_iterator begin() const { return position(0); }
  const_iterator end() const { return position(len_); }

  // Elements [start, end) in order; requires start <= end <= len().
  std::vector<T> copy_range(uint64_t start, uint64_t end) const {
    assert(start <= end && end <= len_);
    std::vector<T> out;
    out.reserve(end - start);
    for_each_span(start, end, [&](std::span<const T> part) {
      out.insert(out.end(), part.begin(), part.end());
    });
    return out;
  }
  std::vector<T> to_vector() const { return copy_range(0, len_); }

  // The first index whose element satisfies `past`, which must hold for a
  // suffix of the sequence (len() if for none). The schedules ask mostly
  // about cycles at or just before their last entry (the answer is the end,
  // or one or two short of it, on all but a few queries), so the search
  // gallops back from the end in doubling steps and then bisects the one
  // stretch that holds the answer: O(log d) probes for an answer d short of
  // the end.
  template <class Past>
  uint64_t partition_point(Past&& past) const {
    if (len_ == 0 || !past(back())) return len_;
    // The answer lies in [lo, hi]; past holds at hi, and fails just before lo.
    uint64_t hi = len_ - 1;
    uint64_t lo = 0;
    for (uint64_t step = 1; step <= hi; step *= 2) {
      const uint64_t probe = hi - step;
      if (!past((*this)[probe])) {
        lo = probe + 1;
        break;
      }
      hi = probe;
    }
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (past((*this)[mid])) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }

  // Calls f(std::span<const T>) for the contiguous pieces of [start, end), in
  // order: one call per chunk touched.
  template <class F>
  void for_each_span(uint64_t start, uint64_t end, F&& f) const {
    assert(start <= end && end <= len_);
    while (start < end) {
      const T* chunk = chunks_[start / kChunkSize].data;
      const uint64_t offset = start % kChunkSize;
      const uint64_t take = std::min<uint64_t>(end - start, kChunkSize - offset);
      f(std::span<const T>(chunk + offset, take));
      start += take;
    }
  }

  friend bool operator==(const Chunked& a, const Chunked& b) {
    if (a.len_ != b.len_) return false;
    for (size_t k = 0; k < a.chunks_.size(); ++k) {
      if (a.chunks_[k].data == b.chunks_[k].data) continue;
      const std::span<const T> x = a.chunks_[k].values(), y = b.chunks_[k].values();
      if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) return false;
    }
    return true;
  }

  // Introspection for tests and benchmarks.
  uint64_t chunk_count() const { return chunks_.size(); }
  uint64_t chunk_size(uint64_t k) const { return chunks_[k].meta->size; }
  uint64_t chunk_capacity(uint64_t k) const { return chunks_[k].meta->capacity; }
  // True when chunk k of both sequences is the same buffer.
  bool shares_chunk_with(const Chunked& other, uint64_t k) const {
    return k < chunks_.size() && k < other.chunks_.size() &&
           chunks_[k].data == other.chunks_[k].data;
  }

 private:
  const_iterator position(uint64_t i) const {
    return const_iterator(chunks_.data() + i / kChunkSize, i % kChunkSize);
  }

  // A new chunk starts small and grows (doubling) to kChunkSize: most tile
  // sequences of a phase hold a handful of elements, and reserving full
  // chunks for all of them made every schedule allocate and touch megabytes
  // it never used (measured: a third of scheduling time went to the
  // allocator and page faults on 1472-tile phases).
  static constexpr uint32_t kFirstChunkCapacity = 8;

  void append_new_chunk() {
    const Handle chunk = Handle::make(kFirstChunkCapacity, {});
    try {
      chunks_.push_back(chunk);
    } catch (...) {
      chunk.release();
      throw;
    }
  }

  // Chunk k made private (copied when another sequence holds it too), with
  // room for `more` further elements.
  const Handle& make_private(uint64_t k, uint32_t more = 0) {
    Handle& c = chunks_[k];
    const Meta& meta = *c.meta;
    const uint32_t needed = meta.size + more;
    if (meta.refs == 1 && needed <= meta.capacity) return c;
    // A shared chunk is copied with room for exactly its elements; one that
    // runs out of room doubles, as a vector would.
    uint32_t room = meta.refs > 1 ? meta.size : meta.capacity;
    if (room < needed) room = std::max(needed, std::min<uint32_t>(2 * room, kChunkSize));
    const Handle copy = Handle::make(room, c.values());
    c.release();
    c = copy;
    return c;
  }

  void release_all() {
    for (const Handle& h : chunks_) h.release();
  }

  std::vector<Handle> chunks_;
  uint64_t len_ = 0;
};

}  // namespace tessel::exchange
