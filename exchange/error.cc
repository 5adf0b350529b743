/*
 * Turns an ExchangeError into text in two ways, each switching on the kind and reading only the
 * payload that kind sets. display gives the sentence a user reads, and the fmt formatter uses it;
 * debug gives the variant name with its payload.
 */
#include "exchange/error.h"

#include "support/debug_quote.h"

namespace tessel::exchange {

std::string ExchangeError::display() const {
  switch (kind_) {
    case Kind::ValidationBudgetExceeded:
      return "exchange incremental-encoding work budget exhausted";
    case Kind::Tile:
      // tile_index keeps only the low 16 bits of the stored number, which tile() filled from a
      // uint16_t.
      return fmt::format("logical tile {} is out of range", tile_index());
    case Kind::DuplicateTile:
      return "exchange endpoints must be distinct";
    case Kind::Count:
      return fmt::format("exchange count {} is outside 1..={}", a_, kMaxTransferWords);
    case Kind::ReceiverSet:
      return "invalid multicast receiver set";
    case Kind::Schedule:
      return fmt::format("exchange schedule is not encodable: {}", phrase());
    case Kind::PlanOffsetRange:
      return fmt::format(
          "exchange event offset {} cycles from the phase-entry sync exceeds the encodable "
          "maximum of {} cycles",
          a_, b_);
    case Kind::Address:
      // Lowercase hex without padding: address(255) reads 0xff and address(0) reads 0x0.
      return fmt::format("tile address 0x{:x} is not encodable", a_);
    case Kind::HostPacket:
      return "host exchange address or length is not encodable";
  }
  // Reached only if kind_ holds a value outside the enumerators; the result is then an empty
  // string.
  return {};
}

std::string ExchangeError::debug() const {
  switch (kind_) {
    case Kind::ValidationBudgetExceeded:
      return "ValidationBudgetExceeded";
    case Kind::Tile:
      return fmt::format("Tile({})", tile_index());
    case Kind::DuplicateTile:
      return "DuplicateTile";
    case Kind::Count:
      return fmt::format("Count({})", a_);
    case Kind::ReceiverSet:
      return "ReceiverSet";
    case Kind::Schedule:
      return fmt::format("Schedule({})", support::debug_quoted(phrase()));
    case Kind::PlanOffsetRange:
      // Doubled braces print literal braces, as in PlanOffsetRange { cycles: 12, maximum: 10 }.
      return fmt::format("PlanOffsetRange {{ cycles: {}, maximum: {} }}", a_, b_);
    case Kind::Address:
      return fmt::format("Address({})", a_);
    case Kind::HostPacket:
      return "HostPacket";
  }
  return {};
}

}  // namespace tessel::exchange
