#pragma once
// The greedy's queue of ready transfers and the layout of its keys. The
// greedy refreshes stale keys lazily, only at the top, so which keys the
// queue holds is part of the result; how it holds them is not: the top is
// always the least key held.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "support/radix_sort.h"

namespace tessel::codegen::exchange {

// A ready key is one unsigned integer that orders as the greedy's selection:
// the cycle the transfer may start in the top 32 bits, then what may change
// with it, then the transfer's rank (everything fixed for the whole attempt,
// ending with the unique index) in the low 32 bits. Keys compare as single
// integers and are unique.
//
// Without multicasts no placement changes a transfer's remaining work, so the
// rank covers everything after the start: a RankedKey. With multicasts the
// remaining work sits between them, as its complement so that more work
// comes first: a WeighedKey.
using RankedKey = uint64_t;
using WeighedKey = unsigned __int128;

constexpr RankedKey ranked_key(uint32_t start, uint32_t rank) {
  return (RankedKey{start} << 32) | rank;
}
constexpr WeighedKey weighed_key(uint32_t start, uint64_t work, uint32_t rank) {
  return (WeighedKey{start} << 96) | (WeighedKey{~work} << 32) | rank;
}
// The key of either layout; a RankedKey ignores the work.
template <class Key>
constexpr Key make_key(uint32_t start, uint64_t work, uint32_t rank) {
  if constexpr (std::is_same_v<Key, WeighedKey>) {
    return weighed_key(start, work, rank);
  } else {
    return ranked_key(start, rank);
  }
}
template <class Key>
constexpr uint32_t key_start(Key key) {
  return static_cast<uint32_t>(key >> (8 * sizeof(Key) - 32));
}
constexpr uint64_t key_work(WeighedKey key) { return ~static_cast<uint64_t>(key >> 32); }
template <class Key>
constexpr uint32_t key_rank(Key key) {
  return static_cast<uint32_t>(key);
}

// A four-ary heap, least key on top. Four children per entry halve the depth
// that a key sinks through, and an entry moves into the hole it leaves
// instead of being swapped at every level.
template <class Key>
class KeyHeap {
 public:
  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  const Key& top() const { return heap_.front(); }
  void push(Key k) {  // by value: `k` may not alias an entry the growth moves
    std::size_t i = heap_.size();
    heap_.push_back(k);
    while (i > 0) {
      const std::size_t parent = (i - 1) / kArity;
      if (!(k < heap_[parent])) break;
      heap_[i] = heap_[parent];
      i = parent;
    }
    heap_[i] = k;
  }
  void pop() {
    const Key last = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) sift_down(last);
  }
  std::vector<Key>& entries() { return heap_; }
  void clear() { heap_.clear(); }

 private:
  static constexpr std::size_t kArity = 4;  // the tournament below assumes it

  // Places `moving` at or below the top, whose entry it replaces.
  void sift_down(const Key moving) {
    const std::size_t n = heap_.size();
    std::size_t i = 0;
    while (true) {
      const std::size_t first = kArity * i + 1;
      if (first >= n) break;
      std::size_t best = first;
      if (first + kArity <= n) {
        // A full node, the common case: a tournament of independent
        // comparisons, which the compiler can turn into selects. Keys are
        // unique, so the winner is the one the loop below would pick.
        const std::size_t a = heap_[first + 1] < heap_[first] ? first + 1 : first;
        const std::size_t b = heap_[first + 3] < heap_[first + 2] ? first + 3 : first + 2;
        best = heap_[b] < heap_[a] ? b : a;
      } else {
        for (std::size_t c = first + 1; c < n; ++c) {
          if (heap_[c] < heap_[best]) best = c;
        }
      }
      if (!(heap_[best] < moving)) break;
      heap_[i] = heap_[best];
      i = best;
    }
    heap_[i] = moving;
  }

  std::vector<Key> heap_;
};

