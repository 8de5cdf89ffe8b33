// The text markup of labels and buttons: {f N} font N, {c #RRGGBB} or
// {c #AARRGGBB} a colour, {u} underline, {l} a link (underlined, in the
// link colour); closed by {/f}, {/c}, {/u}, {/l}. A tag left open ends with
// the text; a closing tag without its opening one and any other brace text
// are kept as literal text. "{{" is a literal "{".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ui/toolkit/UiTypes.h"

typedef struct _PangoAttrList PangoAttrList;

namespace qel::ui {

class CFontTable;

struct MarkupSpan {
  enum class Kind { kFont, kColor, kUnderline, kLink };
  Kind kind;
  uint32_t value = 0;  // font id or ARGB colour
  size_t start = 0;    // byte offsets into the plain text
  size_t end = 0;
  bool operator==(const MarkupSpan&) const = default;
};

struct ParsedMarkup {
  std::string text;
  std::vector<MarkupSpan> spans;  // in the order their tags opened
};

ParsedMarkup ParseMarkup(std::string_view markup);
// Pango attributes for the spans; fonts by id from `fonts` (an unknown id
// adds nothing). Caller unrefs the list.
PangoAttrList* MarkupToPango(const ParsedMarkup& parsed, const CFontTable& fonts, UiColor linkColor);

}  // namespace qel::ui
