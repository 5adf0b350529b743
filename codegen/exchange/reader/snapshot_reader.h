#pragma once
// The snapshot reader: one JSON file (schema version 3) -> ExchangeScheduleSnapshot.
//
// Every record may be written as an object (fields by name, in any order,
// unknown fields skipped, duplicates and missing fields rejected) or as an
// array of its field values in field order. Errors are the reader's full text
// ending in " at line L column C", where (L, C) is the last character the
// reader examined when it found the fault, counted like a byte-at-a-time
// streaming reader would count it.
//
// Two decoders share the work, both driven by one description of the format
// (snapshot_format.h). A fast decoder (json_snapshot_fast.cc) reads valid
// files in one pass without keeping positions or building messages; it
// accepts a document only when it can vouch that no rule is broken and
// otherwise gives up without a message. A streaming decoder
// (json_snapshot_stream.cc over json_lexer.h) then re-reads the same bytes and
// is the authority: it decides the result and produces the exact error text.
// Both recurse only along the records, whose nesting the format bounds, so no
// input can exhaust the stack.
//
// What it costs: a regular file is read a few megabytes ahead of the fast
// decoder into memory with huge pages, and the text it has passed is
// released (its pages are reused for the text ahead), so a valid file costs
// little more than its records (about half the file's size for exported
// snapshots). Only when the fast decoder gives up is the file mapped, as it
// is then, for the streaming decoder; like every reader of a mapped file,
// that path ends the process by SIGBUS if another process truncates the file
// while it runs. Other inputs (pipes, devices) are read into memory. No
// input is larger than kMaxSnapshotBytes; a stream that grows without end is
// refused there, or sooner, once the bytes read so far are already a
// decoding error (they are tried at 64 KiB and at sizes growing sixteenfold
// from there). Each record vector is allocated once at its exact size: an
// array's elements are gathered in blocks that never move (gathered.h), so
// a long one costs its record and one gathered copy while it is read, and
// its record alone after that.
// Page faults are what reading costs on the virtual machines this runs on:
// the programs' allocator gives the records huge pages, and the text is never
// faulted in a small page at a time.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "codegen/exchange/model/model.h"

namespace tessel::codegen::exchange {

// The largest snapshot read, in bytes. Exported snapshots of whole programs
// run to a few hundred megabytes; this is more than ten times that. The
// decoded records take up to four times the text (a list of one-digit source
// addresses), so a larger input would ask for more memory than a machine that
// runs this benchmark can be expected to have, and the kernel may end a
// process that overcommits before any allocation fails and can be reported.
inline constexpr size_t kMaxSnapshotBytes = size_t{4} << 30;

// Decodes a whole snapshot held in memory.
std::expected<ExchangeScheduleSnapshot, std::string> parse_snapshot(std::string_view json);

// Reads the open file `fd` from its current offset to its end, then decodes
// it. A read failure returns the operating system's text,
// "<strerror> (os error <errno>)", and so does a failure to allocate memory,
// "Cannot allocate memory (os error 12)". An input of more than `limit` bytes
// fails with "snapshot of N bytes exceeds the limit of L bytes" (a file whose
// size is known up front) or "snapshot exceeds the limit of L bytes" (a
// stream). The caller opens and closes the file.
std::expected<ExchangeScheduleSnapshot, std::string> read_snapshot(
    int fd, size_t limit = kMaxSnapshotBytes);

namespace detail {

// The two decoders on their own, for differential tests and benchmarks.
// The fast decoder returns nullopt whenever it cannot vouch for the document.
std::optional<ExchangeScheduleSnapshot> fast_decode_snapshot(std::string_view json);
// The fast decoder on a regular file from its current offset, read a few
// megabytes ahead of it as read_snapshot reads; nullopt when it gives up.
std::optional<ExchangeScheduleSnapshot> fast_read_file(int fd);
std::expected<ExchangeScheduleSnapshot, std::string> stream_decode_snapshot(std::string_view json);

}  // namespace detail
}  // namespace tessel::codegen::exchange
