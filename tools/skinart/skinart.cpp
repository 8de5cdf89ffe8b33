// Draws QEL's skin images with cairo and packs them with skin.xml into the
// skin archive (a plain zip); also draws the banner picture and the product
// icon. Every picture of the skin is made here, from code.
//
//   skinart SKIN_XML OUT_ZIP OUT_BANNER_PNG OUT_ICON_PNG [PNG_DIR]
//
// PNG_DIR, when given, receives every image as a file for looking at.
#include <cairo.h>
#include <zip.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Rgb {
  // Channels run from 0 to 1, the range cairo's colour calls take.
  double r, g, b;
};

constexpr Rgb Hex(unsigned v) { return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0}; }

const Rgb kBlue = Hex(0x1398F0), kBlueHot = Hex(0x3AAAF6), kBluePushed = Hex(0x0E7CC7), kBlueOff = Hex(0xB9DDF7);
const Rgb kGrey = Hex(0x8A8C8F), kLine = Hex(0xDDDDDD), kWhite = Hex(0xFFFFFF), kField = Hex(0xCCCCCC);

void Set(cairo_t* cr, Rgb c, double a = 1) { cairo_set_source_rgba(cr, c.r, c.g, c.b, a); }

// Only builds the path; the caller fills or strokes it. The arcs go clockwise from the top right
// corner, and cairo_arc joins each to the end of the one before, which makes the straight edges.
// The new sub-path keeps a line from being drawn in from an earlier point.
void RoundRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The name serves both as the entry name in the archive and as the file name under PNG_DIR.
struct Image {
  std::string name;
  std::string png;
};

// Cairo hands over the PNG in pieces; closure is the string in Draw that collects them. The
// explicit length keeps NUL bytes.
cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The shared frame for every picture: paint gets a fresh, fully transparent surface, so whatever
// it leaves alone stays transparent in the PNG. The context is released before encoding, the
// surface only after it.
std::string Draw(int w, int h, const std::function<void(cairo_t*)>& paint) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  paint(cr);
  cairo_destroy(cr);
  std::string out;
  cairo_surface_write_to_png_stream(s, &Append, &out);
  cairo_surface_destroy(s);
  return out;
}

// Caption buttons: a round hover plate behind a thin glyph.
std::string CaptionButton(bool close, int state) {
  return Draw(24, 24, [&](cairo_t* cr) {
    // States are 0 normal, 1 hot, 2 pushed, 3 disabled; only hot and pushed get the plate.
    if (state == 1 || state == 2) {
      // The plate is black in both states, and only its opacity differs: 0.18 hot, 0.32 pushed.
      Set(cr, state == 1 ? Hex(0x000000) : Hex(0x000000), state == 1 ? 0.18 : 0.32);
      cairo_arc(cr, 12, 12, 11, 0, 2 * M_PI);
      cairo_fill(cr);
    }
    Set(cr, kWhite, state == 3 ? 0.45 : 1.0);
    cairo_set_line_width(cr, 1.6);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    if (close) {
      cairo_move_to(cr, 7.5, 7.5);
      cairo_line_to(cr, 16.5, 16.5);
      cairo_move_to(cr, 16.5, 7.5);
      cairo_line_to(cr, 7.5, 16.5);
    } else {
      cairo_move_to(cr, 7, 12.5);
      cairo_line_to(cr, 17, 12.5);
    }
    // One stroke paints both lines of the cross, so their crossing is not blended twice when the
    // disabled glyph is at 0.45 opacity.
    cairo_stroke(cr);
  });
}

std::string MainButton(int w, int h, Rgb fill) {
  return Draw(w, h, [&](cairo_t* cr) {
    RoundRect(cr, 0, 0, w, h, 4);
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 0, h);
    // The top is a little lighter and the bottom a little darker than fill. The limit matters for
    // pale colours: the blue of kBlueOff is 0.969, and 0.04 more would pass 1.
    cairo_pattern_add_color_stop_rgb(p, 0, std::min(1.0, fill.r + 0.04), std::min(1.0, fill.g + 0.04),
                                     std::min(1.0, fill.b + 0.04));
    cairo_pattern_add_color_stop_rgb(p, 1, fill.r * 0.96, fill.g * 0.96, fill.b * 0.96);
    cairo_set_source(cr, p);
    cairo_fill(cr);
    // The context holds its own reference to the pattern, so this drops only the local one.
    cairo_pattern_destroy(p);
  });
}

