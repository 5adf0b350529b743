#include "codegen/exchange/scheduler/order/matching_waves.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

namespace tessel::codegen::exchange::order {

namespace {

constexpr uint32_t kUnreachable = std::numeric_limits<uint32_t>::max();
// No tile has this index (a tile count is 16 bits), and no position this.
constexpr uint16_t kNoTile = std::numeric_limits<uint16_t>::max();
constexpr uint64_t kNoEdge = std::numeric_limits<uint64_t>::max();

// An edge of the matching: a transfer, named by its position in the current
// order, with its one destination tile beside it, since the searches follow
// many edges and the transfer's own destination list is a cache miss away.
struct Edge {
  uint64_t position = 0;
  uint16_t destination = 0;
};

// Each sending tile's edges, by tile.
using TileEdges = std::vector<std::vector<Edge>>;

// One augmenting-path search from left tile `sender` along the layers of the
// last layering. The path grows one layer per call, so the depth is bounded
// by the number of left tiles (at most the tile count).
bool augment_ready_matching(uint16_t sender, const TileEdges& adjacency,
                            std::vector<uint64_t>& left_match, std::vector<uint16_t>& right_match,
                            std::vector<uint32_t>& dist) {
  for (const Edge& edge : adjacency[sender]) {
    const uint16_t rival = right_match[edge.destination];
    if (rival == kNoTile ||
        (dist[rival] == dist[sender] + 1 &&
         augment_ready_matching(rival, adjacency, left_match, right_match, dist))) {
      left_match[sender] = edge.position;
      right_match[edge.destination] = sender;
      return true;
    }
  }
  dist[sender] = kUnreachable;  // later searches of this phase skip it
  return false;
}

// Point-to-point traffic the waves take: every transfer has one destination,
// some words, and an even word count when it is paired.
bool point_to_point(std::span<const PendingTransfer> transfers) {
  return std::all_of(transfers.begin(), transfers.end(), [](const PendingTransfer& p) {
    return p.destinations.size() == 1 && p.words != 0 &&
           !(p.width == ExchangeItemWidth::Paired64 && p.words % 2 != 0);
  });
}

// Every tile sends and receives at most about twice its fair share; heavily
// skewed traffic gains nothing from waves.
bool balanced(std::span<const PendingTransfer> transfers, uint16_t tile_count) {
  std::vector<uint64_t> sends(tile_count, 0), receives(tile_count, 0);
  for (const PendingTransfer& p : transfers) {
    ++sends[p.source];
    ++receives[p.destinations.front().tile];
  }
  uint64_t most = 0, senders = 0, receivers = 0;
  for (uint16_t tile = 0; tile < tile_count; ++tile) {
    most = std::max({most, sends[tile], receives[tile]});
    senders += sends[tile] != 0;
    receivers += receives[tile] != 0;
  }
  const uint64_t n = transfers.size();
  const uint64_t m = std::max<uint64_t>(1, std::min(senders, receivers));
  const uint64_t q = (n + m - 1) / m;
  return most <= 2 * q;
}

// Transfers between the same two tiles form a pair. Each pair keeps the
// positions of its ready transfers as a heap with the earliest on top, in the
// pair's stretch of one array (a pair never holds more than its transfers).
class PairHeaps {
 public:
  PairHeaps(std::span<const PendingTransfer> transfers, std::span<const uint16_t> destination)
      : pair_of_(transfers.size()), heaps_(transfers.size()) {
    const uint64_t n = transfers.size();
    std::vector<std::pair<uint32_t, uint64_t>> by_tiles(n);
    for (uint64_t t = 0; t < n; ++t) {
      by_tiles[t] = {(uint32_t{transfers[t].source} << 16) | destination[t], t};
    }
    std::sort(by_tiles.begin(), by_tiles.end());
    for (uint64_t i = 0; i < n; ++i) {
      if (i == 0 || by_tiles[i].first != by_tiles[i - 1].first) begin_.push_back(i);
      pair_of_[by_tiles[i].second] = begin_.size() - 1;
    }
    size_.assign(begin_.size(), 0);
  }

  uint64_t pair_of(uint64_t transfer) const { return pair_of_[transfer]; }
  bool empty(uint64_t pair) const { return size_[pair] == 0; }
  uint64_t earliest(uint64_t pair) const { return heaps_[begin_[pair]]; }

  void push(uint64_t pair, uint64_t position) {
    ++size_[pair];
    const std::span<uint64_t> ready = heap(pair);
    ready.back() = position;
    std::push_heap(ready.begin(), ready.end(), std::greater<>());
  }
  // The earliest leaves.
  void pop(uint64_t pair) {
    const std::span<uint64_t> ready = heap(pair);
    std::pop_heap(ready.begin(), ready.end(), std::greater<>());
    --size_[pair];
  }

