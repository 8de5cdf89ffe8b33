// WebKitGTK is loaded when the first browser view is made, not when qel
// starts: its libraries (WebKit, JavaScriptCore, their media and text
// stacks) take the dynamic linker tens of milliseconds to map and bind,
// and the start page shows no browser. qel is not linked against WebKit;
// WebKitLibrary.cpp defines the WebKit functions this folder calls, each
// forwarding to the library's own, which the first call (or Load) opens.
//
// Threads: any; WebKit itself is used on the UI thread only.
#pragma once

#include <string>

namespace qel::ui {

class WebKitLibrary {
 public:
  // Opens WebKitGTK once; true when its functions are there. A failure is
  // logged once, and every forwarded function then does nothing and
  // answers zero.
  static bool Load();
  // Whether Load succeeded (without trying it).
  static bool Loaded();
  // The library file's name as the dynamic linker looks it up.
  static const char* FileName();
};

}  // namespace qel::ui
