#pragma once
// Draws a raster (timeline.h) with Cairo: the cells, a cycle axis with ticks,
// the tile axis, the horizon and the endpoint lower bound as vertical lines,
// the tiles that end last marked on the right, and a legend; optionally the
// critical chain drawn over the cells. The same drawing
// goes to PNG, SVG or PDF.
//
// Cells sit on whole pixels and are filled without antialiasing, so a cell's
// pixels carry exactly its state's colour; the layout says where each one is.
#include <cairo.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/exchange_schedule_timeline/timeline.h"

namespace tessel::timeline {

enum class PictureFormat : uint8_t { Png, Svg, Pdf };

// By the file name's extension, in any letter case; none for anything else.
std::optional<PictureFormat> picture_format_of(std::string_view path);

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Told apart also by readers who do not see red and green. A busy state's
// colour fades towards idle with its level: level / 8 of the way from the
// idle colour to the full one, so a cell busy in every cycle has the full one.
Rgb cell_colour(CellState state, uint8_t level = kFullLevel);

// At most this many columns of cells; a raster for a picture is built with it.
inline constexpr uint32_t kMaxColumns = 1200;

// Pixel geometry of a picture (one unit is one pixel in PNG, one point in
// SVG and PDF). Cell (row, bucket) covers
// [plot_x + bucket * cell_width, + cell_width) x [plot_y + row * row_height, + row_height).
struct PictureLayout {
  int width = 0;
  int height = 0;
  int plot_x = 0;
  int plot_y = 0;
  int cell_width = 1;
  int row_height = 1;
  int plot_width = 0;
  int plot_height = 0;

  // Where cycle `c` falls on the x axis (may lie outside the plot).
  double x_of_cycle(const Raster& raster, uint64_t cycle) const;
};

// With `chain`, one more text line above the plot for the hazard bound.
PictureLayout layout_picture(const Raster& raster, bool chain = false);

// Draws the whole picture onto `cr`, whose surface must be at least
// layout.width x layout.height; with a `chain`, its transfers' windows are
// highlighted on their tiles, its path joins them, and the hazard bound is a
// line beside the endpoint bound.
void draw_timeline(cairo_t* cr, const Raster& raster, const PictureLayout& layout,
                   const TimelineSummary& summary, const ChainOverlay* chain = nullptr);

// The encoded file content, or the failing Cairo status's text.
struct PictureBytes {
  std::string bytes;
  std::string error;  // empty on success
};
PictureBytes render_picture(const Raster& raster, const TimelineSummary& summary,
                            PictureFormat format, const ChainOverlay* chain = nullptr);

}  // namespace tessel::timeline
