// The {f}{c}{u}{l} text markup: what text remains and which spans it
// carries, and the Pango attributes made of them.
#include <gtest/gtest.h>
#include <pango/pango.h>

#include "ui/toolkit/CFontTable.h"
#include "ui/toolkit/TextMarkup.h"

namespace qel::ui {
namespace {

using Kind = MarkupSpan::Kind;

// Span offsets count bytes of the UTF-8 text, not characters: each Chinese character below takes
// three, so "和 许可协议" is 3 + 1 + 12 = 16 bytes long. Spans are listed in the order their tags open,
// and the comparison is sensitive to that order.
struct MarkupCase {
  const char* markup;
  const char* text;
  std::vector<MarkupSpan> spans;
};

TEST(MarkupTest, ParsesTagsIntoTextAndSpans) {
  const MarkupCase cases[] = {
      {"plain", "plain", {}},
      {"{f 1}ab{/f}", "ab", {{Kind::kFont, 1, 0, 2}}},
      {"{c #434549}x{/c}", "x", {{Kind::kColor, 0xFF434549, 0, 1}}},
      {"{c #800098EF}x{/c}", "x", {{Kind::kColor, 0x800098EF, 0, 1}}},
      {"a{u}b{/u}c", "abc", {{Kind::kUnderline, 0, 1, 2}}},
      // The licence button's text: nested tags, text outside the colour.
      {"{f 1}{c #434549}和{/c} {u}{l}{c #0098EF}许可协议{/c}{/l}{/u}{/f}",
       "和 许可协议",
       {{Kind::kFont, 1, 0, 16}, {Kind::kColor, 0xFF434549, 0, 3}, {Kind::kUnderline, 0, 4, 16},
        {Kind::kLink, 0, 4, 16}, {Kind::kColor, 0xFF0098EF, 4, 16}}},
      // An empty span is dropped; a tag left open runs to the end.
      {"{f 1}{c #434549}{/c} x{u}yz", " xyz", {{Kind::kFont, 1, 0, 4}, {Kind::kUnderline, 0, 2, 4}}},
      // Closing tags close the innermost of their kind; strays stay text.
      {"{f 1}a{f 2}b{/f}c{/f}{/u}", "abc{/u}", {{Kind::kFont, 1, 0, 3}, {Kind::kFont, 2, 1, 2}}},
      // Unknown or malformed tags and "{{" are text.
      {"{b}x{c red}y{f}z{{", "{b}x{c red}y{f}z{", {}},
      {"{l http://x}go{/l}", "go", {{Kind::kLink, 0, 0, 2}}},
      {"unclosed {f 1", "unclosed {f 1", {}},
  };
  for (const MarkupCase& c : cases) {
    SCOPED_TRACE(c.markup);
    ParsedMarkup p = ParseMarkup(c.markup);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.spans, c.spans);
  }
}

struct AttrSeen {
  PangoAttrType type;
  guint start, end;
  std::string detail;
  bool operator==(const AttrSeen&) const = default;
};

// Flattens a Pango list into plain values that can be compared and outlive it. The detail text is
// filled for colour, font and alpha; an underline keeps it empty, so only its type and byte range
// are checked.
std::vector<AttrSeen> Attributes(PangoAttrList* list) {
  std::vector<AttrSeen> out;
  GSList* all = pango_attr_list_get_attributes(list);
  for (GSList* l = all; l; l = l->next) {
    auto* a = static_cast<PangoAttribute*>(l->data);
    std::string detail;
    if (a->klass->type == PANGO_ATTR_FOREGROUND) {
      // Pango colour channels have 16 bits. The shift keeps the high byte, which gives back the
      // two hex digits per channel of the markup.
      PangoColor c = reinterpret_cast<PangoAttrColor*>(a)->color;
      char buf[16];
      snprintf(buf, sizeof buf, "#%02X%02X%02X", c.red >> 8, c.green >> 8, c.blue >> 8);
      detail = buf;
    } else if (a->klass->type == PANGO_ATTR_FONT_DESC) {
      PangoFontDescription* d = reinterpret_cast<PangoAttrFontDesc*>(a)->desc;
      // Pango stores font sizes multiplied by PANGO_SCALE. Dividing undoes that, and a bold weight
      // adds a "b": font 5 below reads "18b".
      detail = std::to_string(pango_font_description_get_size(d) / PANGO_SCALE) +
               (pango_font_description_get_weight(d) >= PANGO_WEIGHT_BOLD ? "b" : "");
    } else if (a->klass->type == PANGO_ATTR_FOREGROUND_ALPHA) {
      // Alpha is a 16-bit value as well: the 80 in #800098EF is 0x80, which reads 128 after the
      // shift.
      detail = std::to_string(reinterpret_cast<PangoAttrInt*>(a)->value >> 8);
    }
    out.push_back({a->klass->type, a->start_index, a->end_index, detail});
    // Pango hands out copies here, so both the attributes and the list nodes belong to this
    // function. The values must be read before the attribute is destroyed.
    pango_attribute_destroy(a);
  }
  g_slist_free(all);
  return out;
}

TEST(MarkupTest, SpansBecomePangoAttributes) {
  CFontTable fonts;
  fonts.Add(1, FontSpec{"思源黑体", 12}, true);
  // Fonts 1 and 5 are the ones registered, which makes id 9 in the cases below an unknown font.
  fonts.Add(5, FontSpec{"思源黑体", 18, true}, false);
  struct Case {
    const char* markup;
    std::vector<AttrSeen> attrs;
  } cases[] = {
      {"{f 5}ab{/f}", {{PANGO_ATTR_FONT_DESC, 0, 2, "18b"}}},
      {"{f 9}ab{/f}", {}},  // an unknown font id changes nothing
      {"{c #434549}a{/c}", {{PANGO_ATTR_FOREGROUND, 0, 1, "#434549"}}},
      {"{c #800098EF}a{/c}", {{PANGO_ATTR_FOREGROUND, 0, 1, "#0098EF"}, {PANGO_ATTR_FOREGROUND_ALPHA, 0, 1, "128"}}},
      {"x{u}a{/u}", {{PANGO_ATTR_UNDERLINE, 1, 2, ""}}},
      {"{l}ab{/l}", {{PANGO_ATTR_UNDERLINE, 0, 2, ""}, {PANGO_ATTR_FOREGROUND, 0, 2, "#1398F0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markup);
    // The last argument is the link colour. It shows up as #1398F0 in the {l} case, and as it is
    // opaque no alpha attribute is expected there.
    PangoAttrList* list = MarkupToPango(ParseMarkup(c.markup), fonts, 0xFF1398F0);
    EXPECT_EQ(Attributes(list), c.attrs);
    pango_attr_list_unref(list);
  }
}

}  // namespace
}  // namespace qel::ui
