// The Windows values the main window's logic speaks in (system command,
// hit-test answers, message-box flags and results), as the native window
// passes them.
#pragma once
#include <cstdint>

namespace wnd {
inline constexpr uint32_t kScClose = 0xF060;
inline constexpr int kHtClient = 1;
inline constexpr int kHtCaption = 2;
inline constexpr unsigned kMbOk = 0x00000000;
inline constexpr unsigned kMbOkCancel = 0x00000001;
inline constexpr unsigned kMbIconError = 0x00000010;
inline constexpr unsigned kMbIconWarning = 0x00000030;
inline constexpr unsigned kMbIconInformation = 0x00000040;
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
}  // namespace wnd
