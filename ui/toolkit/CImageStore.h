// Decoded images by name, loaded on first use from the skin archive, or
// from a resource of the executable for names of the form "res:TYPE:ID"
// (the banner "res:PNG:136"). PNG only; pictures wider or taller than
// 4096 pixels are refused before decoding. A name that cannot be loaded is
// logged once and drawn as nothing. UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ui/toolkit/CSkinArchive.h"

typedef struct _cairo_surface cairo_surface_t;

namespace qel::ui {

class CImageStore {
 public:
  using ResourceLookup = std::function<bool(std::string_view type, uint32_t id, std::string* bytes)>;
  static constexpr uint32_t kMaxImageSide = 4096;

  CImageStore();
  ~CImageStore();
  CImageStore(const CImageStore&) = delete;
  CImageStore& operator=(const CImageStore&) = delete;

  void SetArchive(std::shared_ptr<const CSkinArchive> archive);
  const CSkinArchive* Archive() const { return archive_.get(); }
  // Default: the running executable's resources.
  void SetResourceLookup(ResourceLookup lookup) { lookup_ = std::move(lookup); }
  // nullptr when the image cannot be had; owned by the store.
  cairo_surface_t* Get(std::string_view name);
  // Bytes of an image by the same rules (the window icon), false when none.
  bool ReadBytes(std::string_view name, std::string* bytes) const;

  // Width and height from a PNG header; false when it is not a PNG.
  static bool PngSize(std::string_view bytes, uint32_t* width, uint32_t* height);

 private:
  std::shared_ptr<const CSkinArchive> archive_;
  ResourceLookup lookup_;
  std::map<std::string, cairo_surface_t*, std::less<>> cache_;  // nullptr = known missing
};

}  // namespace qel::ui
