#include "codegen/exchange/scheduler/order/matching_waves.h"

#include <algorithm>
#include <limits>
#include <span>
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

// One augmenting-path search from left tile `u` along the layers of the last
// layering. The path grows one layer per call, so the depth is bounded by the
// number of left tiles (at most the tile count).
bool augment_ready_matching(uint16_t u, const std::vector<std::vector<Edge>>& adjacency,
                            std::vector<uint64_t>& left_match, std::vector<uint16_t>& right_match,
                            std::vector<uint32_t>& dist) {
  for (const Edge& v : adjacency[u]) {
    const uint16_t w = right_match[v.destination];
    if (w == kNoTile || (dist[w] == dist[u] + 1 &&
                         augment_ready_matching(w, adjacency, left_match, right_match, dist))) {
      left_match[u] = v.position;
      right_match[v.destination] = u;
      return true;
    }
  }
  dist[u] = kUnreachable;  // later searches of this phase skip u
  return false;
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

}  // namespace

std::optional<std::vector<std::vector<uint64_t>>> point_to_point_matching_waves(
    const SchedulingProblem& problem, std::span<const uint64_t> current_order) {
  const std::span<const PendingTransfer> transfers = problem.transfers;
  const uint64_t n = transfers.size();
  const uint16_t tile_count = problem.tile_count;
  if (n < 2) return std::nullopt;
  for (const PendingTransfer& p : transfers) {
    if (p.destinations.size() != 1) return std::nullopt;
  }
  if (!balanced(transfers, tile_count)) return std::nullopt;

  std::vector<uint64_t> position(n);
  for (uint64_t i = 0; i < current_order.size(); ++i) position[current_order[i]] = i;
  std::vector<uint16_t> destination(n);
  for (uint64_t t = 0; t < n; ++t) destination[t] = transfers[t].destinations.front().tile;
  std::vector<uint64_t> pending_predecessors(n);
  for (uint64_t t = 0; t < n; ++t) pending_predecessors[t] = problem.predecessors[t].size();

  // Transfers between the same two tiles form a pair; each pair keeps its
  // ready transfers as a heap with the earliest position on top, in the pair's
  // stretch of one array (a pair never holds more than its transfers).
  std::vector<uint64_t> pair_of(n);
  std::vector<uint64_t> pair_begin;
  {
    std::vector<std::pair<uint32_t, uint64_t>> by_tiles(n);
    for (uint64_t t = 0; t < n; ++t) {
      by_tiles[t] = {(uint32_t{transfers[t].source} << 16) | destination[t], t};
    }
    std::sort(by_tiles.begin(), by_tiles.end());
    for (uint64_t i = 0; i < n; ++i) {
      if (i == 0 || by_tiles[i].first != by_tiles[i - 1].first) pair_begin.push_back(i);
      pair_of[by_tiles[i].second] = pair_begin.size() - 1;
    }
  }
  std::vector<uint64_t> pair_size(pair_begin.size(), 0);
  std::vector<uint64_t> pair_heaps(n);
  const auto ready_of = [&](uint64_t p) {
    return std::span(pair_heaps).subspan(pair_begin[p], pair_size[p]);
  };
  const auto later = [](uint64_t a, uint64_t b) { return a > b; };

  // Per source tile: the earliest ready transfer of each of its pairs, in
  // order of position. These are the tile's edges in every wave; they change
  // only where a transfer is emitted or becomes ready.
  std::vector<std::vector<Edge>> heads(tile_count);
  const auto before = [](const Edge& e, uint64_t at) { return e.position < at; };
  const auto add_head = [&](uint64_t t) {
    std::vector<Edge>& h = heads[transfers[t].source];
    h.insert(std::lower_bound(h.begin(), h.end(), position[t], before),
             Edge{position[t], destination[t]});
  };
  const auto drop_head = [&](uint64_t t) {
    std::vector<Edge>& h = heads[transfers[t].source];
    h.erase(std::lower_bound(h.begin(), h.end(), position[t], before));
  };
  // Source tiles with at least one ready transfer, so that a wave only looks
  // at tiles that can send.
  std::vector<uint16_t> senders;
  std::vector<bool> listed(tile_count, false);
  const auto make_ready = [&](uint64_t t) {
    const uint64_t p = pair_of[t];
    const uint16_t s = transfers[t].source;
    if (pair_size[p] == 0) {
      add_head(t);
    } else if (const uint64_t head = current_order[ready_of(p).front()];
               position[t] < position[head]) {
      drop_head(head);
      add_head(t);
    }
    ++pair_size[p];
    const std::span<uint64_t> ready = ready_of(p);
    ready.back() = position[t];
    std::push_heap(ready.begin(), ready.end(), later);
    if (!listed[s]) {
      listed[s] = true;
      senders.push_back(s);
    }
  };
  // t is its pair's earliest ready transfer.
  const auto emit = [&](uint64_t t) {
    const uint64_t p = pair_of[t];
    const std::span<uint64_t> ready = ready_of(p);
    std::pop_heap(ready.begin(), ready.end(), later);
    --pair_size[p];
    drop_head(t);
    if (pair_size[p] > 0) add_head(current_order[ready_of(p).front()]);
  };
  for (uint64_t t = 0; t < n; ++t) {
    const PendingTransfer& p = transfers[t];
    if (p.words == 0) return std::nullopt;
    if (p.width == ExchangeItemWidth::Paired64 && p.words % 2 != 0) return std::nullopt;
    if (pending_predecessors[t] == 0) make_ready(t);
  }

  // Indexed by tile; only the entries of the current wave's tiles are reset.
  std::vector<uint64_t> left_match(tile_count, kNoEdge);
  std::vector<uint16_t> right_match(tile_count, kNoTile);
  std::vector<uint32_t> dist(tile_count, kUnreachable);
  std::vector<uint16_t> left;
  std::vector<uint16_t> queue;
  const std::vector<std::vector<Edge>>& adjacency = heads;

  std::vector<std::vector<uint64_t>> waves;
  uint64_t emitted = 0;
  while (emitted < n) {
    // Every tile that can send, the one with the earliest edge first.
    std::erase_if(senders, [&](uint16_t s) {
      listed[s] = !heads[s].empty();
      return !listed[s];
    });
    left = senders;
    std::sort(left.begin(), left.end(), [&](uint16_t a, uint16_t b) {
      return adjacency[a].front().position < adjacency[b].front().position;
    });
    for (uint16_t u : left) {
      left_match[u] = kNoEdge;
      for (const Edge& v : adjacency[u]) right_match[v.destination] = kNoTile;
    }

    // Hopcroft-Karp. Only left tiles ever carry a layer number.
    while (!left.empty()) {
      queue.clear();
      for (uint16_t u : left) {
        dist[u] = kUnreachable;
        if (left_match[u] == kNoEdge) {
          dist[u] = 0;
          queue.push_back(u);
        }
      }
      bool free_receiver = false;
      for (std::size_t head = 0; head < queue.size(); ++head) {
        const uint16_t u = queue[head];
        for (const Edge& v : adjacency[u]) {
          const uint16_t w = right_match[v.destination];
          if (w == kNoTile) {
            free_receiver = true;
          } else if (dist[w] == kUnreachable) {
            dist[w] = dist[u] + 1;
            queue.push_back(w);
          }
        }
      }
      if (!free_receiver) break;
      bool augmented = false;
      for (uint16_t u : left) {
        if (left_match[u] == kNoEdge &&
            augment_ready_matching(u, adjacency, left_match, right_match, dist)) {
          augmented = true;
        }
      }
      if (!augmented) break;
    }

    std::vector<uint64_t> wave;
    for (uint16_t u : left) {
      if (left_match[u] != kNoEdge) wave.push_back(left_match[u]);
    }
    if (wave.empty()) return std::nullopt;
    std::sort(wave.begin(), wave.end());
    for (uint64_t& t : wave) t = current_order[t];

    // Every transfer of the wave leaves before any successor arrives: a
    // successor may join the pair of a wave transfer not yet emitted, which
    // is then no longer the earliest of its pair. The wave is a matching, so
    // it holds each pair at most once.
    for (uint64_t t : wave) emit(t);
    emitted += wave.size();
    for (uint64_t t : wave) {
      for (uint64_t s : problem.successors[t]) {
        if (--pending_predecessors[s] == 0) make_ready(s);
      }
    }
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
