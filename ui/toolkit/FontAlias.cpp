/*
 * Maps one face name onto the CJK families that fontconfig finds installed. InstallFontAlias
 * builds a small XML configuration in memory, loads it into the current configuration and then
 * asks HasFamily which target family is present. The work and its log lines run inside one
 * call_once, so the face passed first decides both the alias and the answer that later callers
 * get.
 */
#include "ui/toolkit/FontAlias.h"

#include <fontconfig/fontconfig.h>

#include <mutex>

#include "app/log/CSimpleLog.h"

namespace qel::ui {

namespace {

// The face tools/deps.sh installs comes first, so pictures are the same on
// every machine built from it.
const char* const kCjkFaces[] = {"WenQuanYi Micro Hei", "Noto Sans CJK SC"};

bool HasFamily(FcConfig* config, const char* family) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
  // FcFontList reports fonts that really carry the family. A match request would hand back the
  // nearest substitute, and a missing family would look installed.
  FcFontSet* set = FcFontList(config, pattern, os);
  bool found = set && set->nfont > 0;
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(os);
  FcPatternDestroy(pattern);
  return found;
}

std::string XmlEscape(const std::string& s) {
  // The result becomes XML element text, where a raw ampersand or angle bracket would break the
  // parse.
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

}  // namespace

bool InstallFontAlias(const std::string& face) {
  static std::once_flag once;
  static bool found = false;
  std::call_once(once, [&] {
    if (!FcInit()) {
      QLOG_WARN("fonts: fontconfig cannot start; texts use the default face.");
      return;
    }
    FcConfig* config = FcConfigGetCurrent();
    std::string xml =
        "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\"><fontconfig>"
        "<alias binding=\"same\"><family>" + XmlEscape(face) + "</family><prefer>";
    for (const char* f : kCjkFaces) xml += std::string("<family>") + f + "</family>";
    xml += "</prefer><default><family>sans-serif</family></default></alias></fontconfig>";
    if (!FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue)) {
      QLOG_WARN("fonts: the alias for [%s] could not be loaded.", face.c_str());
    }
    // Same order as the alias's prefer list, so the first hit is the face to name in the log.
    for (const char* f : kCjkFaces) {
      if (HasFamily(config, f)) {
        found = true;
        QLOG_INFO("fonts: [%s] is drawn with [%s].", face.c_str(), f);
        break;
      }
    }
    if (!found) QLOG_WARN("fonts: no CJK face is installed; [%s] falls back to the default face.", face.c_str());
  });
  return found;
}

}  // namespace qel::ui
