// The messages between QEL and its tray helper, as pure functions over
// buffers. The helper runs as the desktop user, so everything it sends is
// treated as hostile: the events are a fixed set of small records, each of
// an exact size, and nothing in them names a path, a program or a text.
//
// A frame is one kind byte, the payload's length (4 bytes, little endian)
// and the payload. Texts inside a command are a 4-byte length and the bytes;
// numbers are 4 bytes, little endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::ui {

// QEL -> helper.
enum class TrayCommand : uint8_t {
  kHello = 1,    // number = the helper's bound for each D-Bus call, in ms
  kAdd = 2,      // tip, label (the menu item), title, icon: register the item
  kTip = 3,      // tip
  kBalloon = 4,  // title, text, number = time-out in ms
  kRemove = 5,   // the item goes away
};

// Helper -> QEL.
enum class TrayEvent : uint8_t {
  kAdded = 0x81,     // value = TrayAddResult
  kActivate = 0x82,  // value = TrayActivation
  kMenu = 0x83,      // value = the menu item's id
  kLost = 0x84,      // value = TrayLoss: the item is gone
};

enum TrayAddResult : uint32_t {
  kTrayAdded = 0,
  kTrayNoBus = 1,        // the session bus could not be reached
  kTrayNoWatcher = 2,    // no StatusNotifierWatcher on the bus
  kTrayRefused = 3,      // the watcher answered the registration with an error
  kTrayNoHost = 4,       // a watcher, but no tray host shows items
  kTrayNoName = 5,       // the item's bus name could not be had
  kTrayAddResultEnd,
};

enum TrayActivation : uint32_t {
  kTrayActivateItem = 0,       // Activate (left click)
  kTrayActivateSecondary = 1,  // SecondaryActivate (middle click)
  kTrayActivateBalloon = 2,    // the notification's default action
  kTrayActivationEnd,
};

enum TrayLoss : uint32_t {
  kTrayLostWatcher = 0,  // the watcher left the bus
  kTrayLostBus = 1,      // the session bus closed the connection
  kTrayLossEnd,
};

inline constexpr size_t kTrayFrameHeader = 5;
// Largest payload QEL accepts from the helper (one number).
inline constexpr size_t kTrayMaxEventPayload = 4;
// Largest payload the helper accepts from QEL (the icon is at most 256 x 256).
inline constexpr size_t kTrayMaxCommandPayload = 1u << 20;
inline constexpr uint32_t kTrayMaxIconSide = 256;

struct TrayFrame {
  uint8_t kind = 0;
  std::string payload;
};

enum class TrayTake { kFrame, kNeedMore, kBad };

// Takes the first frame off the front of `buffer`. kBad when its length
// passes `maxPayload` (the buffer is then left as it was).
TrayTake TakeTrayFrame(std::string& buffer, size_t maxPayload, TrayFrame* frame);
std::string EncodeTrayFrame(uint8_t kind, std::string_view payload);

struct TrayEventData {
  TrayEvent kind = TrayEvent::kAdded;
  uint32_t value = 0;
};
std::string EncodeTrayEvent(const TrayEventData& event);
// A known event of its exact size and a known value; for kMenu the value
// must be `menuId`, the one item QEL offers.
bool DecodeTrayEvent(const TrayFrame& frame, uint32_t menuId, TrayEventData* event);

struct TrayCommandData {
  TrayCommand kind = TrayCommand::kHello;
  uint32_t number = 0;
  std::string tip, label, title, text;
  // kAdd: the icon as ARGB32, 4 bytes per pixel in network byte order (the
  // StatusNotifierItem pixmap format), rows top to bottom.
  uint32_t width = 0, height = 0;
  std::string pixels;
};
std::string EncodeTrayCommand(const TrayCommandData& command);
// False for an unknown kind, a truncated or overlong payload, or an icon
// whose pixels do not match its size (or whose side passes kTrayMaxIconSide).
bool DecodeTrayCommand(const TrayFrame& frame, TrayCommandData* command);

}  // namespace qel::ui
