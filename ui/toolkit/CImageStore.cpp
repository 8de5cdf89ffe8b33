/*
 * Turns an image name into a Cairo surface and remembers the outcome, failures included. Get has
 * ReadBytes fetch the file from the resource lookup or the archive, checks the dimensions with
 * PngSize, and only then lets Cairo decode the bytes through ReadPng. The surfaces stay in cache_
 * until the store is destroyed, so callers must not free them. SetArchive leaves cache_ as it is,
 * so the archive has to be set before the first Get.
 */
#include "ui/toolkit/CImageStore.h"

#include <cairo.h>

#include <cstring>

#include "app/log/CSimpleLog.h"
#include "platform/Resources.h"
#include "ui/toolkit/UiTypes.h"

namespace qel::ui {

CImageStore::CImageStore()
    : lookup_([](std::string_view type, uint32_t id, std::string* bytes) { return qel::FindResource(type, id, bytes); }) {}

CImageStore::~CImageStore() {
  for (auto& [name, surface] : cache_) {
    if (surface) cairo_surface_destroy(surface);
  }
}

void CImageStore::SetArchive(std::shared_ptr<const CSkinArchive> archive) { archive_ = std::move(archive); }

bool CImageStore::PngSize(std::string_view b, uint32_t* width, uint32_t* height) {
  static const unsigned char kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The 24 bytes reach just past the height: 8 of signature, 4 of chunk length, 4 of "IHDR", 4
  // each of width and height.
  if (b.size() < 24 || std::memcmp(b.data(), kSig, 8) != 0 || b.substr(12, 4) != "IHDR") return false;
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
           uint32_t(uint8_t(b[at + 3]));
  };
  *width = be32(16);
  *height = be32(20);
  return true;
}

bool CImageStore::ReadBytes(std::string_view name, std::string* bytes) const {
  if (name.starts_with("res:")) {
    std::string_view rest = name.substr(4);
    // For "res:PNG:136" the rest is "PNG:136", giving type "PNG" and id 136; an id outside 0 to
    // 65535 gives false.
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    auto id = ParseBoundedInt(rest.substr(colon + 1), 0, 65535);
    return id && lookup_ && lookup_(rest.substr(0, colon), static_cast<uint32_t>(*id), bytes);
  }
  return archive_ && archive_->Read(name, bytes);
}

namespace {

struct PngReader {
  const std::string* bytes;
  size_t at = 0;
};

cairo_status_t ReadPng(void* closure, unsigned char* data, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  // Cairo expects exactly `length` bytes, so a truncated file has to end in an error.
  if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, r->bytes->data() + r->at, length);
  r->at += length;
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

cairo_surface_t* CImageStore::Get(std::string_view name) {
  if (name.empty()) return nullptr;
  auto it = cache_.find(name);
  if (it != cache_.end()) return it->second;
  std::string key(name);
  cairo_surface_t* surface = nullptr;
  std::string bytes;
  uint32_t w = 0, h = 0;
  if (!ReadBytes(name, &bytes)) {
    QLOG_WARN("skin: image [%s] is not there; not drawn.", key.c_str());
  } else if (!PngSize(bytes, &w, &h)) {
    QLOG_WARN("skin: image [%s] is not a PNG; not drawn.", key.c_str());
  } else if (w == 0 || h == 0 || w > kMaxImageSide || h > kMaxImageSide) {
    QLOG_WARN("skin: image [%s] is %ux%u pixels, beyond the limit; not drawn.", key.c_str(), w, h);
  } else {
    PngReader reader{&bytes};
    surface = cairo_image_surface_create_from_png_stream(&ReadPng, &reader);
    // On failure Cairo returns an error surface, not null, so only the status tells.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      QLOG_WARN("skin: image [%s] cannot be decoded; not drawn.", key.c_str());
      cairo_surface_destroy(surface);
      surface = nullptr;
    }
  }
  cache_.emplace(std::move(key), surface);
  return surface;
}

}  // namespace qel::ui
