// The drawn picture read back pixel by pixel: cells of a scheduled transfer
// are where the schedule puts them, and 1472 tiles fit one pixel row each.
#include "tools/exchange_schedule_timeline/picture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "codegen/exchange/scheduler/driver.h"

namespace tessel::timeline {
namespace {

using codegen::exchange::ExchangeActivity;
using codegen::exchange::ExchangeActivityKind;
using enum CellState;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// Feeds the PNG bytes to cairo through its stream-reading callback, with `Reader` keeping the read
// position. A read that asks for more bytes than remain returns CAIRO_STATUS_READ_ERROR, so a
// truncated PNG shows up as an error status on the returned surface, which the caller checks.
Surface decode_png(const std::string& bytes) {
  struct Reader {
    const std::string* bytes;
    std::size_t at = 0;
  } reader{&bytes};
  const auto read = [](void* closure, unsigned char* data, unsigned int length) {
    auto* r = static_cast<Reader*>(closure);
    // Written as remaining-bytes < length rather than at + length > size. `at` only grows by
    // lengths that fit, so `size - at` cannot wrap.
    if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
    std::copy_n(r->bytes->data() + r->at, length, data);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
  };
  return Surface(cairo_image_surface_create_from_png_stream(read, &reader));
}

// Cairo stores each image pixel as a native-endian 32-bit word with red in bits 16..23, green in
// 8..15 and blue in 0..7. The top byte is ignored. memcpy reads the word without depending on the
// row's alignment.
Rgb pixel(cairo_surface_t* s, int x, int y) {
  // Rows are `stride` bytes apart, which can exceed 4 * width. The product is taken in ptrdiff_t
  // so that tall images do not overflow int.
  const unsigned char* row = cairo_image_surface_get_data(s) +
                             static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(s);
  uint32_t v;
  std::memcpy(&v, row + 4 * x, 4);
  return Rgb{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

std::string text(Rgb c) {
  return fmt::format("({}, {}, {})", c.r, c.g, c.b);
}

// Every pixel of cell (row, bucket) must have `expected`.
void expect_cell(cairo_surface_t* s, const PictureLayout& l, uint32_t row, uint32_t bucket,
                 Rgb expected, const std::string& what) {
  // Only the first mismatching pixel of a cell is reported. One bad cell therefore yields one
  // failure, not row_height x cell_width of them.
  for (int dy = 0; dy < l.row_height; ++dy) {
    for (int dx = 0; dx < l.cell_width; ++dx) {
      // Cell (row, bucket) has its top-left corner at plot_x + bucket * cell_width, plot_y + row *
      // row_height. With cell_width 3, bucket 4 covers x = plot_x + 12 .. plot_x + 14.
      const int x = l.plot_x + static_cast<int>(bucket) * l.cell_width + dx;
      const int y = l.plot_y + static_cast<int>(row) * l.row_height + dy;
      const Rgb got = pixel(s, x, y);
      if (got != expected) {
        ADD_FAILURE() << what << " row " << row << " bucket " << bucket << " pixel " << x << ","
                      << y << ": " << text(got) << " instead of " << text(expected);
        return;
      }
    }
  }
}

// The bundled minimal example: 16 words from tile 0 to tile 1 on 4 tiles,
// drawn one cycle per column, written as PNG and read back.
TEST(Picture, ScheduledCellsAreWhereTheScheduleHasThem) {
  codegen::exchange::ExchangeScheduleProblem problem;
  problem.phase = 7;
  problem.transfers.push_back({0, {0x1000}, {{1, 0x2000}}, 16});
  const auto result = codegen::exchange::schedule_exchange_problem(4, problem);
  ASSERT_TRUE(result) << result.error().display();
  const auto pending = codegen::exchange::pending_from_problem(problem, 4);
  ASSERT_TRUE(pending);
  const TimelineSummary summary = summarize(*result, 1, *pending);
  // Tiles 0..3 over cycles [0, 200). The next assertion requires these 200 cycles to fit into
  // kMaxColumns at one cycle per bucket, so that bucket index equals cycle below.
  const Raster raster = build_raster(*result, TimelineView{0, 3, 0, 200}, kMaxColumns);
  ASSERT_EQ(raster.bucket_cycles, 1u);
  const PictureLayout layout = layout_picture(raster);

  const PictureBytes png = render_picture(raster, summary, PictureFormat::Png);
  ASSERT_EQ(png.error, "");
  // An empty `error` from render_picture means the bytes are a complete image.
  const Surface image = decode_png(png.bytes);
  ASSERT_EQ(cairo_surface_status(image.get()), CAIRO_STATUS_SUCCESS);
  // The decoded size must equal the layout's, otherwise the pixel positions computed from `layout`
  // would not address the cells.
  ASSERT_EQ(cairo_image_surface_get_width(image.get()), layout.width);
  ASSERT_EQ(cairo_image_surface_get_height(image.get()), layout.height);

  // The two vertical lines cross the cells; their columns are left out.
  const auto under_line = [&](uint32_t bucket) {
    // A line within 2 pixels of either side of a bucket's column counts as covering it. This
    // allows for line width and rounding of x_of_cycle.
    const double left = layout.plot_x + double(bucket) * layout.cell_width;
    // The endpoint lower bound and the phase horizon are the two lines drawn across the plot.
    for (uint64_t line : {uint64_t{summary.bound.cycles}, uint64_t{summary.horizon}}) {
      const double x = std::round(layout.x_of_cycle(raster, line));
      if (x > left - 2 && x < left + layout.cell_width + 2) return true;
    }
    return false;
  };
  int send_cells = 0, receive_cells = 0;
  for (uint16_t tile = 0; tile < 4; ++tile) {
    for (uint32_t cycle = 0; cycle < raster.buckets; ++cycle) {
      // The expected state is rebuilt from the schedule independently of build_raster: Finished
      // from the tile's horizon onward, otherwise Idle, and replaced by Send or Receive when an
      // activity covers the cycle. A later activity overwrites an earlier one. That is enough here
      // because each tile has at most one activity (checked below), so Both cannot occur.
      CellState state = cycle >= result->tile_horizons[tile] ? Finished : Idle;
      for (const ExchangeActivity& a : result->activities[tile]) {
        if (a.start <= cycle && cycle < a.end) {
          state = a.kind == ExchangeActivityKind::Send ? Send : Receive;
        }
      }
      // Counted before the line skip, so cells hidden under a line still count toward the 16 + 16.
      send_cells += state == Send;
      receive_cells += state == Receive;
      if (under_line(cycle)) continue;
      // With one cycle per bucket, an active cell is busy in every cycle of its bucket. It is
      // therefore expected at full level, the default of cell_colour.
      expect_cell(image.get(), layout, tile, cycle, cell_colour(state),
                  fmt::format("tile {} cycle {}", tile, cycle));
    }
  }
  // One transfer of 16 words: 16 cycles sending on tile 0, 16 receiving on 1.
  EXPECT_EQ(send_cells, 16);
  EXPECT_EQ(receive_cells, 16);
  // These checks tie the two counts to the right tiles: the 16 send cells must come from tile 0
  // and the receive cells from tile 1.
  ASSERT_EQ(result->activities[0].size(), 1u);
  EXPECT_EQ(result->activities[0][0].kind, ExchangeActivityKind::Send);
  ASSERT_EQ(result->activities[1].size(), 1u);
  EXPECT_EQ(result->activities[1][0].kind, ExchangeActivityKind::Receive);
}

// A full-size phase: every one of 1472 tiles is one pixel row. Tile t sends
// through one whole column and receives during half of another.
TEST(Picture, FullSizePhaseHasOnePixelRowPerTile) {
  constexpr uint16_t kTiles = 1472;
  PhysicalExchangePhase p;
  p.activities.resize(kTiles);
  p.tile_horizons.resize(kTiles);
  for (uint16_t t = 0; t < kTiles; ++t) {
    // Tiles 700 apart share a pattern and k <= 699. Send [2k, 2k+2), receive [2k+5, 2k+6), tile
    // horizon 2k+6. The phase horizon is therefore 2 * 699 + 6 = 1404.
    const uint32_t k = t % 700;
    ExchangeActivity send{.transfer = 0, .start = 2 * k, .end = 2 * k + 2, .memory_end = 2 * k + 2};
    ExchangeActivity receive{
        .transfer = 1, .start = 2 * k + 5, .end = 2 * k + 6, .memory_end = 2 * k + 6};
    receive.kind = ExchangeActivityKind::Receive;
    p.activities[t] = {send, receive};
    p.tile_horizons[t] = 2 * k + 6;
    p.horizon = std::max(p.horizon, p.tile_horizons[t]);
  }
  // No pending transfers, so the endpoint bound is 0 and its line falls on the plot's left edge.
  const TimelineSummary summary = summarize(p, 2, {});
  // 1600 cycles need 2 cycles per bucket under kMaxColumns, giving 800 buckets. Bucket b covers
  // cycles [2b, 2b+2).
  const Raster raster = build_raster(p, TimelineView{0, kTiles - 1, 0, 1600}, kMaxColumns);
  ASSERT_EQ(raster.bucket_cycles, 2u);
  ASSERT_EQ(raster.buckets, 800u);
  const PictureLayout layout = layout_picture(raster);
  EXPECT_EQ(layout.row_height, 1);
  EXPECT_EQ(layout.cell_width, 1);
  // One pixel per tile leaves at most 200 pixels for everything drawn outside the rows.
  EXPECT_LE(layout.height, kTiles + 200);

  // Draws straight onto an image surface instead of encoding and decoding a PNG.
  // cairo_surface_flush must run before the pixel data is read directly.
  const Surface image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, layout.width, layout.height));
  cairo_t* cr = cairo_create(image.get());
  draw_timeline(cr, raster, layout, summary);
  ASSERT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
  cairo_destroy(cr);
  cairo_surface_flush(image.get());

  const double horizon_x = std::round(layout.x_of_cycle(raster, p.horizon));
  for (uint16_t t = 0; t < kTiles; ++t) {
    const uint32_t k = t % 700;
    for (uint32_t b = 0; b < raster.buckets; ++b) {
      // The lower bound (0) sits on the left edge, the horizon at bucket 702.
      const double x = layout.plot_x + b;
      if (x < layout.plot_x + 2 || std::abs(x - horizon_x) < 2) continue;
      // Bucket k holds the whole send, so it is at full level. Bucket k+1 is idle. Bucket k+2
      // (cycles 2k+4, 2k+5) is busy in 1 of its 2 cycles. Bucket k+3 starts at 2k+6, the tile's
      // horizon, so it and all later buckets are Finished.
      Rgb expected = cell_colour(b < k + 3 ? Idle : Finished);
      if (b == k) expected = cell_colour(Send);
      if (b == k + 2) expected = cell_colour(Receive, busy_level(1, 2));
      expect_cell(image.get(), layout, t, b, expected, fmt::format("tile {}", t));
      // Stops at the first failing tile rather than reporting up to 1472 x 800 cells.
      if (HasFailure()) return;
    }
  }
}

// The level blends linearly from the idle colour (level 0) to the state's full colour
// (kFullLevel). Half level must land within 0.5 of the channel midpoint, and level 1 must already
// differ from idle.
TEST(Picture, ColoursFadeTowardsIdleWithTheLevel) {
  const Rgb idle = cell_colour(Idle);
  for (CellState s : {Send, Receive, Both}) {
    EXPECT_EQ(cell_colour(s, 0), idle);
    EXPECT_NE(cell_colour(s, 1), idle);
    EXPECT_EQ(cell_colour(s), cell_colour(s, kFullLevel));
    const Rgb half = cell_colour(s, kFullLevel / 2);
    const Rgb full = cell_colour(s);
    EXPECT_NEAR(half.r, (idle.r + full.r) / 2.0, 0.5);
    EXPECT_NEAR(half.g, (idle.g + full.g) / 2.0, 0.5);
    EXPECT_NEAR(half.b, (idle.b + full.b) / 2.0, 0.5);
  }
  // Five states, five colours.
  const std::vector<Rgb> all = {cell_colour(Idle), cell_colour(Send), cell_colour(Receive),
                                cell_colour(Both), cell_colour(Finished)};
  // Checks every pair, so any two equal colours fail with their indices.
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]) << i << " " << j;
  }
}

