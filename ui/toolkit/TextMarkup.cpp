/*
 * Turns brace markup into plain text plus byte ranges, then turns those ranges into Pango
 * attributes. ParseMarkup makes one pass from left to right, asks OpenTag and CloseTag about a
 * braced piece and copies what they refuse. Offsets count bytes of the plain text, which is also
 * how Pango indexes, so the attributes fit only a layout that holds exactly the parsed text.
 */
#include "ui/toolkit/TextMarkup.h"

#include <pango/pango.h>

#include <algorithm>

#include "ui/toolkit/CFontTable.h"

namespace qel::ui {

namespace {

using Kind = MarkupSpan::Kind;

// False leaves the tag as literal text: {f x}, a font id above 1000 or a malformed colour is
// refused here, and ParseMarkup then copies it.
bool OpenTag(std::string_view tag, MarkupSpan* span) {
  if (tag == "u") {
    span->kind = Kind::kUnderline;
    return true;
  }
  if (tag == "l" || tag.starts_with("l ")) {
    span->kind = Kind::kLink;
    return true;
  }
  if (tag.starts_with("f ")) {
    auto id = ParseBoundedInt(tag.substr(2), 0, 1000);
    if (!id) return false;
    span->kind = Kind::kFont;
    span->value = static_cast<uint32_t>(*id);
    return true;
  }
  if (tag.starts_with("c ")) {
    auto c = ParseColor(tag.substr(2));
    if (!c) return false;
    span->kind = Kind::kColor;
    span->value = *c;
    return true;
  }
  return false;
}

bool CloseTag(std::string_view tag, Kind* kind) {
  if (tag == "/u") *kind = Kind::kUnderline;
  else if (tag == "/l") *kind = Kind::kLink;
  else if (tag == "/f") *kind = Kind::kFont;
  else if (tag == "/c") *kind = Kind::kColor;
  else return false;
  return true;
}

}  // namespace

// Spans may overlap without nesting: {c #FF0000}a{u}b{/c}c{/u} gives the text abc with the colour
// on bytes 0 to 2 and the underline on bytes 1 to 3, ends exclusive.
ParsedMarkup ParseMarkup(std::string_view in) {
  ParsedMarkup out;
  std::vector<size_t> open;  // indexes into out.spans of unclosed tags
  size_t i = 0;
  while (i < in.size()) {
    // Tested before tags, so {{u} yields the literal text {u} and opens nothing.
    if (in[i] == '{' && i + 1 < in.size() && in[i + 1] == '{') {
      out.text += '{';
      i += 2;
      continue;
    }
    if (in[i] == '{') {
      size_t close = in.find('}', i + 1);
      if (close != std::string_view::npos) {
        std::string_view tag = in.substr(i + 1, close - i - 1);
        MarkupSpan span{};
        Kind kind;
        if (OpenTag(tag, &span)) {
          span.start = span.end = out.text.size();
          open.push_back(out.spans.size());
          out.spans.push_back(span);
          i = close + 1;
          continue;
        }
        if (CloseTag(tag, &kind)) {
          // Closes the innermost open tag of that kind.
          auto it = std::find_if(open.rbegin(), open.rend(), [&](size_t k) { return out.spans[k].kind == kind; });
          if (it != open.rend()) {
            out.spans[*it].end = out.text.size();
            // The base of the next reverse iterator points at the same element as the reverse
            // iterator itself, in the forward form that erase needs.
            open.erase(std::next(it).base());
            i = close + 1;
            continue;
          }
        }
      }
    }
    // For a refused tag just the brace is copied and scanning resumes right behind it, so the rest
    // of the tag follows as ordinary text.
    out.text += in[i];
    ++i;
  }
  for (size_t k : open) out.spans[k].end = out.text.size();
  // Spans that cover nothing carry no meaning.
  std::erase_if(out.spans, [](const MarkupSpan& s) { return s.end <= s.start; });
  return out;
}

PangoAttrList* MarkupToPango(const ParsedMarkup& parsed, const CFontTable& fonts, UiColor linkColor) {
  PangoAttrList* list = pango_attr_list_new();
  auto add = [&](PangoAttribute* a, const MarkupSpan& s) {
    a->start_index = static_cast<guint>(s.start);
    a->end_index = static_cast<guint>(s.end);
    // The list takes ownership of the attribute, so nothing here frees it.
    pango_attr_list_insert(list, a);
  };
  auto color = [&](UiColor c, const MarkupSpan& s) {
    // Pango channels have 16 bits; multiplying by 257 maps 0xFF to 65535 and keeps 0 at 0.
    auto ch = [c](int shift) { return static_cast<guint16>(((c >> shift) & 0xFF) * 257); };
    add(pango_attr_foreground_new(ch(16), ch(8), ch(0)), s);
    if ((c >> 24) != 0xFF) add(pango_attr_foreground_alpha_new(ch(24)), s);
  };
  for (const MarkupSpan& s : parsed.spans) {
    switch (s.kind) {
      case Kind::kFont: {
        if (!fonts.Get(static_cast<int>(s.value))) break;
        PangoFontDescription* desc = fonts.Describe(static_cast<int>(s.value));
        add(pango_attr_font_desc_new(desc), s);
        if (fonts.Get(static_cast<int>(s.value))->underline) add(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), s);
        // The attribute made above holds its own copy of the description, so this one is freed
        // here.
        pango_font_description_free(desc);
        break;
      }
      case Kind::kColor:
        color(s.value, s);
        break;
      case Kind::kUnderline:
        add(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), s);
        break;
      case Kind::kLink:
        add(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), s);
        color(linkColor, s);
        break;
    }
  }
  return list;
}

}  // namespace qel::ui
