#pragma once
// The greedy's queues of ready transfers. Keys are unsigned integers that
// order as the selection does, unique, with the cycle the transfer may start
// in their top 32 bits and its rank in their low 32 bits. The greedy
// refreshes stale keys lazily, only at the top, so which keys the queue holds
// is part of the result; how it holds them is not: the top is always the
// least key held.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tessel::codegen::exchange {

// A four-ary heap, least key on top, whose top may be rewritten in place and
// pushed down. Four children per entry halve the depth that a refreshed top
// sinks through, and an entry moves into the hole it leaves instead of being
// swapped at every level.
template <class Key>
class KeyHeap {
 public:
  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  Key& top() { return heap_.front(); }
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
    if (!heap_.empty()) sift_down(0, last);
  }
  // Restores the order after the top key changed. `rise(key)` is told, as
  // early as it is known, of a key that rises to the top: the caller reads
  // that entry's record next and can start fetching it while the refreshed
  // one sinks.
  template <class Rise>
  void sift_top_down(Rise rise) {
    sift_down(0, heap_.front(), rise);
  }
  std::vector<Key>& entries() { return heap_; }
  void clear() { heap_.clear(); }

 private:
  static constexpr std::size_t kArity = 4;  // the tournament below assumes it

  // Places `moving` at or below position i, whose entry it replaces; `rise`
  // sees the entry that takes position i when it is not `moving`.
  template <class Rise = void (*)(const Key&)>
  void sift_down(std::size_t i, const Key moving, Rise rise = [](const Key&) {}) {
    const std::size_t n = heap_.size();
    bool risen = false;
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
      if (!risen) {
        rise(heap_[best]);
        risen = true;
      }
      heap_[i] = heap_[best];
      i = best;
    }
    heap_[i] = moving;
  }

  std::vector<Key> heap_;
};

// The ready keys sorted into buckets by start cycle. Only the bucket of the
// least key is a heap; a later bucket is a list until the queue reaches it,
// and buckets beyond a window of them wait in a second heap. A stale top is
// mostly refreshed to a later start, so it moves to that start's list at
// once instead of sinking through a heap of every ready transfer, as it did
// on every selection, two dozen times over, in a phase with multicasts.
template <class Key>
class ReadyQueue {
 public:
  // Ranks are below `ranks`.
  explicit ReadyQueue(std::size_t ranks)
      : heads_(kWindow, kNone), next_(ranks, kNone), listed_keys_(ranks) {}

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  // The least key; the queue must not be empty.
  Key top() {
    settle();
    return near_.top();
  }

  void push(Key k) {
    const uint64_t b = start_of(k);
    ++count_;
    if (count_ == 1) {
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
      for (const Key e : near_.entries()) list(current_, e);
      near_.clear();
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
  // may be told of the key that rises to the top, as KeyHeap's is.
  template <class Rise>
  void replace_top(Key k, Rise rise) {
    settle();
    if (start_of(k) == current_) {
      near_.top() = k;
      near_.sift_top_down(rise);
      return;
    }
    near_.pop();
    --count_;
    push(k);
  }

  // Replaces every key k with refresh(k).
  template <class Refresh>
  void refresh_all(Refresh refresh) {
    std::vector<Key>& all = scratch_;
    all.clear();
    for (const Key k : near_.entries()) all.push_back(k);
    near_.clear();
    take_lists(all);
    for (const Key k : overflow_.entries()) all.push_back(k);
    overflow_.clear();
    count_ = 0;
    for (const Key k : all) push(refresh(k));
  }

 private:
  static constexpr uint64_t kWindow = 4096;
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  static uint64_t start_of(Key k) { return static_cast<uint32_t>(k >> (8 * sizeof(Key) - 32)); }
  static uint32_t rank_of(Key k) { return static_cast<uint32_t>(k); }

  // Start b, after the current one and in the window: its list.
  void list(uint64_t b, Key k) {
    const uint64_t slot = b - base_;
    const uint32_t r = rank_of(k);
    listed_keys_[r] = k;
    next_[r] = heads_[slot];
    heads_[slot] = r;
    occupied_[slot / 64] |= uint64_t{1} << (slot % 64);
    ++listed_;
  }

  // Empties every list into `out`.
  void take_lists(std::vector<Key>& out) {
    if (listed_ == 0) return;
    for (uint64_t w = 0; w < kWords; ++w) {
      for (uint64_t bits = occupied_[w]; bits != 0; bits &= bits - 1) {
        uint32_t& head = heads_[64 * w + static_cast<uint64_t>(std::countr_zero(bits))];
        for (uint32_t r = head; r != kNone; r = next_[r]) out.push_back(listed_keys_[r]);
        head = kNone;
      }
      occupied_[w] = 0;
    }
    listed_ = 0;
  }

  // Makes the current start's heap hold the least key, moving on to the
  // next listed start, or to the window of the least waiting key.
  void settle() {
    while (near_.empty()) {
      if (listed_ == 0) {
        rebase(start_of(overflow_.top()));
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
      for (uint32_t r = heads_[slot]; r != kNone; r = next_[r]) {
        near_.push(listed_keys_[r]);
        --listed_;
      }
      heads_[slot] = kNone;
    }
  }

  // Starts the window, and the current start, at b: every key moves to the
  // second heap, and those of the new window come back from it.
  void rebase(uint64_t b) {
    for (const Key k : near_.entries()) overflow_.push(k);
    near_.clear();
    if (listed_ > 0) {
      spill_.clear();
      take_lists(spill_);
      for (const Key k : spill_) overflow_.push(k);
    }
    base_ = current_ = b;
    while (!overflow_.empty() && start_of(overflow_.top()) < base_ + kWindow) {
      const Key k = overflow_.top();
      overflow_.pop();
      if (start_of(k) == current_) {
        near_.push(k);
      } else {
        list(start_of(k), k);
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
  KeyHeap<Key> near_;
  // Per start of the window after the current one, a list through `next_`
  // (by rank) of the keys in `listed_keys_` (by rank), and a bit for each
  // list that is not empty.
  std::vector<uint32_t> heads_;
  std::vector<uint32_t> next_;
  std::vector<Key> listed_keys_;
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