TEST(Picture, FormatFollowsTheExtension) {
  // The format comes only from the final extension of the last path component, compared
  // case-insensitively. A dot in a directory name, a bare name, a trailing dot and a second
  // extension give no format.
  const std::vector<std::pair<std::string, std::optional<PictureFormat>>> cases = {
      {"a.png", PictureFormat::Png}, {"dir.x/a.PNG", PictureFormat::Png},
      {"a.svg", PictureFormat::Svg}, {"a.Pdf", PictureFormat::Pdf},
      {"a.jpg", std::nullopt},       {"png", std::nullopt},
      {"a.png/b", std::nullopt},     {"a.", std::nullopt},
      {"a.png.txt", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& [path, format] : cases) EXPECT_EQ(picture_format_of(path), format) << path;

  codegen::exchange::ExchangeScheduleProblem problem;
  problem.transfers.push_back({0, {0x1000}, {{1, 0x2000}}, 16});
  const auto result = codegen::exchange::schedule_exchange_problem(2, problem);
  ASSERT_TRUE(result);
  const Raster raster = build_raster(*result, whole_phase_view(*result), kMaxColumns);
  const TimelineSummary summary = summarize(*result, 1, {});
  const std::vector<std::pair<PictureFormat, std::string>> magic = {
      {PictureFormat::Png, "\x89PNG\r\n"},
      {PictureFormat::Svg, "<?xml"},
      {PictureFormat::Pdf, "%PDF-"}};
  // Each format's output must begin with the signature bytes listed for it.
  for (const auto& [format, start] : magic) {
    const PictureBytes out = render_picture(raster, summary, format);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.bytes.substr(0, start.size()), start);
  }
}

}  // namespace
}  // namespace tessel::timeline