std::string OutlineButton(int w, int h, Rgb line, Rgb fill, double fillAlpha) {
  return Draw(w, h, [&](cairo_t* cr) {
    // The half-pixel inset centres the 1-pixel border on a pixel row: at 104 x 24 the path runs
    // from 0.5 to 103.5 and 0.5 to 23.5, so the straight edges stay sharp.
    RoundRect(cr, 0.5, 0.5, w - 1, h - 1, 3);
    Set(cr, fill, fillAlpha);
    // Keeps the path for the border, which must be stroked after the fill to lie on top of it.
    cairo_fill_preserve(cr);
    Set(cr, line);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  });
}

// Points are fractions of the side s, so the tick scales with its box. It uses the current source
// colour, which the caller must set first.
void Tick(cairo_t* cr, double x, double y, double s) {
  cairo_set_line_width(cr, s / 7);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, x + s * 0.22, y + s * 0.52);
  cairo_line_to(cr, x + s * 0.43, y + s * 0.72);
  cairo_line_to(cr, x + s * 0.78, y + s * 0.30);
  cairo_stroke(cr);
}

std::string Box(int side, bool checked, bool hot) {
  return Draw(side, side, [&](cairo_t* cr) {
    // The margin ends in a half so that the 1-pixel outline stays sharp. Side 21 leaves a 16 x 16
    // square, side 16 leaves 13 x 13.
    double m = side > 18 ? 2.5 : 1.5;
    RoundRect(cr, m, m, side - 2 * m, side - 2 * m, 2.5);
    if (checked) {
      Set(cr, hot ? kBlueHot : kBlue);
      cairo_fill(cr);
      Set(cr, kWhite);
      Tick(cr, m, m, side - 2 * m);
    } else {
      Set(cr, kWhite);
      cairo_fill_preserve(cr);
      Set(cr, hot ? kBlue : Hex(0xB5B5B5));
      cairo_set_line_width(cr, 1);
      cairo_stroke(cr);
    }
  });
}

// A 320 x 32 field; `glyph` 0: drop-down arrow, 1: folder.
std::string Field(int glyph, int state) {
  return Draw(320, 32, [&](cairo_t* cr) {
    RoundRect(cr, 0.5, 0.5, 319, 31, 3);
    Set(cr, state == 3 ? Hex(0xF3F3F3) : kWhite);
    cairo_fill_preserve(cr);
    // Normal and disabled share the grey border; the fill and the glyph colour set them apart.
    Set(cr, state == 1 ? kBlue : state == 2 ? kBluePushed : kField);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    Set(cr, state == 3 ? Hex(0xC8C8C8) : state == 0 ? kGrey : kBlue);
    // Both glyphs sit in the last 24 pixels of the width, leaving the rest of the field free.
    if (glyph == 0) {
      cairo_move_to(cr, 298, 13);
      cairo_line_to(cr, 308, 13);
      cairo_line_to(cr, 303, 19);
      cairo_close_path(cr);
      cairo_fill(cr);
    } else {
      cairo_set_line_width(cr, 1.2);
      cairo_move_to(cr, 297.5, 11.5);
      cairo_line_to(cr, 302.5, 11.5);
      cairo_line_to(cr, 304.5, 13.5);
      cairo_line_to(cr, 311.5, 13.5);
      cairo_line_to(cr, 311.5, 21.5);
      cairo_line_to(cr, 297.5, 21.5);
      cairo_close_path(cr);
      cairo_stroke(cr);
    }
  });
}

