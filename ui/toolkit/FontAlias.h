// The skin names its font face by a name no Debian package installs. Before
// the first text is laid out, an alias from that face to the installed CJK
// sans faces (WenQuanYi Micro Hei, then Noto Sans CJK SC) is loaded into
// fontconfig from memory, so the one-file program needs no font files of
// its own. Without any CJK face the texts still render (Pango falls back per
// character) and the log says so once.
#pragma once

#include <string>

namespace qel::ui {

// Loads the alias once per process; later calls return the first answer.
// True when a CJK face stands behind the alias.
bool InstallFontAlias(const std::string& face);

}  // namespace qel::ui
