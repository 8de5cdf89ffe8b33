/*
 * Turns commands and events into byte frames and back, without touching a socket. The encoders
 * build a payload and wrap it with EncodeTrayFrame. On the receiving side TakeTrayFrame cuts whole
 * frames off the front of a buffer, and the decoder for that direction checks each one. No state
 * is kept here: a partial frame waits in the caller's buffer, and a decoder fills its output only
 * when the whole frame is valid.
 */
#include "ui/tray/TrayProtocol.h"

namespace qel::ui {
namespace {

// Shifting fixes the byte order whatever the host's own is: 258 goes out as 02 01 00 00.
void PutNumber(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The caller must know that four bytes exist at `at`. The cast through unsigned char keeps a byte
// such as 0x80 from being sign-extended over the higher bits.
uint32_t GetNumberAt(std::string_view in, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

void PutText(std::string& out, std::string_view text) {
  PutNumber(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

// Reads through a payload; every step fails once the payload is short.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool Number(uint32_t* v) {
    if (in_.size() - at_ < 4) return false;
    *v = GetNumberAt(in_, at_);
    at_ += 4;
    return true;
  }
  bool Text(std::string* text) {
    uint32_t n = 0;
    // at_ never passes in_.size(), so the subtraction cannot wrap, and an absurd length is simply
    // more than what is left.
    if (!Number(&n) || in_.size() - at_ < n) return false;
    text->assign(in_.substr(at_, n));
    at_ += n;
    return true;
  }
  bool AtEnd() const { return at_ == in_.size(); }

 private:
  std::string_view in_;
  size_t at_ = 0;
};

}  // namespace

TrayTake TakeTrayFrame(std::string& buffer, size_t maxPayload, TrayFrame* frame) {
  if (buffer.size() < kTrayFrameHeader) return TrayTake::kNeedMore;
  uint32_t length = GetNumberAt(buffer, 1);
  // Checked before waiting for the payload, so an oversized frame is refused on its header alone
  // instead of letting the buffer grow.
  if (length > maxPayload) return TrayTake::kBad;
  if (buffer.size() - kTrayFrameHeader < length) return TrayTake::kNeedMore;
  frame->kind = static_cast<uint8_t>(buffer[0]);
  frame->payload.assign(buffer, kTrayFrameHeader, length);
  buffer.erase(0, kTrayFrameHeader + length);
  return TrayTake::kFrame;
}

std::string EncodeTrayFrame(uint8_t kind, std::string_view payload) {
  std::string out;
  out.reserve(kTrayFrameHeader + payload.size());
  out.push_back(static_cast<char>(kind));
  PutNumber(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

std::string EncodeTrayEvent(const TrayEventData& event) {
  std::string payload;
  PutNumber(payload, event.value);
  return EncodeTrayFrame(static_cast<uint8_t>(event.kind), payload);
}

bool DecodeTrayEvent(const TrayFrame& frame, uint32_t menuId, TrayEventData* event) {
  if (frame.payload.size() != 4) return false;
  uint32_t value = GetNumberAt(frame.payload, 0);
  // Stays false for a kind byte that matches no case, which is how unknown events are refused.
  bool known = false;
  switch (static_cast<TrayEvent>(frame.kind)) {
    case TrayEvent::kAdded: known = value < kTrayAddResultEnd; break;
    case TrayEvent::kActivate: known = value < kTrayActivationEnd; break;
    case TrayEvent::kMenu: known = value == menuId; break;
    case TrayEvent::kLost: known = value < kTrayLossEnd; break;
  }
  if (!known) return false;
  event->kind = static_cast<TrayEvent>(frame.kind);
  event->value = value;
  return true;
}

std::string EncodeTrayCommand(const TrayCommandData& c) {
  std::string p;
  switch (c.kind) {
    case TrayCommand::kHello: PutNumber(p, c.number); break;
    case TrayCommand::kAdd:
      PutText(p, c.tip);
      PutText(p, c.label);
      PutText(p, c.title);
      PutNumber(p, c.width);
      PutNumber(p, c.height);
      PutText(p, c.pixels);
      break;
    case TrayCommand::kTip: PutText(p, c.tip); break;
    case TrayCommand::kBalloon:
      PutText(p, c.title);
      PutText(p, c.text);
      PutNumber(p, c.number);
      break;
    case TrayCommand::kRemove: break;
  }
  return EncodeTrayFrame(static_cast<uint8_t>(c.kind), p);
}

bool DecodeTrayCommand(const TrayFrame& frame, TrayCommandData* out) {
  TrayCommandData c;
  c.kind = static_cast<TrayCommand>(frame.kind);
  Reader r(frame.payload);
  bool ok = false;
  switch (c.kind) {
    case TrayCommand::kHello: ok = r.Number(&c.number); break;
    case TrayCommand::kAdd:
      // Both sides are bounded before they are multiplied, so the product is at most 256 * 256 * 4
      // = 262144. A 16 x 16 icon needs exactly 1024 bytes of pixels.
      ok = r.Text(&c.tip) && r.Text(&c.label) && r.Text(&c.title) && r.Number(&c.width) && r.Number(&c.height) &&
           r.Text(&c.pixels) && c.width <= kTrayMaxIconSide && c.height <= kTrayMaxIconSide &&
           c.pixels.size() == static_cast<size_t>(c.width) * c.height * 4;
      break;
    case TrayCommand::kTip: ok = r.Text(&c.tip); break;
    case TrayCommand::kBalloon: ok = r.Text(&c.title) && r.Text(&c.text) && r.Number(&c.number); break;
    case TrayCommand::kRemove: ok = true; break;
  }
  // Leftover bytes fail too, so kRemove is accepted only with an empty payload.
  if (!ok || !r.AtEnd()) return false;
  *out = std::move(c);
  return true;
}

}  // namespace qel::ui