std::string Arrow(bool up) {
  return Draw(8, 8, [&](cairo_t* cr) {
    Set(cr, kGrey);
    if (up) {
      cairo_move_to(cr, 0.5, 6);
      // Cairo's y grows downward, so y = 2 is the tip of the up arrow. The path stays open, giving
      // a chevron and not a triangle.
      cairo_line_to(cr, 4, 2);
      cairo_line_to(cr, 7.5, 6);
    } else {
      cairo_move_to(cr, 0.5, 2);
      cairo_line_to(cr, 4, 6);
      cairo_line_to(cr, 7.5, 2);
    }
    cairo_set_line_width(cr, 1.3);
    cairo_stroke(cr);
  });
}

std::string Bar(int w, int h, bool fore) {
  return Draw(w, h, [&](cairo_t* cr) {
    // A radius of half the height makes the ends half circles: 4 pixels for the 8-pixel bars.
    RoundRect(cr, 0, 0, w, h, h / 2.0);
    if (fore) {
      cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, w, 0);
      cairo_pattern_add_color_stop_rgb(p, 0, 0.30, 0.75, 1.0);
      cairo_pattern_add_color_stop_rgb(p, 1, kBlue.r, kBlue.g, kBlue.b);
      cairo_set_source(cr, p);
      cairo_fill(cr);
      cairo_pattern_destroy(p);
    } else {
      Set(cr, Hex(0xE8ECF0));
      cairo_fill(cr);
    }
  });
}

// Soft diagonal bands and circles over a blue gradient: the banner art.
void BannerArt(cairo_t* cr, int w, int h, double hueShift) {
  cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, w, h);
  // hueShift adds red at the top left and takes green away at the bottom right: 0.04 gives red
  // 0.08 and green 0.63, while 0 keeps 0.04 and 0.67.
  cairo_pattern_add_color_stop_rgb(p, 0, 0.04 + hueShift, 0.36, 0.78);
  cairo_pattern_add_color_stop_rgb(p, 1, 0.10, 0.67 - hueShift, 0.95);
  cairo_set_source(cr, p);
  cairo_paint(cr);
  cairo_pattern_destroy(p);
  // Each row is centre x, centre y, radius and opacity. Centres are given for a 640 x 296 picture
  // and scaled to w and h, but radii are not: at height 360, y = 250 moves to about 304. The last
  // centre lies above the picture, so only its lower part shows.
  const double circles[][4] = {{520, 60, 150, 0.10}, {90, 250, 120, 0.08}, {600, 260, 90, 0.07}, {300, -40, 110, 0.06}};
  for (const auto& c : circles) {
    cairo_arc(cr, c[0] * w / 640, c[1] * h / 296, c[2], 0, 2 * M_PI);
    Set(cr, kWhite, c[3]);
    cairo_fill(cr);
  }
  cairo_set_line_width(cr, 2);
  // Each curve is more opaque than the one before, from 0.10 to 0.20, and ends lower, from 0.30 to
  // 0.55 of the height. They end 40 pixels past the right edge, so no line end shows there.
  for (int i = 0; i < 6; ++i) {
    Set(cr, kWhite, 0.10 + 0.02 * i);
    cairo_move_to(cr, -50 + i * 60, h);
    cairo_curve_to(cr, 150 + i * 40, h * 0.55, 380 + i * 30, h * 0.95, w + 40, h * (0.30 + 0.05 * i));
    cairo_stroke(cr);
  }
}

// The product mark: a rounded square with a downward arrow into a tray.
void Mark(cairo_t* cr, double x, double y, double s) {
  RoundRect(cr, x, y, s, s, s * 0.22);
  cairo_pattern_t* p = cairo_pattern_create_linear(x, y, x, y + s);
  cairo_pattern_add_color_stop_rgb(p, 0, 0.25, 0.72, 1.0);
  cairo_pattern_add_color_stop_rgb(p, 1, 0.03, 0.45, 0.85);
  cairo_set_source(cr, p);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
  Set(cr, kWhite);
  cairo_set_line_width(cr, s * 0.09);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // The shaft, the arrow head and the open-topped tray are separate sub-paths, painted by the
  // single stroke at the end.
  cairo_move_to(cr, x + s * 0.5, y + s * 0.2);
  cairo_line_to(cr, x + s * 0.5, y + s * 0.58);
  cairo_move_to(cr, x + s * 0.33, y + s * 0.43);
  cairo_line_to(cr, x + s * 0.5, y + s * 0.60);
  cairo_line_to(cr, x + s * 0.67, y + s * 0.43);
  cairo_move_to(cr, x + s * 0.24, y + s * 0.62);
  cairo_line_to(cr, x + s * 0.24, y + s * 0.76);
  cairo_line_to(cr, x + s * 0.76, y + s * 0.76);
  cairo_line_to(cr, x + s * 0.76, y + s * 0.62);
  cairo_stroke(cr);
}