// The keys of one start: those it began with, sorted once, taken from the
// front, and those that joined it later in a heap beside them. Stale keys
// that wait on the same busy tile move from start to start together, often
// hundreds at once, and nearly all of them leave again for a later start
// when they are refreshed: sorting them once costs fewer comparisons than
// pushing each into a heap and sinking a replacement for each one taken.
template <class Key>
class StartKeys {
 public:
  bool empty() const { return next_ == sorted_.size() && joined_.empty(); }
  std::size_t size() const { return sorted_.size() - next_ + joined_.size(); }
  Key top() {
    if (joined_.empty()) return sorted_[next_];
    if (next_ == sorted_.size()) return joined_.top();
    return std::min(sorted_[next_], joined_.top());
  }
  void pop() {
    if (next_ < sorted_.size() && (joined_.empty() || sorted_[next_] < joined_.top())) {
      ++next_;
    } else {
      joined_.pop();
    }
  }
  void push(Key k) { joined_.push(k); }
  // The key `d` places behind the front of the sorted ones, if there is
  // one: most likely, with nothing joining, the one on top `d` pops later.
  const Key* ahead(std::size_t d) const {
    return next_ + d < sorted_.size() ? &sorted_[next_ + d] : nullptr;
  }
  // Fills the set, which must be empty, with `keys`, taking them (`keys` is
  // left empty, holding the set's former storage).
  void assign(std::vector<Key>& keys) {
    sorted_.swap(keys);
    keys.clear();
    next_ = 0;
    // A start's keys share their top bits, and those below vary in only a
    // few bytes (the rank's two or three, the work's few low ones): a byte
    // at a time over those bytes, whose passes do not branch, where a
    // comparison sort's branches mispredict on keys in random order.
    if (sorted_.size() < kRadixFrom) {
      std::sort(sorted_.begin(), sorted_.end());
    } else {
      support::radix_sort(sorted_, support::differing_bits(sorted_), spare_);
    }
  }
  // Hands every key to `take` and empties the set.
  template <class Take>
  void drain(Take take) {
    for (std::size_t i = next_; i < sorted_.size(); ++i) take(sorted_[i]);
    for (const Key k : joined_.entries()) take(k);
    sorted_.clear();
    next_ = 0;
    joined_.clear();
  }

 private:
  // From this many keys on a start's keys are sorted a byte at a time.
  static constexpr std::size_t kRadixFrom = 48;

  std::vector<Key> sorted_;
  std::vector<Key> spare_;  // the byte passes' room
  std::size_t next_ = 0;
  KeyHeap<Key> joined_;
};

// The ready keys sorted into buckets by start cycle. Only the bucket of the
// least start is ordered (StartKeys); a later start's keys are a list until
// the queue reaches it, and starts beyond a window of them wait in a heap. A
// stale top is mostly refreshed to a later start, so it moves to that
// start's list at once instead of sinking through a heap of every ready
// transfer; a selection in a phase with multicasts refreshes many.
template <class Key>
class ReadyQueue {
 public:
  // The lists' heads come with the first key: the greedy holds a queue of
  // each kind per attempt and uses one, and the heads are a quarter of a
  // megabyte.
  ReadyQueue() = default;

  // The starts listed apart, from the current one on. Stale keys move on by
  // a transfer's cycles at a time, thousands on phases of long transfers,
  // and a key beyond the window costs a heap's push and pop, so it spans
  // many of them.
  static constexpr uint64_t kWindow = 65536;

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  // The least key; the queue must not be empty.
  Key top() {
    settle();
    return near_.top();
  }

  void push(Key k) {
    const uint64_t b = key_start(k);
    ++count_;
    if (count_ == 1) {
      if (heads_.empty()) heads_.assign(kWindow, kNone);
      base_ = current_ = b;
      near_.push(k);
    } else if (b == current_) {
      near_.push(k);
    } else if (b > current_) {
      if (b < base_ + kWindow) {
        list(b, k);
      } else {
        overflow_.push(k);
      }
    } else if (b >= base_) {
      // An earlier start within the window, whose list is empty as all
      // before the current one are: it becomes the current one.
      near_.drain([&](Key e) { list(current_, e); });
      current_ = b;
      near_.push(k);
    } else {
      overflow_.push(k);
      rebase(b);
    }
  }

  // Removes the least key; the queue must not be empty.
  void pop() {
    settle();
    near_.pop();
    --count_;
  }

  // Replaces the least key (the queue must not be empty) with `k`. `rise`
  // is told of the key then on top, when it is known at once.
  template <class Rise>
  void replace_top(Key k, Rise rise) {
    settle();
    near_.pop();
    --count_;
    push(k);
    if (!near_.empty()) rise(near_.top());
  }

  // A key the current start holds that is likely to come to the top `d`
  // pops from now, or none: a hint for fetching ahead what its refresh will
  // read, nothing more.
  const Key* ahead(std::size_t d) const { return near_.ahead(d); }

  // Replaces every key k with refresh(k).
  template <class Refresh>
  void refresh_all(Refresh refresh) {
    std::vector<Key>& all = scratch_;
    all.clear();
    near_.drain([&](Key k) { all.push_back(k); });
    take_lists(all);
    for (const Key k : overflow_.entries()) all.push_back(k);
    overflow_.clear();
    count_ = 0;
    for (const Key k : all) push(refresh(k));
  }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  // A start's list is a buffer of its keys side by side, taken from a pool.
  // Reaching a start hands its buffer over to the ordered set whole, so its
  // keys, a hundred and more per start on large multicast phases, are sorted
  // where they were listed, neither copied nor walked through a chain.
  // Emptied buffers keep their room for the next lists, within a bound (see
  // `release`), and the most recently emptied, most likely still cached,
  // comes back first.

