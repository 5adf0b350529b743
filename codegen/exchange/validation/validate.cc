#include "codegen/exchange/validation/validate.h"

#include <algorithm>
#include <set>

#include "codegen/exchange/model/pending.h"
#include "exchange/diagnostic.h"
#include "exchange/topology.h"
#include "support/result.h"

namespace tessel::codegen::exchange {

namespace {

using tessel::exchange::Topology;

bool send_receive_share_element(const ExchangeScheduleTransfer& sent, const ExchangeActivity& s,
                                const ExchangeActivity& r) {
  return std::any_of(sent.source_addresses.begin(), sent.source_addresses.end(), [&](uint32_t x) {
    return spans_share_effective_memory_element(x, s.words, r.address, r.words);
  });
}

// Sorted (start, end) pairs of one kind must not overlap.
bool bus_intervals_overlap(const std::vector<ExchangeActivity>& activities,
                           ExchangeActivityKind kind,
                           std::vector<std::pair<uint32_t, uint32_t>>& scratch) {
  scratch.clear();
  for (const auto& a : activities) {
    if (a.kind == kind) scratch.emplace_back(a.start, a.end);
  }
  std::sort(scratch.begin(), scratch.end());
  for (std::size_t i = 1; i < scratch.size(); ++i) {
    if (scratch[i].first < scratch[i - 1].second) return true;
  }
  return false;
}

}  // namespace

namespace detail {

bool send_receive_overlap(std::span<const ExchangeScheduleTransfer> transfers,
                          const std::vector<ExchangeActivity>& activities,
                          SendReceiveScratch& scratch) {
  // The receives by start, and the latest memory end among each prefix: a
  // send meets the receives that start before its memory end, walked back
  // only while one of them can still reach past its start. Every pair of a
  // tile was compared before, and a broadcast tile receives hundreds of
  // transfers for each it sends.
  std::vector<const ExchangeActivity*>& receives = scratch.receives;
  receives.clear();
  for (const ExchangeActivity& a : activities) {
    if (a.kind == ExchangeActivityKind::Receive) receives.push_back(&a);
  }
  if (receives.empty()) return false;
  std::sort(receives.begin(), receives.end(),
            [](const ExchangeActivity* a, const ExchangeActivity* b) { return a->start < b->start; });
  scratch.reach.resize(receives.size());
  uint32_t reach = 0;
  for (std::size_t i = 0; i < receives.size(); ++i) {
    reach = std::max(reach, receives[i]->memory_end);
    scratch.reach[i] = reach;
  }
  for (const ExchangeActivity& s : activities) {
    if (s.kind != ExchangeActivityKind::Send) continue;
    std::size_t i = static_cast<std::size_t>(
        std::partition_point(receives.begin(), receives.end(),
                             [&](const ExchangeActivity* r) { return r->start < s.memory_end; }) -
        receives.begin());
    while (i > 0 && scratch.reach[i - 1] > s.start) {
      const ExchangeActivity& r = *receives[--i];
      if (s.start < r.memory_end && send_receive_share_element(transfers[s.transfer], s, r)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace detail

LoweringResult<void> validate_exchange_schedule(uint16_t tile_count,
                                                const ExchangeScheduleProblem& problem,
                                                const PhysicalExchangePhase& result) {
  const uint32_t P = problem.phase;
  const auto& transfers = problem.transfers;
  if (result.phase != P) {
    return std::unexpected(ExchangeLoweringError::invariant(
        fmt::format("phase id {} differs from snapshot phase {}", result.phase, P)));
  }
  const std::pair<std::size_t, const char*> lengths[] = {
      {result.active.size(), "active"},
      {result.programs.size(), "programs"},
      {result.incoming_bases.size(), "incoming bases"},
      {result.tile_horizons.size(), "tile horizons"},
      {result.activities.size(), "activities"},
      {result.repeat_patches.size(), "repeat patches"},
  };
  for (const auto& [length, name] : lengths) {
    if (length != tile_count) {
      return std::unexpected(ExchangeLoweringError::invariant(
          fmt::format("phase {} has {} {} entries for {} tiles", P, length, name, tile_count)));
    }
  }
  for (const auto& patches : result.repeat_patches) {
    if (!patches.empty()) {
      return std::unexpected(ExchangeLoweringError::invariant(
          fmt::format("standalone phase {} unexpectedly contains repeat patches", P)));
    }
  }
  uint32_t maximum = 0;
  for (uint32_t h : result.tile_horizons) maximum = std::max(maximum, h);
  if (result.horizon != maximum) {
    return std::unexpected(ExchangeLoweringError::invariant(fmt::format(
        "phase {} horizon {} differs from maximum tile horizon {}", P, result.horizon, maximum)));
  }

  const Topology& tarn = Topology::tarn();
  std::set<uint16_t> partner_tiles;
  for (const auto& t : transfers) {
    if (t.width == ExchangeItemWidth::Paired64) {
      partner_tiles.insert(TESSEL_TRY(tarn.paired_logical(t.source)));
    }
  }

  std::vector<uint64_t> send_counts(transfers.size(), 0);
  std::vector<uint64_t> partner_busy_counts(transfers.size(), 0);
  std::vector<std::vector<uint64_t>> receive_counts(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    receive_counts[i].assign(transfers[i].destinations.size(), 0);
  }
  std::vector<std::pair<uint32_t, uint32_t>> intervals;
  detail::SendReceiveScratch send_receive;

  for (uint32_t t = 0; t < tile_count; ++t) {
    const uint32_t decoded =
        TESSEL_TRY(tessel::exchange::decoded_program_horizon(result.programs[t]));
    const uint32_t tile_horizon = result.tile_horizons[t];
    if (decoded != tile_horizon) {
      return std::unexpected(ExchangeLoweringError::invariant(fmt::format(
          "phase {} tile {} decoded horizon {} differs from {}", P, t, decoded, tile_horizon)));
    }
    const auto& activities = result.activities[t];
    const bool expected = !activities.empty() || partner_tiles.contains(static_cast<uint16_t>(t));
    if (result.active[t] != expected || result.active[t] != (tile_horizon != 0)) {
      return std::unexpected(ExchangeLoweringError::invariant(
          fmt::format("phase {} tile {} has inconsistent active state", P, t)));
    }
    for (const ExchangeActivity& a : activities) {
      if (!(a.start <= a.end && a.end <= a.memory_end && a.memory_end <= tile_horizon)) {
        return std::unexpected(ExchangeLoweringError::invariant(fmt::format(
            "phase {} tile {} transfer {} has invalid cycle interval", P, t, a.transfer)));
      }
      if (a.transfer >= transfers.size()) {
        return std::unexpected(ExchangeLoweringError::invariant(
            fmt::format("phase {} tile {} references missing transfer {}", P, t, a.transfer)));
      }
      const ExchangeScheduleTransfer& T = transfers[a.transfer];
      if (a.words != T.words) {
        return std::unexpected(ExchangeLoweringError::invariant(
            fmt::format("phase {} tile {} transfer {} has wrong word count", P, t, a.transfer)));
      }
      switch (a.kind) {
        case ExchangeActivityKind::Receive: {
          const auto it =
              std::find_if(T.destinations.begin(), T.destinations.end(),
                           [&](const auto& d) { return d.tile == t && d.address == a.address; });
          if (it == T.destinations.end()) {
            return std::unexpected(ExchangeLoweringError::invariant(
                fmt::format("phase {} transfer {} has an unexpected receive activity on tile {}", P,
                            a.transfer, t)));
          }
          ++receive_counts[a.transfer][static_cast<std::size_t>(it - T.destinations.begin())];
          break;
        }
        case ExchangeActivityKind::Send:
          if (t != T.source || a.address != T.source_addresses.front()) {
            return std::unexpected(ExchangeLoweringError::invariant(
                fmt::format("phase {} transfer {} has a mismatched send activity", P, a.transfer)));
          }
          ++send_counts[a.transfer];
          break;
        case ExchangeActivityKind::PartnerBusy: {
          const auto mismatched = [&] {
            return std::unexpected(ExchangeLoweringError::invariant(fmt::format(
                "phase {} transfer {} has a mismatched partner-busy activity", P, a.transfer)));
          };
          if (T.width != ExchangeItemWidth::Paired64) return mismatched();
          const uint16_t partner = TESSEL_TRY(tarn.paired_logical(T.source));
          if (partner != t || a.address != T.source_addresses.front()) return mismatched();
          ++partner_busy_counts[a.transfer];
          break;
        }
      }
    }
    for (ExchangeActivityKind kind : {ExchangeActivityKind::Send, ExchangeActivityKind::Receive}) {
      if (bus_intervals_overlap(activities, kind, intervals)) {
        return std::unexpected(ExchangeLoweringError::invariant(fmt::format(
            "phase {} tile {} has overlapping {} bus intervals", P, t, activity_kind_name(kind))));
      }
    }
    if (detail::send_receive_overlap(transfers, activities, send_receive)) {
      return std::unexpected(ExchangeLoweringError::invariant(fmt::format(
          "phase {} tile {} overlaps send/receive access to one SRAM element", P, t)));
    }
    for (const ExchangeActivity& b : activities) {
      if (b.kind != ExchangeActivityKind::PartnerBusy) continue;
      for (const ExchangeActivity& x : activities) {
        if (x.transfer != b.transfer &&
            (x.kind == ExchangeActivityKind::Send || x.kind == ExchangeActivityKind::PartnerBusy) &&
            x.start < b.end && b.start < x.end) {
          return std::unexpected(ExchangeLoweringError::invariant(fmt::format(
              "phase {} tile {} overlaps borrowed and local transmit intervals", P, t)));
        }
      }
    }
  }

  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (send_counts[i] != 1) {
      return std::unexpected(ExchangeLoweringError::invariant(
          fmt::format("phase {} transfer {} has {} send activities", P, i, send_counts[i])));
    }
  }
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const uint64_t expected = static_cast<uint64_t>(transfers[i].width);
    if (partner_busy_counts[i] != expected) {
      return std::unexpected(ExchangeLoweringError::invariant(
          fmt::format("phase {} transfer {} has {} partner-busy activities, expected {}", P, i,
                      partner_busy_counts[i], expected)));
    }
  }
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    for (uint64_t c : receive_counts[i]) {
      if (c != 1) {
        return std::unexpected(ExchangeLoweringError::invariant(fmt::format(
            "phase {} transfer {} does not have exactly one activity per destination", P, i)));
      }
    }
  }
  return {};
}

}  // namespace tessel::codegen::exchange
