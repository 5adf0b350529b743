#pragma once
// Where both decoders gather the elements of the arrays they read before
// the records get them. Internal to the snapshot reader.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

namespace tessel::codegen::exchange::detail {

// The elements of the arrays being read, of one type: each array's are
// gathered on top of those of the arrays around it, then moved into a vector
// of their exact number. They sit in blocks, kept for the next array, so a
// long array (a Repeat of a hundred million addresses) costs its gathered
// elements and its exact copy at most: a vector that doubles would hold up
// to twice its elements, and a doubling holds the old copy and the new at
// once. A block never moves, so an element being read stays in place while
// the elements of the arrays inside it are gathered.
//
// The first block is small, for the short arrays that are most of a
// snapshot; each next one is twice the last up to 256 KiB, and every block
// after those is 32 MiB. Blocks that large go back to the system when the
// decoder is done (glibc maps them, mimalloc gives each a segment of its
// own), where smaller ones stay with the allocator, resident: blocks of
// every size up to 32 MiB would leave 32 MiB of them in the process's memory
// after a long array. The pages of a large block that no element reaches
// are never touched.
template <class T>
class Gathered {
 public:
  size_t size() const { return size_; }

  // A default element on top.
  T& push() {
    if (next_ == end_) [[unlikely]]
      begin_block();
    ++size_;
    T& slot = *next_++;
    slot = T{};
    return slot;
  }

  // Moves the elements from `base` on into `out` and leaves `base` of them.
  void pop_into(size_t base, std::vector<T>& out) {
    const auto count = static_cast<std::ptrdiff_t>(size_ - base);
    if (count <= next_ - begin_) [[likely]] {  // all in the top's block
      T* first = next_ - count;
      out.assign(std::make_move_iterator(first), std::make_move_iterator(next_));
      next_ = first;
      size_ = base;
      return;
    }
    out.clear();
    out.reserve(size_ - base);
    for (size_t b = block_of(base), i = base; i < size_; ++b) {
      const Block& block = blocks_[b];
      T* first = block.data.get() + (i - block.first);
      const size_t n = std::min(block.first + block.capacity, size_) - i;
      out.insert(out.end(), std::make_move_iterator(first), std::make_move_iterator(first + n));
      i += n;
    }
    size_ = base;
    const size_t b = block_of(base);
    const Block& block = blocks_[b];
    begin_ = block.data.get();
    next_ = begin_ + (base - block.first);
    end_ = begin_ + block.capacity;
    next_block_ = b + 1;
  }

 private:
  static constexpr size_t kFirstBlock = std::max<size_t>(1, (size_t{4} << 10) / sizeof(T));
  static constexpr size_t kLastSmallBlock = std::max<size_t>(1, (size_t{256} << 10) / sizeof(T));
  static constexpr size_t kLargeBlock = std::max<size_t>(1, (size_t{32} << 20) / sizeof(T));

  struct Block {
    std::unique_ptr<T[]> data;
    size_t first;  // the position of its first element
    size_t capacity;
  };

  // The top is at the end of a block, or there is none yet.
  void begin_block() {
    if (next_block_ == blocks_.size()) {
      const size_t last = blocks_.empty() ? 0 : blocks_.back().capacity;
      const size_t capacity = last == 0                     ? kFirstBlock
                              : 2 * last <= kLastSmallBlock ? 2 * last
                                                            : kLargeBlock;
      blocks_.push_back({std::make_unique_for_overwrite<T[]>(capacity), size_, capacity});
    }
    const Block& block = blocks_[next_block_++];
    begin_ = next_ = block.data.get();
    end_ = begin_ + block.capacity;
  }

  // The block that holds `position`, or at whose end it is; there is one.
  size_t block_of(size_t position) const {
    const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), position,
                                        [](size_t p, const Block& b) { return p < b.first; });
    return static_cast<size_t>(after - blocks_.begin()) - 1;
  }

  std::vector<Block> blocks_;
  size_t next_block_ = 0;
  T* begin_ = nullptr;  // the top's block
  T* next_ = nullptr;
  T* end_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tessel::codegen::exchange::detail