  // Start b, after the current one and in the window: its list.
  void list(uint64_t b, Key k) {
    const uint64_t slot = b - base_;
    uint32_t& head = heads_[slot];
    if (head == kNone) {
      head = take_buffer();
      occupied_[slot / 64] |= uint64_t{1} << (slot % 64);
    }
    buffers_[head].push_back(k);
    ++listed_;
  }

  uint32_t take_buffer() {
    if (free_.empty()) {
      buffers_.emplace_back();
      return static_cast<uint32_t>(buffers_.size() - 1);
    }
    const uint32_t b = free_.back();
    free_.pop_back();
    kept_ -= buffers_[b].capacity();
    return b;
  }

  // Returns a buffer to the pool, emptied. The room the pool keeps stays
  // within twice the keys queued and a floor, so that a phase whose lists
  // were once long does not hold that memory for good.
  void release(uint32_t b) {
    std::vector<Key>& keys = buffers_[b];
    keys.clear();
    if (kept_ + keys.capacity() > kKeptFloor + 2 * count_) {
      std::vector<Key>().swap(keys);
    } else {
      kept_ += keys.capacity();
    }
    free_.push_back(b);
  }

  // Moves the keys of one start's list to `out` and returns its buffer.
  void take_list(uint32_t& head, std::vector<Key>& out) {
    const std::vector<Key>& keys = buffers_[head];
    out.insert(out.end(), keys.begin(), keys.end());
    listed_ -= keys.size();
    release(head);
    head = kNone;
  }

  // Empties every list into `out`.
  void take_lists(std::vector<Key>& out) {
    if (listed_ == 0) return;
    for (uint64_t w = 0; w < kWords; ++w) {
      for (uint64_t bits = occupied_[w]; bits != 0; bits &= bits - 1) {
        take_list(heads_[64 * w + static_cast<uint64_t>(std::countr_zero(bits))], out);
      }
      occupied_[w] = 0;
    }
  }

  // Makes the current start's heap hold the least key, moving on to the
  // next listed start, or to the window of the least waiting key.
  void settle() {
    while (near_.empty()) {
      if (listed_ == 0) {
        rebase(key_start(overflow_.top()));
        continue;
      }
      // The lists after the current start (every earlier one is empty).
      uint64_t slot = current_ - base_ + 1;
      uint64_t w = slot / 64;
      uint64_t bits = occupied_[w] & (~uint64_t{0} << (slot % 64));
      while (bits == 0) bits = occupied_[++w];
      slot = 64 * w + static_cast<uint64_t>(std::countr_zero(bits));
      current_ = base_ + slot;
      occupied_[w] &= ~(uint64_t{1} << (slot % 64));
      uint32_t& head = heads_[slot];
      listed_ -= buffers_[head].size();
      near_.assign(buffers_[head]);  // leaves the buffer the set's former storage
      release(head);
      head = kNone;
    }
  }

  // Starts the window, and the current start, at b: every key moves to the
  // second heap, and those of the new window come back from it.
  void rebase(uint64_t b) {
    near_.drain([&](Key k) { overflow_.push(k); });
    if (listed_ > 0) {
      spill_.clear();
      take_lists(spill_);
      for (const Key k : spill_) overflow_.push(k);
    }
    base_ = current_ = b;
    while (!overflow_.empty() && key_start(overflow_.top()) < base_ + kWindow) {
      const Key k = overflow_.top();
      overflow_.pop();
      if (key_start(k) == current_) {
        near_.push(k);
      } else {
        list(key_start(k), k);
      }
    }
  }

  static constexpr uint64_t kWords = kWindow / 64;

  std::size_t count_ = 0;
  // The window is the starts [base_, base_ + kWindow); the current start
  // lies in it, every key of an earlier start has been taken, and the keys
  // of the current one are in `near_`.
  uint64_t base_ = 0;
  uint64_t current_ = 0;
  StartKeys<Key> near_;
  // Per start of the window after the current one, its list's buffer
  // (kNone when empty) and a bit for each list that is not empty; the
  // buffers, those free, and the room the free ones keep, in keys.
  static constexpr std::size_t kKeptFloor = 65536;
  std::vector<uint32_t> heads_;
  std::vector<std::vector<Key>> buffers_;
  std::vector<uint32_t> free_;
  std::size_t kept_ = 0;
  std::array<uint64_t, kWords> occupied_{};
  std::size_t listed_ = 0;
  // The keys beyond the window.
  KeyHeap<Key> overflow_;
  // Buffers: every key during refresh_all, the listed ones during a rebase
  // (which a push of refresh_all may start).
  std::vector<Key> scratch_;
  std::vector<Key> spill_;
};

}  // namespace tessel::codegen::exchange