std::vector<Image> SkinImages() {
  std::vector<Image> v;
  // The order must match the state numbers that CaptionButton and Field test, and the fills array
  // below.
  const char* states[] = {"normal", "hot", "pushed", "disabled"};
  for (int s = 0; s < 4; ++s) {
    v.push_back({std::string("close_") + states[s] + ".png", CaptionButton(true, s)});
    v.push_back({std::string("minimal_") + states[s] + ".png", CaptionButton(false, s)});
  }
  const Rgb fills[] = {kBlue, kBlueHot, kBluePushed, kBlueOff};
  for (int s = 0; s < 4; ++s) v.push_back({std::string("btn_") + states[s] + ".png", MainButton(320, 40, fills[s])});
  v.push_back({"box_normal.png", Box(21, false, false)});
  v.push_back({"box_hot.png", Box(21, false, true)});
  v.push_back({"box_checked.png", Box(21, true, false)});
  v.push_back({"checkboxoff-normal.png", Box(16, false, false)});
  v.push_back({"checkboxoff-hover.png", Box(16, false, true)});
  v.push_back({"checkboxon-normal.png", Box(16, true, false)});
  v.push_back({"checkboxon-hover.png", Box(16, true, true)});
  // The drop-down field comes in three states only; the folder field below also gets a disabled
  // one.
  v.push_back({"dn_cb_normal.png", Field(0, 0)});
  v.push_back({"dn_cb_hover.png", Field(0, 1)});
  v.push_back({"dn_cb_pressed.png", Field(0, 2)});
  for (int s = 0; s < 4; ++s) v.push_back({std::string("select_") + states[s] + ".png", Field(1, s)});
  v.push_back({"up.png", Arrow(true)});
  v.push_back({"Down.png", Arrow(false)});
  v.push_back({"hide_btn_normal.png", OutlineButton(104, 24, kBlue, kWhite, 1)});
  v.push_back({"hide_btn_hover.png", OutlineButton(104, 24, kBlueHot, Hex(0xEAF5FE), 1)});
  v.push_back({"hide_btn_pressed.png", OutlineButton(104, 24, kBluePushed, Hex(0xD6ECFC), 1)});
  v.push_back({"hide_btn_disabled.png", OutlineButton(104, 24, kLine, Hex(0xF5F5F5), 1)});
  v.push_back({"progress_background.png", Bar(592, 8, false)});
  v.push_back({"progress_fore.png", Bar(592, 8, true)});
  v.push_back({"divide_horizontal.png", Draw(520, 1, [](cairo_t* cr) {
                 cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 520, 0);
                 // The grey is the same at each stop and only the opacity changes, so the line is
                 // solid from pixel 104 to 416 and fades out towards both ends.
                 cairo_pattern_add_color_stop_rgba(p, 0, 0.87, 0.87, 0.87, 0);
                 cairo_pattern_add_color_stop_rgba(p, 0.2, 0.87, 0.87, 0.87, 1);
                 cairo_pattern_add_color_stop_rgba(p, 0.8, 0.87, 0.87, 0.87, 1);
                 cairo_pattern_add_color_stop_rgba(p, 1, 0.87, 0.87, 0.87, 0);
                 cairo_set_source(cr, p);
                 cairo_paint(cr);
                 cairo_pattern_destroy(p);
               })});
  v.push_back({"bk.png", Draw(640, 380, [](cairo_t* cr) {
                 Set(cr, kWhite);
                 cairo_paint(cr);
                 // The gradient's length equals the 32-pixel strip filled with it; the dividing
                 // line takes the next row, y = 32.
                 cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 0, 32);
                 cairo_pattern_add_color_stop_rgb(p, 0, 0.93, 0.96, 0.99);
                 cairo_pattern_add_color_stop_rgb(p, 1, 0.97, 0.98, 1.0);
                 cairo_rectangle(cr, 0, 0, 640, 32);
                 cairo_set_source(cr, p);
                 cairo_fill(cr);
                 cairo_pattern_destroy(p);
                 Set(cr, kLine);
                 cairo_rectangle(cr, 0, 32, 640, 1);
                 cairo_fill(cr);
                 // A warning mark at the right of the headline.
                 cairo_arc(cr, 560, 110, 46, 0, 2 * M_PI);
                 Set(cr, Hex(0xFDEDED));
                 cairo_fill(cr);
                 Set(cr, Hex(0xF05A5A));
                 cairo_set_line_width(cr, 7);
                 cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
                 // The bar, from y = 86 to 116, and the dot at 133 form an exclamation mark
                 // centred on the circle's x = 560.
                 cairo_move_to(cr, 560, 86);
                 cairo_line_to(cr, 560, 116);
                 cairo_stroke(cr);
                 cairo_arc(cr, 560, 133, 4.5, 0, 2 * M_PI);
                 cairo_fill(cr);
               })});
  v.push_back({"ie_default.png", Draw(640, 360, [](cairo_t* cr) {
                 BannerArt(cr, 640, 360, 0.04);
                 // The 80-pixel mark is centred across the width, 280 + 40 = 320, and sits 10
                 // pixels above the middle.
                 Mark(cr, 280, 130, 80);
               })});
  return v;
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: skinart SKIN_XML OUT_ZIP OUT_BANNER_PNG OUT_ICON_PNG [PNG_DIR]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream xml;
  xml << in.rdbuf();
  // Catches a file that could not be opened; an empty one passes, since only the state of in is
  // tested.
  if (!in) {
    std::fprintf(stderr, "skinart: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<Image> images = SkinImages();
  std::string skin = xml.str();

  // The archive is built beside its target and renamed at the end, so a failed build leaves an
  // existing OUT_ZIP as it was.
  std::string tmp = std::string(argv[2]) + ".tmp";
  std::remove(tmp.c_str());
  int err = 0;
  zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) {
    std::fprintf(stderr, "skinart: cannot create %s\n", tmp.c_str());
    return 1;
  }
  auto add = [&](const std::string& name, const std::string& data) {
    // With the last argument 0, libzip neither copies nor frees the data, so name and image
    // strings must not be moved or changed while the archive is open.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    return s && zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) >= 0;
  };
  bool ok = add("skin.xml", skin);
  // After the first failure the && skips the remaining images.
  for (const Image& i : images) ok = ok && add(i.name, i.png);
  // zip_close reads the buffers, which live until here.
  if (!ok || zip_close(z) != 0) {
    std::fprintf(stderr, "skinart: cannot write %s\n", tmp.c_str());
    return 1;
  }
  // Both names are in the same folder, so the rename replaces the old archive in one step.
  if (std::rename(tmp.c_str(), argv[2]) != 0) return 1;

  // At 640 x 296 the banner art's circle centres need no scaling.
  std::string banner = Draw(640, 296, [](cairo_t* cr) {
    BannerArt(cr, 640, 296, 0);
    Mark(cr, 276, 92, 88);
  });
  // A side of 240 at offset 8 leaves an 8-pixel transparent margin on every side of the 256-pixel
  // icon.
  std::string icon = Draw(256, 256, [](cairo_t* cr) { Mark(cr, 8, 8, 240); });
  // The new archive is already in place by now, so an exit code of 1 from here does not mean
  // OUT_ZIP is unchanged.
  if (!WriteFile(argv[3], banner) || !WriteFile(argv[4], icon)) return 1;
  if (argc > 5) {
    // These copies do not affect the exit code. PNG_DIR must already exist, because opening a file
    // does not create its folder.
    for (const Image& i : images) WriteFile(std::string(argv[5]) + "/" + i.name, i.png);
    WriteFile(std::string(argv[5]) + "/banner.png", banner);
    WriteFile(std::string(argv[5]) + "/icon.png", icon);
  }
  return 0;
}