 private:
  std::span<uint64_t> heap(uint64_t pair) {
    return std::span(heaps_).subspan(begin_[pair], size_[pair]);
  }

  std::vector<uint64_t> pair_of_;  // by transfer
  std::vector<uint64_t> begin_;    // by pair: its stretch of `heaps_`
  std::vector<uint64_t> size_;     // by pair
  std::vector<uint64_t> heaps_;
};

// The transfers whose predecessors have all been emitted and that are not
// emitted themselves, as the matching reads them: each sending tile's edges
// are the earliest ready transfer of each of its pairs, in order of position.
// The edges change only where a transfer is emitted or becomes ready.
class ReadyBySource {
 public:
  ReadyBySource(const SchedulingProblem& problem, std::span<const uint64_t> current_order)
      : problem_(problem),
        position_(positions(current_order)),
        destination_(destination_tiles(problem.transfers)),
        pairs_(problem.transfers, destination_),
        edges_(problem.tile_count),
        listed_(problem.tile_count, false),
        pending_predecessors_(problem.transfers.size()) {
    for (uint64_t t = 0; t < problem.transfers.size(); ++t) {
      pending_predecessors_[t] = problem.predecessors[t].size();
      if (pending_predecessors_[t] == 0) make_ready(t);
    }
  }

  const TileEdges& edges() const { return edges_; }

  // Every tile that can send, the one with the earliest edge first.
  const std::vector<uint16_t>& senders_by_earliest_edge() {
    std::erase_if(senders_, [&](uint16_t source) {
      listed_[source] = !edges_[source].empty();
      return !listed_[source];
    });
    left_ = senders_;
    std::sort(left_.begin(), left_.end(), [&](uint16_t a, uint16_t b) {
      return edges_[a].front().position < edges_[b].front().position;
    });
    return left_;
  }

  // The transfers of a wave leave, then their successors that have no
  // predecessor left become ready. Every transfer of the wave leaves before
  // any successor arrives: a successor may join the pair of a wave transfer
  // not yet emitted, which would then no longer be the earliest of its pair.
  // The wave is a matching, so it holds each pair at most once.
  void emit_wave(std::span<const uint64_t> wave) {
    for (uint64_t t : wave) emit(t);
    for (uint64_t t : wave) {
      for (uint64_t successor : problem_.successors[t]) {
        if (--pending_predecessors_[successor] == 0) make_ready(successor);
      }
    }
  }

 private:
  static std::vector<uint64_t> positions(std::span<const uint64_t> order) {
    std::vector<uint64_t> position(order.size());
    for (uint64_t i = 0; i < order.size(); ++i) position[order[i]] = i;
    return position;
  }
  static std::vector<uint16_t> destination_tiles(std::span<const PendingTransfer> transfers) {
    std::vector<uint16_t> destination(transfers.size());
    for (uint64_t t = 0; t < transfers.size(); ++t) {
      destination[t] = transfers[t].destinations.front().tile;
    }
    return destination;
  }

  void make_ready(uint64_t t) {
    const uint64_t pair = pairs_.pair_of(t);
    const uint16_t source = problem_.transfers[t].source;
    if (pairs_.empty(pair)) {
      add_edge(source, Edge{position_[t], destination_[t]});
    } else if (const uint64_t earliest = pairs_.earliest(pair); position_[t] < earliest) {
      drop_edge(source, earliest);
      add_edge(source, Edge{position_[t], destination_[t]});
    }
    pairs_.push(pair, position_[t]);
    if (!listed_[source]) {
      listed_[source] = true;
      senders_.push_back(source);
    }
  }

  // `t` is its pair's earliest ready transfer.
  void emit(uint64_t t) {
    const uint64_t pair = pairs_.pair_of(t);
    const uint16_t source = problem_.transfers[t].source;
    pairs_.pop(pair);
    drop_edge(source, position_[t]);
    if (!pairs_.empty(pair)) add_edge(source, Edge{pairs_.earliest(pair), destination_[t]});
  }

  static bool before(const Edge& edge, uint64_t position) { return edge.position < position; }
  void add_edge(uint16_t source, Edge edge) {
    std::vector<Edge>& edges = edges_[source];
    edges.insert(std::lower_bound(edges.begin(), edges.end(), edge.position, before), edge);
  }
  void drop_edge(uint16_t source, uint64_t position) {
    std::vector<Edge>& edges = edges_[source];
    edges.erase(std::lower_bound(edges.begin(), edges.end(), position, before));
  }

