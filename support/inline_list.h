#pragma once
// InlineList<T, N>: a list of at most N elements stored inline, for the small
// fixed-bound lists of the hot paths (the receive events of one row, the
// controls of one send word) that must not allocate.
//
// What it promises
// - Value semantics; equality compares the live elements only, so two lists
//   that once held different elements beyond their size are still equal.
// - Pushing beyond N is a programming error (asserted), never a reallocation.
// - `sort_stably` keeps elements that compare equal in their order.
//
// What it costs
// - N elements of storage plus one size byte, whatever the size; T must be
//   trivially copyable. The storage past the size is left uninitialised:
//   windows and row timings are made for every candidate offset the search
//   tries, and zeroing all N elements each time was a visible share of it.
// - push, indexing: O(1). sort_stably: insertion sort, O(size^2) moves, which
//   beats any allocating sort at these sizes.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <type_traits>

namespace tessel::support {

template <class T, std::size_t N>
class InlineList {
  static_assert(N <= std::numeric_limits<uint8_t>::max(), "the size is kept in one byte");

 public:
  static constexpr std::size_t kCapacity = N;

  constexpr InlineList() {}
  constexpr InlineList(std::initializer_list<T> items) {
    for (const T& item : items) push_back(item);
  }

  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const T& operator[](std::size_t i) const {
    assert(i < size_);
    return items_[i];
  }
  constexpr T& operator[](std::size_t i) {
    assert(i < size_);
    return items_[i];
  }
  constexpr const T* begin() const { return items_; }
  constexpr const T* end() const { return items_ + size_; }
  constexpr T* begin() { return items_; }
  constexpr T* end() { return items_ + size_; }

  constexpr void push_back(const T& item) {
    assert(size_ < N);
    std::construct_at(items_ + size_, item);
    ++size_;
  }
  constexpr void clear() { size_ = 0; }

  // Sorts by `less`, keeping equal elements in their current order.
  template <class Less>
  constexpr void sort_stably(Less less) {
    T* const first = begin();
    T* const last = end();
    for (T* i = first + (size_ > 0 ? 1 : 0); i < last; ++i) {
      const T moving = *i;
      T* j = i;
      for (; j != first && less(moving, *(j - 1)); --j) *j = *(j - 1);
      *j = moving;
    }
  }

  friend constexpr bool operator==(const InlineList& a, const InlineList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  static_assert(std::is_trivially_copyable_v<T>);
  // A union, so that no element is constructed before it is pushed.
  union {
    T items_[N];
  };
  uint8_t size_ = 0;
};

}  // namespace tessel::support
