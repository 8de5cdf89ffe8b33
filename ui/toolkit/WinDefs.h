// The few Windows values the window logic speaks in: system commands,
// hit-test answers, message-box flags and results.
#pragma once

#include <cstdint>

namespace qel::ui {

inline constexpr uint32_t SC_CLOSE = 0xF060;

inline constexpr int HTCLIENT = 1;
inline constexpr int HTCAPTION = 2;

inline constexpr unsigned MB_OK = 0x00000000;
inline constexpr unsigned MB_OKCANCEL = 0x00000001;
inline constexpr unsigned MB_ICONERROR = 0x00000010;
inline constexpr unsigned MB_ICONWARNING = 0x00000030;
inline constexpr unsigned MB_ICONINFORMATION = 0x00000040;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

}  // namespace qel::ui