  const SchedulingProblem& problem_;
  std::vector<uint64_t> position_;     // by transfer: its place in the current order
  std::vector<uint16_t> destination_;  // by transfer: its one destination tile
  PairHeaps pairs_;
  TileEdges edges_;
  // The tiles with an edge, so that a wave only looks at tiles that can send
  // (and tiles that lost their last edge, until the next wave drops them).
  std::vector<uint16_t> senders_;
  std::vector<bool> listed_;    // by tile: in `senders_`
  std::vector<uint16_t> left_;  // `senders_` by earliest edge
  std::vector<uint64_t> pending_predecessors_;
};

// A maximum matching (Hopcroft-Karp) between the sending tiles of a wave and
// the tiles their edges reach. Indexed by tile; each wave resets only the
// entries of its own tiles, and only left tiles ever carry a layer number.
class WaveMatching {
 public:
  explicit WaveMatching(uint16_t tile_count)
      : left_match_(tile_count, kNoEdge),
        right_match_(tile_count, kNoTile),
        dist_(tile_count, kUnreachable) {}

  // The positions of the matched edges, in the order of `left`.
  std::vector<uint64_t> match(const TileEdges& adjacency, std::span<const uint16_t> left) {
    for (uint16_t sender : left) {
      left_match_[sender] = kNoEdge;
      for (const Edge& edge : adjacency[sender]) right_match_[edge.destination] = kNoTile;
    }
    while (!left.empty() && layer(adjacency, left)) {
      bool augmented = false;
      for (uint16_t sender : left) {
        if (left_match_[sender] == kNoEdge &&
            augment_ready_matching(sender, adjacency, left_match_, right_match_, dist_)) {
          augmented = true;
        }
      }
      if (!augmented) break;
    }
    std::vector<uint64_t> matched;
    for (uint16_t sender : left) {
      if (left_match_[sender] != kNoEdge) matched.push_back(left_match_[sender]);
    }
    return matched;
  }

 private:
  // Layers the left tiles by breadth-first search from the unmatched ones;
  // whether the search reached a receiver still free.
  bool layer(const TileEdges& adjacency, std::span<const uint16_t> left) {
    queue_.clear();
    for (uint16_t sender : left) {
      dist_[sender] = kUnreachable;
      if (left_match_[sender] == kNoEdge) {
        dist_[sender] = 0;
        queue_.push_back(sender);
      }
    }
    bool free_receiver = false;
    for (std::size_t head = 0; head < queue_.size(); ++head) {
      const uint16_t sender = queue_[head];
      for (const Edge& edge : adjacency[sender]) {
        const uint16_t rival = right_match_[edge.destination];
        if (rival == kNoTile) {
          free_receiver = true;
        } else if (dist_[rival] == kUnreachable) {
          dist_[rival] = dist_[sender] + 1;
          queue_.push_back(rival);
        }
      }
    }
    return free_receiver;
  }

  std::vector<uint64_t> left_match_;   // by left tile: the position of its edge
  std::vector<uint16_t> right_match_;  // by right tile: its left tile
  std::vector<uint32_t> dist_;
  std::vector<uint16_t> queue_;
};

}  // namespace

std::optional<std::vector<std::vector<uint64_t>>> point_to_point_matching_waves(
    const SchedulingProblem& problem, std::span<const uint64_t> current_order) {
  const std::span<const PendingTransfer> transfers = problem.transfers;
  if (transfers.size() < 2 || !point_to_point(transfers) ||
      !balanced(transfers, problem.tile_count)) {
    return std::nullopt;
  }
  ReadyBySource ready(problem, current_order);
  WaveMatching matching(problem.tile_count);
  std::vector<std::vector<uint64_t>> waves;
  uint64_t emitted = 0;
  while (emitted < transfers.size()) {
    std::vector<uint64_t> wave = matching.match(ready.edges(), ready.senders_by_earliest_edge());
    if (wave.empty()) return std::nullopt;
    // Matched positions, in the current order, become transfers.
    std::sort(wave.begin(), wave.end());
    for (uint64_t& t : wave) t = current_order[t];
    ready.emit_wave(wave);
    emitted += wave.size();
    waves.push_back(std::move(wave));
  }
  return waves;
}

std::optional<std::vector<uint64_t>> point_to_point_matching_wave_order(
    const SchedulingProblem& problem, std::span<const uint64_t> current_order) {
  auto waves = point_to_point_matching_waves(problem, current_order);
  if (!waves) return std::nullopt;
  std::vector<uint64_t> order;
  order.reserve(problem.transfers.size());
  for (const auto& wave : *waves) order.insert(order.end(), wave.begin(), wave.end());
  return order;
}

}  // namespace tessel::codegen::exchange::order
