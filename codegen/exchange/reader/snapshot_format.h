#pragma once
// The snapshot's JSON format, written down once: for every record, its JSON
// field names in array-form order and the member each one fills; the names of
// the width variants; the names of the integer widths in messages. Both
// decoders (json_snapshot_fast.cc and json_snapshot_stream.cc) walk these
// tables, so a new field is one line here. Internal to the snapshot reader.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "codegen/exchange/model/model.h"

namespace tessel::codegen::exchange::detail {

template <class R, class T>
struct FieldFormat {
  using Value = T;
  std::string_view name;
  T R::*member;
};

template <class R, class T>
constexpr FieldFormat<R, T> field(std::string_view name, T R::*member) {
  return {name, member};
}

// `expecting` names the record in "invalid type" and "invalid length" texts.
template <class R>
struct RecordFormat;

template <>
struct RecordFormat<ExchangeScheduleSnapshot> {
  using R = ExchangeScheduleSnapshot;
  static constexpr std::string_view expecting = "struct ExchangeScheduleSnapshot";
  static constexpr std::tuple fields{field("schema_version", &R::schema_version),
                                     field("tile_count", &R::tile_count),
                                     field("phases", &R::phases)};
};
template <>
struct RecordFormat<ExchangeScheduleProblem> {
  using R = ExchangeScheduleProblem;
  static constexpr std::string_view expecting = "struct ExchangeScheduleProblem";
  static constexpr std::tuple fields{field("phase", &R::phase), field("transfers", &R::transfers)};
};
template <>
struct RecordFormat<ExchangeScheduleTransfer> {
  using R = ExchangeScheduleTransfer;
  static constexpr std::string_view expecting = "struct ExchangeScheduleTransfer";
  static constexpr std::tuple fields{field("source", &R::source),
                                     field("source_addresses", &R::source_addresses),
                                     field("destinations", &R::destinations),
                                     field("words", &R::words), field("width", &R::width)};
};
template <>
struct RecordFormat<ExchangeScheduleDestination> {
  using R = ExchangeScheduleDestination;
  static constexpr std::string_view expecting = "struct ExchangeScheduleDestination";
  static constexpr std::tuple fields{field("tile", &R::tile), field("address", &R::address)};
};

template <class T>
concept Record = requires {
  RecordFormat<T>::fields;
};

template <Record R>
inline constexpr size_t kFieldCount = std::tuple_size_v<decltype(RecordFormat<R>::fields)>;

template <Record R>
inline constexpr auto kFieldNames = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
    RecordFormat<R>::fields);

// Calls visit(record.<member of field i>) and returns its result; i < kFieldCount<R>.
template <Record R, class Visit>
bool visit_field(R& record, size_t i, Visit&& visit) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    bool result = false;
    (void)((i == I &&
            (result = visit(record.*std::get<I>(RecordFormat<R>::fields).member), true)) ||
           ...);
    return result;
  }
  (std::make_index_sequence<kFieldCount<R>>());
}

// Whether every field of R holds an unsigned integer.
template <Record R>
inline constexpr bool kOnlyNumbers = std::apply(
    [](const auto&... f) {
      return (std::is_unsigned_v<typename std::remove_cvref_t<decltype(f)>::Value> && ...);
    },
    RecordFormat<R>::fields);

// The width is written as a variant name, a string or {"<name>": null}.
struct WidthVariant {
  std::string_view name;
  ExchangeItemWidth width;
};
inline constexpr std::array<WidthVariant, 2> kWidthVariants{
    {{"Word32", ExchangeItemWidth::Word32}, {"Paired64", ExchangeItemWidth::Paired64}}};

inline const WidthVariant* find_width_variant(std::string_view name) {
  const auto* found = std::find_if(kWidthVariants.begin(), kWidthVariants.end(),
                                   [&](const WidthVariant& v) { return v.name == name; });
  return found == kWidthVariants.end() ? nullptr : found;
}

// "`Word32` or `Paired64`": what an unknown variant is told it should be.
inline std::string expected_width_variants() {
  std::string out;
  for (size_t i = 0; i < kWidthVariants.size(); ++i) {
    if (i > 0) out += i + 1 == kWidthVariants.size() ? " or " : ", ";
    out += '`';
    out += kWidthVariants[i].name;
    out += '`';
  }
  return out;
}

// The numbers of the format are unsigned integers of these widths.
template <class T>
inline constexpr std::string_view kUnsignedName = "";
template <>
inline constexpr std::string_view kUnsignedName<uint16_t> = "u16";
template <>
inline constexpr std::string_view kUnsignedName<uint32_t> = "u32";

// How many arrays and objects a value of type T opens at most, itself included.
template <class T>
inline constexpr int kNesting = 0;
template <>
inline constexpr int kNesting<ExchangeItemWidth> = 1;  // {"Word32": null}
template <class T>
inline constexpr int kNesting<std::vector<T>> = 1 + kNesting<T>;
template <Record R>
inline constexpr int kNesting<R> =
    1 + std::apply(
            [](const auto&... f) {
              return std::max({0, kNesting<typename std::remove_cvref_t<decltype(f)>::Value>...});
            },
            RecordFormat<R>::fields);

// A reader of this format refuses a 128th open array or object. The records
// cannot get there, and values of unknown fields are skipped without
// counting, so neither decoder needs to track the depth: both recurse only
// along the records, at most this deep.
inline constexpr int kDepthLimit = 128;
static_assert(kNesting<ExchangeScheduleSnapshot> < kDepthLimit);

}  // namespace tessel::codegen::exchange::detail
