// The skin's fonts by id, turned into Pango font descriptions. Sizes are in
// pixels (the em height), as the skin gives them. Filled while the skin is
// built, read on the UI thread.
#pragma once

#include <map>
#include <string>

typedef struct _PangoFontDescription PangoFontDescription;

namespace qel::ui {

struct FontSpec {
  std::string face;
  int size = 12;
  bool bold = false;
  bool italic = false;
  bool underline = false;
};

class CFontTable {
 public:
  void Add(int id, FontSpec spec, bool isDefault);
  // nullptr when the id is unknown.
  const FontSpec* Get(int id) const;
  int DefaultId() const { return default_; }
  size_t Count() const { return fonts_.size(); }
  // A new description for font `id` (the default font for -1 or an unknown
  // id, a 12 px sans face without any font); free with
  // pango_font_description_free.
  PangoFontDescription* Describe(int id) const;

 private:
  std::map<int, FontSpec> fonts_;
  int default_ = -1;
};

}  // namespace qel::ui
