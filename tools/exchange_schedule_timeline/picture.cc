/*
 * Turns a Raster of per-tile, per-bucket cell states into a picture with Cairo and encodes it as
 * PNG, SVG or PDF. render_picture gets the geometry from layout_picture and makes a surface for
 * the format; SVG and PDF stream into the returned string through append_bytes. It then hands a
 * context to draw_timeline, which paints in a fixed order: background, cells, optional chain
 * overlay, frame, axes, title, vertical cycle lines, right-margin marks and legend, so later items
 * lie on top of earlier ones. Every helper places things through the shared PictureLayout and its
 * x_of_cycle, so cells, ticks, lines and chain bars agree on where a cycle falls.
 */
#include "tools/exchange_schedule_timeline/picture.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <memory>
#include <numbers>
#include <span>

namespace tessel::timeline {

namespace {

// The margins hold what sits around the plot: tile labels and the rotated caption on the left,
// title and cycle-line labels on top, marks and their labels on the right, and the cycle axis and
// two or three legend lines below (the legend's last line sits 100 units under the plot).
constexpr int kLeftMargin = 64;
constexpr int kTopMargin = 56;
constexpr int kRightMargin = 150;
constexpr int kBottomMargin = 110;
// Rows grow up to this height for small tile counts and shrink to one pixel
// for large ones: 1472 tiles still fit, one pixel each.
constexpr int kTargetPlotHeight = 900;
// Caps the row height from kTargetPlotHeight / rows: 10 tiles would give 90 and are held to 24,
// while 40 tiles give 22.
constexpr int kMaxRowHeight = 24;
constexpr double kFontSize = 12;

constexpr Rgb kText{0, 0, 0};
constexpr Rgb kFrame{120, 120, 120};
constexpr Rgb kHorizon{0, 0, 0};
constexpr Rgb kBound{0, 158, 115};
constexpr Rgb kMarker{213, 94, 0};
constexpr Rgb kChain{0, 0, 0};
constexpr Rgb kHazardBound{86, 180, 233};

// Cairo takes each component as a fraction from 0 to 1.
void set_colour(cairo_t* cr, Rgb c) {
  cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

// "21,324,111": horizons run to eight digits.
std::string grouped(uint64_t value) {
  // A comma goes before digit i whenever the digits left from i are a multiple of three: "1234567"
  // gets commas before positions 1 and 4, giving "1,234,567".
  std::string digits = fmt::format("{}", value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The smallest of 1, 2, 5 times a power of ten that splits `span` into at
// most about `ticks` steps.
uint64_t nice_step(uint64_t span, uint64_t ticks) {
  // raw is the ceiling of span / ticks, at least 1; power becomes the largest power of ten not
  // above raw. For span 21,324,111 and 10 ticks, raw is 2,132,412 and power 1,000,000; 1M and 2M
  // fall short, so 5,000,000 is returned.
  const uint64_t raw = std::max<uint64_t>(1, (span + ticks - 1) / ticks);
  uint64_t power = 1;
  while (power <= raw / 10) power *= 10;
  for (uint64_t m : {1, 2, 5}) {
    if (m * power >= raw) return m * power;
  }
  // Reached when even five times power is short, e.g. raw 7 with power 1 gives 10.
  return 10 * power;
}

// Tick labels are multiples of the step, so a unit no larger than the step
// always divides them.
std::string cycle_label(uint64_t cycle, uint64_t step) {
  if (cycle == 0) return "0";
  // Every step at or above a million is 1, 2 or 5 times a power of ten that is itself a multiple
  // of a million, so the division never drops a remainder from a tick value.
  if (step >= 1'000'000) return fmt::format("{}M", cycle / 1'000'000);
  if (step >= 1'000) return fmt::format("{}k", cycle / 1'000);
  return fmt::format("{}", cycle);
}

enum class Align { Left, Centre, Right };

// Places text by its advance width: Left starts at x, Centre straddles it, Right ends at it. A
// positive clamp_right pulls the text left so it ends by that x; zero means no clamp. The left
// edge is then kept at least 2 units from the surface's edge, which wins over the clamp.
void show_text(cairo_t* cr, double x, double baseline, const std::string& text, Align align,
               double clamp_right = 0) {
  cairo_text_extents_t ext;
  cairo_text_extents(cr, text.c_str(), &ext);
  double left = x;
  if (align == Align::Centre) left = x - ext.x_advance / 2;
  if (align == Align::Right) left = x - ext.x_advance;
  if (clamp_right > 0) left = std::min(left, clamp_right - ext.x_advance);
  left = std::max(left, 2.0);
  cairo_move_to(cr, left, baseline);
  cairo_show_text(cr, text.c_str());
}

// One cell per unit: the cells go in as one image, which vector files hold
// far more compactly than a rectangle per run (a 1472-tile broadcast phase
// gives half a million runs). Unscaled, it stays sharp in every viewer.
void draw_cell_image(cairo_t* cr, const Raster& raster, const PictureLayout& layout) {
  // The image has exactly one pixel per cell, and draw_cells takes this path only when the layout
  // also gives each cell one unit, so the image is drawn unscaled.
  cairo_surface_t* cells = cairo_image_surface_create(
      CAIRO_FORMAT_RGB24, static_cast<int>(raster.buckets), static_cast<int>(raster.rows));
  // Cairo requires a flush before the pixel memory is written directly and a mark_dirty
  // afterwards, so the new pixels are the ones it uses.
  cairo_surface_flush(cells);
  unsigned char* data = cairo_image_surface_get_data(cells);
  const int stride = cairo_image_surface_get_stride(cells);
  // An image surface that Cairo could not create has no pixel memory; the cells are then left
  // unwritten.
  if (data != nullptr) {
    for (uint32_t row = 0; row < raster.rows; ++row) {
      // Rows lie stride bytes apart, which can exceed four bytes per bucket, so each row's start
      // is computed from the stride and not from the width.
      auto* pixels = reinterpret_cast<uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
      for (uint32_t b = 0; b < raster.buckets; ++b) {
        const Rgb c = cell_colour(raster.at(row, b), raster.level(row, b));
        // RGB24 keeps each pixel as one 32-bit word: red in bits 16 to 23, green in 8 to 15, blue
        // in 0 to 7, the top byte unused.
        pixels[b] = uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | c.b;
      }
    }
  }
  cairo_surface_mark_dirty(cells);
  cairo_save(cr);
  cairo_set_source_surface(cr, cells, layout.plot_x, layout.plot_y);
  // Nearest-neighbour filtering keeps cell edges hard instead of blending neighbouring cells.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_rectangle(cr, layout.plot_x, layout.plot_y, layout.plot_width, layout.plot_height);
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_surface_destroy(cells);
}

// Larger cells are drawn as rectangles. The whole plot is first filled with the idle colour, so
// idle runs need no rectangle of their own. The busy runs are grouped by colour key so that each
// colour is set and filled once.
void draw_cells(cairo_t* cr, const Raster& raster, const PictureLayout& layout) {
  if (layout.cell_width == 1 && layout.row_height == 1) {
    draw_cell_image(cr, raster, layout);
    return;
  }
  cairo_save(cr);
  // Whole-pixel rectangles without antialiasing: no cell bleeds into the next.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  set_colour(cr, cell_colour(CellState::Idle));
  cairo_rectangle(cr, layout.plot_x, layout.plot_y, layout.plot_width, layout.plot_height);
  cairo_fill(cr);
  // Runs of equal cells in a row become one rectangle and each colour one
  // path.
  struct Run {
    int x, y, width;
  };
  // One slot for every state and level pair, keyed state * (kFullLevel + 1) + level; levels must
  // not exceed kFullLevel to stay within the array.
  constexpr std::size_t kColours =
      (static_cast<std::size_t>(CellState::Finished) + 1) * (kFullLevel + 1);
  std::array<std::vector<Run>, kColours> runs;
  for (uint32_t row = 0; row < raster.rows; ++row) {
    const int y = layout.plot_y + static_cast<int>(row) * layout.row_height;
    uint32_t b = 0;
    while (b < raster.buckets) {
      const CellState state = raster.at(row, b);
      const uint8_t level = raster.level(row, b);
      const uint32_t start = b;
      // Extends the run while both state and level match; b stops on the first differing cell,
      // where the outer loop resumes. For example, with cell_width 2, the cells Send, Send, Idle,
      // Send give runs at plot_x with width 4 and at plot_x + 6 with width 2.
      while (b < raster.buckets && raster.at(row, b) == state && raster.level(row, b) == level) {
        ++b;
      }
      // b has already moved past the idle run, so skipping it does not stall the loop.
      if (state == CellState::Idle) continue;
      runs[static_cast<std::size_t>(state) * (kFullLevel + 1) + level].push_back(
          Run{layout.plot_x + static_cast<int>(start) * layout.cell_width, y,
              static_cast<int>(b - start) * layout.cell_width});
    }
  }
  for (std::size_t key = 0; key < kColours; ++key) {
    if (runs[key].empty()) continue;
    // Division and remainder undo the key back into the state and level it was built from.
    set_colour(cr, cell_colour(static_cast<CellState>(key / (kFullLevel + 1)),
                               static_cast<uint8_t>(key % (kFullLevel + 1))));
    for (const Run& r : runs[key]) cairo_rectangle(cr, r.x, r.y, r.width, layout.row_height);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

void draw_frame(cairo_t* cr, const PictureLayout& layout) {
  set_colour(cr, kFrame);
  cairo_set_line_width(cr, 1);
  // Half-unit offsets put the one-unit stroke on the pixel ring just outside the plot, so the
  // frame never covers a cell.
  cairo_rectangle(cr, layout.plot_x - 0.5, layout.plot_y - 0.5, layout.plot_width + 1,
                  layout.plot_height + 1);
  cairo_stroke(cr);
}

void draw_cycle_axis(cairo_t* cr, const Raster& raster, const PictureLayout& layout) {
  const uint64_t first = raster.view.first_cycle;
  const uint64_t end = raster.covered_end();
  const uint64_t step = nice_step(end - first, 10);
  const double bottom = layout.plot_y + layout.plot_height;
  set_colour(cr, kText);
  cairo_set_line_width(cr, 1);
  // The first tick is the first multiple of step at or after first_cycle (first 1500 with step
  // 1000 starts at 2000), and ticks run up to covered_end inclusive.
  for (uint64_t c = (first + step - 1) / step * step; c <= end; c += step) {
    // Rounding and adding half a unit puts the one-unit-wide tick on a single pixel column.
    const double x = std::round(layout.x_of_cycle(raster, c)) + 0.5;
    cairo_move_to(cr, x, bottom + 1);
    cairo_line_to(cr, x, bottom + 6);
    cairo_stroke(cr);
    show_text(cr, x, bottom + 19, cycle_label(c, step), Align::Centre);
  }
  show_text(cr, layout.plot_x + layout.plot_width / 2.0, bottom + 36, "cycle", Align::Centre);
}

void draw_tile_axis(cairo_t* cr, const Raster& raster, const PictureLayout& layout) {
  // Labels need about 14 units each, whatever the row height.
  const uint64_t fit = std::max<uint64_t>(1, static_cast<uint64_t>(layout.plot_height) / 28);
  const uint64_t step = nice_step(raster.rows, fit);
  set_colour(cr, kText);
  cairo_set_line_width(cr, 1);
  const uint64_t first = raster.view.first_tile;
  // Like the cycle axis, tile ticks start at the first multiple of step inside the view; each sits
  // at the centre of its row.
  for (uint64_t t = (first + step - 1) / step * step; t <= raster.view.last_tile; t += step) {
    const double y = layout.plot_y + static_cast<double>(t - first) * layout.row_height +
                     layout.row_height / 2.0;
    cairo_move_to(cr, layout.plot_x - 6, std::round(y) + 0.5);
    cairo_line_to(cr, layout.plot_x - 1, std::round(y) + 0.5);
    cairo_stroke(cr);
    show_text(cr, layout.plot_x - 8, y + 4, fmt::format("{}", t), Align::Right);
  }
  cairo_save(cr);
  // Turning the axes a quarter turn counter-clockwise, about a point 14 units in from the left
  // edge and level with the plot's middle, makes the caption read from bottom to top.
  cairo_translate(cr, 14, layout.plot_y + layout.plot_height / 2.0);
  cairo_rotate(cr, -std::numbers::pi / 2);
  show_text(cr, 0, 0, "tile", Align::Centre);
  cairo_restore(cr);
}

// A two-unit-wide vertical line from y0 to y1, dashed when `dashes` is not
// empty; the pen is restored afterwards.
void stroke_vertical(cairo_t* cr, double x, double y0, double y1, Rgb colour,
                     std::span<const double> dashes) {
  cairo_save(cr);
  set_colour(cr, colour);
  cairo_set_line_width(cr, 2);
  // A dash offset of zero starts the pattern at y0.
  if (!dashes.empty()) cairo_set_dash(cr, dashes.data(), static_cast<int>(dashes.size()), 0);
  cairo_move_to(cr, x, y0);
  cairo_line_to(cr, x, y1);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// A vertical line across the plot at `cycle`, labelled above the plot on
// text line `level` (0 nearest the plot), when the cycle is in view.
void draw_cycle_line(cairo_t* cr, const Raster& raster, const PictureLayout& layout, uint64_t cycle,
                     Rgb colour, bool dashed, int level, const std::string& label) {
  // A cycle outside the drawn range gets neither a line nor a label.
  if (cycle < raster.view.first_cycle || cycle > raster.covered_end()) return;
  const double x = std::round(layout.x_of_cycle(raster, cycle));
  static constexpr std::array<double, 2> kDashes{6, 4};
  // Each label level is 14 units higher. The extra 14 units layout_picture adds to plot_y with a
  // chain make room for level 2, which only the hazard bound uses.
  stroke_vertical(cr, x, layout.plot_y - 4 - 14 * level, layout.plot_y + layout.plot_height, colour,
                  dashed ? std::span<const double>(kDashes) : std::span<const double>());
  set_colour(cr, colour);
  // The label is clamped to end 4 units short of the picture's right edge.
  show_text(cr, x + 4, layout.plot_y - 6 - 14 * level, label, Align::Left, layout.width - 4);
}

struct Mark {
  uint16_t tile;
  std::string label;
};

// Triangles in the right margin pointing at the marked rows; labels are moved
// down where rows one pixel apart would make them overlap.
void draw_marks(cairo_t* cr, const Raster& raster, const PictureLayout& layout,
                std::vector<Mark> marks) {
  // Marks outside the tile view are dropped first. Sorting by tile then makes the rows increase,
  // which the stacking below relies on.
  std::erase_if(marks, [&](const Mark& m) {
    return m.tile < raster.view.first_tile || m.tile > raster.view.last_tile;
  });
  std::sort(marks.begin(), marks.end(),
            [](const Mark& a, const Mark& b) { return a.tile < b.tile; });
  const double x = layout.plot_x + layout.plot_width + 3;
  constexpr double kLabelSpacing = 13;
  std::vector<double> rows, labels;
  for (const Mark& m : marks) {
    rows.push_back(layout.plot_y +
                   static_cast<double>(m.tile - raster.view.first_tile) * layout.row_height +
                   layout.row_height / 2.0);
  }
  // Push labels down where they would overlap, then back up from the plot's
  // bottom where the stack would run past it.
  labels = rows;
  // The forward pass puts each label at least 13 units below the one before it. The backward pass
  // caps the last at the plot's bottom and each earlier one 13 units above the next. Rows 100, 101
  // and 102 first become 100, 113 and 126; with the bottom at 120 they end as 94, 107 and 120.
  for (std::size_t i = 1; i < labels.size(); ++i) {
    labels[i] = std::max(labels[i], labels[i - 1] + kLabelSpacing);
  }
  double limit = layout.plot_y + layout.plot_height;
  for (std::size_t i = labels.size(); i-- > 0;) {
    labels[i] = std::min(labels[i], limit);
    limit = labels[i] - kLabelSpacing;
  }
  set_colour(cr, kMarker);
  cairo_set_line_width(cr, 1);
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const double y = rows[i];
    cairo_move_to(cr, x, y);
    cairo_line_to(cr, x + 8, y - 4);
    cairo_line_to(cr, x + 8, y + 4);
    cairo_close_path(cr);
    cairo_fill(cr);
    // An unmoved label still holds its row's exact value, so the comparison is exact. Only moved
    // labels get a leader line from the triangle.
    if (labels[i] != y) {
      cairo_move_to(cr, x + 8, y);
      cairo_line_to(cr, x + 16, labels[i]);
      cairo_stroke(cr);
    }
    show_text(cr, x + 18, labels[i] + 4, marks[i].label, Align::Left);
  }
}

// The chain's windows as bars through the middle of their tiles' rows, a
// third of a row high (one to four units) so that the cells' colours stay
// visible around them and at least one unit wide, and its path as a thin
// line from link to link.
void draw_chain(cairo_t* cr, const Raster& raster, const PictureLayout& layout,
                const ChainOverlay& chain) {
  const double left = layout.plot_x;
  const double right = layout.plot_x + layout.plot_width;
  const auto row_centre = [&](uint16_t tile) {
    return layout.plot_y + static_cast<double>(tile - raster.view.first_tile) * layout.row_height +
           layout.row_height / 2.0;
  };
  const auto in_view = [&](uint16_t tile) {
    return tile >= raster.view.first_tile && tile <= raster.view.last_tile;
  };
  cairo_save(cr);
  cairo_rectangle(cr, left, layout.plot_y, layout.plot_width, layout.plot_height);
  // Clipping to the plot keeps bars and path out of the margins, even where path points fall
  // outside the drawn cycles.
  cairo_clip(cr);
  set_colour(cr, kChain);
  // Integer division, so rows 24 high get bars 4 high, rows 6 high get 2, and rows 1 high get 1.
  const double height = std::clamp(layout.row_height / 3, 1, 4);
  for (const ChainMark& m : chain.marks) {
    if (!in_view(m.tile)) continue;
    const double x0 = std::clamp(layout.x_of_cycle(raster, m.start), left, right);
    const double x1 = std::clamp(layout.x_of_cycle(raster, m.end), left, right);
    // Bars lying wholly outside the plot are skipped. The rest are widened outward to whole units
    // and kept at least one unit wide, so short windows stay visible.
    if (x1 <= left || x0 >= right) continue;
    cairo_rectangle(cr, std::floor(x0), std::round(row_centre(m.tile) - height / 2),
                    std::max(1.0, std::ceil(x1) - std::floor(x0)), height);
  }
  // All bars share one path and one fill; the fill also clears the path before the line is drawn.
  cairo_fill(cr);
  // The path thin and half transparent: the bars are what matters.
  cairo_set_source_rgba(cr, kChain.r / 255.0, kChain.g / 255.0, kChain.b / 255.0, 0.45);
  cairo_set_line_width(cr, 1);
  bool drawing = false;
  for (const ChainPoint& p : chain.path) {
    // A point on a tile outside the view breaks the line, and the next visible point starts a new
    // piece with move_to, so no segment jumps across hidden rows.
    if (!in_view(p.tile)) {
      drawing = false;
      continue;
    }
    const double x = layout.x_of_cycle(raster, p.cycle);
    const double y = row_centre(p.tile);
    if (drawing) {
      cairo_line_to(cr, x, y);
    } else {
      cairo_move_to(cr, x, y);
      drawing = true;
    }
  }
  cairo_stroke(cr);
  cairo_restore(cr);
}

void draw_legend(cairo_t* cr, const Raster& raster, const PictureLayout& layout,
                 const ChainOverlay* chain) {
  const double y = layout.plot_y + layout.plot_height + 52;
  double x = layout.plot_x;
  const auto swatch_label = [&](const std::string& label) {
    set_colour(cr, kText);
    show_text(cr, x + 18, y + 10, label, Align::Left);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, label.c_str(), &ext);
    x += 18 + ext.x_advance + 16;
  };
  for (auto [state, label] : {std::pair{CellState::Send, "sending"},
                              {CellState::Receive, "receiving"},
                              {CellState::Both, "both"},
                              {CellState::Idle, "idle"},
                              {CellState::Finished, "program ended"}}) {
    set_colour(cr, cell_colour(state));
    cairo_rectangle(cr, x, y, 12, 12);
    cairo_fill_preserve(cr);
    set_colour(cr, kFrame);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    swatch_label(label);
  }
  for (auto [colour, dashed, label] :
       {std::tuple{kBound, true, "endpoint lower bound"}, {kHorizon, false, "horizon"}}) {
    static constexpr std::array<double, 2> kDashes{4, 2};
    stroke_vertical(cr, x + 6, y - 1, y + 13, colour,
                    dashed ? std::span<const double>(kDashes) : std::span<const double>());
    swatch_label(label);
  }
  // The hazard-bound and critical-chain entries appear only when a chain is drawn.
  if (chain) {
    static constexpr std::array<double, 2> kDashes{4, 2};
    stroke_vertical(cr, x + 6, y - 1, y + 13, kHazardBound, kDashes);
    swatch_label("hazard-chain bound");
    set_colour(cr, kChain);
    cairo_rectangle(cr, x, y + 4, 12, 4);
    cairo_fill(cr);
    swatch_label("critical chain");
  }
  set_colour(cr, kMarker);
  cairo_move_to(cr, x + 2, y + 6);
  cairo_line_to(cr, x + 10, y + 2);
  cairo_line_to(cr, x + 10, y + 10);
  cairo_close_path(cr);
  cairo_fill(cr);
  swatch_label("ends last");

  set_colour(cr, kText);
  const std::string per_row = layout.row_height == 1
                                  ? "one pixel per tile"
                                  : fmt::format("{} pixels per tile", layout.row_height);
  // With one cycle per column, the text gives the cell's width; otherwise it gives the column's
  // cycle count, e.g. "one column = 1,000 cycles".
  const std::string per_column =
      raster.bucket_cycles == 1
          ? (layout.cell_width == 1 ? std::string("one pixel per cycle")
                                    : fmt::format("{} pixels per cycle", layout.cell_width))
          : fmt::format("one column = {} cycles", grouped(raster.bucket_cycles));
  show_text(cr, layout.plot_x, y + 32,
            fmt::format("{}; {}; tiles {}..{}", per_column, per_row, raster.view.first_tile,
                        raster.view.last_tile),
            Align::Left);
  // The note on paler shades only matters when a column covers several cycles.
  if (raster.bucket_cycles > 1) {
    show_text(cr, layout.plot_x, y + 48,
              "paler: busy in fewer of the column's cycles (shade: square root of the busy share)",
              Align::Left);
  }
}

// Cairo's write callback for both the vector streams and the PNG encoder: closure is the output
// string, and each chunk is appended to it in order.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The deleters let unique_ptr release the surface and context through Cairo's destroy calls.
struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

}  // namespace

std::optional<PictureFormat> picture_format_of(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  // The dot must come after the last slash, so "run.v2/plot" has no extension, while "plot.PNG"
  // lowers to "png". A trailing dot leaves an empty extension and also gives none.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::nullopt;
  }
  std::string ext(path.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return PictureFormat::Png;
  if (ext == "svg") return PictureFormat::Svg;
  if (ext == "pdf") return PictureFormat::Pdf;
  return std::nullopt;
}

// Idle and Finished ignore the level. The busy colours are mixed per component from idle towards
// full with weight l / kFullLevel, rounded to nearest by adding half of kFullLevel. Level 0 gives
// the idle colour, and levels above kFullLevel are treated as full.
Rgb cell_colour(CellState state, uint8_t level) {
  constexpr Rgb idle{224, 224, 224};
  Rgb full;
  switch (state) {
    case CellState::Idle:
      return idle;
    case CellState::Finished:
      return {255, 255, 255};
    case CellState::Send:
      full = {230, 159, 0};
      break;
    case CellState::Receive:
      full = {0, 114, 178};
      break;
    case CellState::Both:
      full = {204, 121, 167};
      break;
  }
  const int l = std::min<int>(level, kFullLevel);
  const auto mix = [l](uint8_t from, uint8_t to) {
    return static_cast<uint8_t>((from * (kFullLevel - l) + to * l + kFullLevel / 2) / kFullLevel);
  };
  return {mix(idle.r, full.r), mix(idle.g, full.g), mix(idle.b, full.b)};
}

double PictureLayout::x_of_cycle(const Raster& raster, uint64_t cycle) const {
  // The subtraction is done in double, so a cycle before first_cycle gives a negative offset
  // rather than wrapping. For example, with first_cycle 1000, bucket_cycles 10, cell_width 1 and
  // plot_x 64, cycle 1250 lands at x 89.
  const double offset = static_cast<double>(cycle) - static_cast<double>(raster.view.first_cycle);
  return plot_x + offset * cell_width / static_cast<double>(raster.bucket_cycles);
}

PictureLayout layout_picture(const Raster& raster, bool chain) {
  PictureLayout layout;
  layout.plot_x = kLeftMargin;
  layout.plot_y = kTopMargin + (chain ? 14 : 0);
  // Whole units per column, at least one: 300 buckets give cells 4 wide, and 1200 or more give 1.
  // The max with 1 keeps an empty raster from dividing by zero.
  layout.cell_width =
      std::max<int>(1, static_cast<int>(kMaxColumns / std::max(1u, raster.buckets)));
  // For 1472 tiles, 900 / 1472 is 0, so rows are clamped up to one unit and the plot becomes 1472
  // high, taller than the target.
  layout.row_height = std::clamp<int>(
      kTargetPlotHeight / static_cast<int>(std::max(1u, raster.rows)), 1, kMaxRowHeight);
  layout.plot_width = static_cast<int>(raster.buckets) * layout.cell_width;
  layout.plot_height = static_cast<int>(raster.rows) * layout.row_height;
  layout.width = layout.plot_x + layout.plot_width + kRightMargin;
  layout.height = layout.plot_y + layout.plot_height + kBottomMargin;
  return layout;
}

void draw_timeline(cairo_t* cr, const Raster& raster, const PictureLayout& layout,
                   const TimelineSummary& summary, const ChainOverlay* chain) {
  set_colour(cr, Rgb{255, 255, 255});
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kFontSize);

  draw_cells(cr, raster, layout);
  if (chain) draw_chain(cr, raster, layout, *chain);
  draw_frame(cr, layout);
  draw_cycle_axis(cr, raster, layout);
  draw_tile_axis(cr, raster, layout);

  const uint32_t bound = summary.bound.cycles;
  // Held at zero when the horizon does not exceed the bound, rather than wrapping the unsigned
  // subtraction.
  const uint64_t gap = summary.horizon > bound ? summary.horizon - bound : 0;
  std::string title = fmt::format("phase {} · {} tiles · {} transfer{} · horizon {} cycles",
                                  summary.phase, summary.tiles, summary.transfers,
                                  summary.transfers == 1 ? "" : "s", grouped(summary.horizon));
  title += fmt::format(" · endpoint lower bound {}", grouped(bound));
  if (summary.bound.tile) title += fmt::format(" (tile {})", *summary.bound.tile);
  title += fmt::format(" · gap {}", grouped(gap));
  set_colour(cr, kText);
  show_text(cr, layout.plot_x, 16, title, Align::Left);

  // The lower bound goes one text line above the horizon, and the hazard bound above both, so
  // their labels never share a line.
  draw_cycle_line(cr, raster, layout, bound, kBound, true, 1,
                  fmt::format("lower bound {}", grouped(bound)));
  draw_cycle_line(cr, raster, layout, summary.horizon, kHorizon, false, 0,
                  fmt::format("horizon {}", grouped(summary.horizon)));
  if (chain) {
    draw_cycle_line(cr, raster, layout, chain->hazard_bound, kHazardBound, true, 2,
                    fmt::format("hazard-chain bound {}", grouped(chain->hazard_bound)));
  }

  std::vector<Mark> marks;
  for (const TileEnd& t : summary.last_tiles) {
    marks.push_back(Mark{t.tile, fmt::format("tile {}", t.tile)});
  }
  // The bound's tile is labelled on its existing mark when it is also among the last tiles, or
  // added as a mark of its own, so one row never gets two triangles.
  if (summary.bound.tile) {
    const uint16_t b = *summary.bound.tile;
    auto it = std::find_if(marks.begin(), marks.end(), [b](const Mark& m) { return m.tile == b; });
    if (it != marks.end()) {
      it->label += " (bound)";
    } else {
      marks.push_back(Mark{b, fmt::format("tile {} (bound)", b)});
    }
  }
  draw_marks(cr, raster, layout, std::move(marks));
  draw_legend(cr, raster, layout, chain);
}

PictureBytes render_picture(const Raster& raster, const TimelineSummary& summary,
                            PictureFormat format, const ChainOverlay* chain) {
  // One more label line is reserved exactly when a chain is drawn.
  const PictureLayout layout = layout_picture(raster, chain != nullptr);
  PictureBytes out;
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface;
  switch (format) {
    case PictureFormat::Png:
      // No alpha channel: the picture is opaque, and the file is smaller.
      surface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, layout.width, layout.height));
      break;
    case PictureFormat::Svg:
      surface.reset(cairo_svg_surface_create_for_stream(append_bytes, &out.bytes, layout.width,
                                                        layout.height));
      // Pixel units make the SVG's stated size match the layout's numbers.
      cairo_svg_surface_set_document_unit(surface.get(), CAIRO_SVG_UNIT_PX);
      break;
    case PictureFormat::Pdf:
      surface.reset(cairo_pdf_surface_create_for_stream(append_bytes, &out.bytes, layout.width,
                                                        layout.height));
      break;
  }
  {
    // The inner block destroys the context before the surface is flushed or finished. A drawing
    // error is read from the context and returned in out.error.
    std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
    draw_timeline(cr.get(), raster, layout, summary, chain);
    if (cairo_status_t s = cairo_status(cr.get()); s != CAIRO_STATUS_SUCCESS) {
      out.error = cairo_status_to_string(s);
      return out;
    }
  }
  cairo_status_t status = CAIRO_STATUS_SUCCESS;
  if (format == PictureFormat::Png) {
    cairo_surface_flush(surface.get());
    status = cairo_surface_write_to_png_stream(surface.get(), append_bytes, &out.bytes);
  } else {
    // Vector surfaces write the end of the file only when finished.
    cairo_surface_finish(surface.get());
    status = cairo_surface_status(surface.get());
  }
  // Errors from PNG encoding or from finishing a vector surface are reported in the same field; on
  // success it stays empty.
  if (status != CAIRO_STATUS_SUCCESS) out.error = cairo_status_to_string(status);
  return out;
}

}  // namespace tessel::timeline
