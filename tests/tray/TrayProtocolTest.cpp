// The frames between QEL and its tray helper: what QEL accepts from the
// helper (a process the user controls) and what the helper accepts from QEL.
#include <gtest/gtest.h>

#include <string>

#include "ui/tray/TrayProtocol.h"

namespace qel::ui {
namespace {

// Checks the tray frame codec in memory, with no helper process running. A frame is one kind byte,
// a four-byte payload length with the lowest byte first, then the payload. Number and Frame build
// those bytes by hand, so the tests can also make frames that must be refused. Reading takes two
// steps: TakeTrayFrame cuts a frame off the front of a buffer, then DecodeTrayEvent or
// DecodeTrayCommand judges its kind and payload.
std::string Number(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// The length is taken from the payload itself, so the framing is consistent. Frame(0x82, three
// zero bytes) gives 82 03 00 00 00 and then the three zeros: the frame is whole, and its payload
// is what is wrong.
std::string Frame(uint8_t kind, const std::string& payload) {
  return std::string(1, static_cast<char>(kind)) + Number(static_cast<uint32_t>(payload.size())) + payload;
}

TEST(TrayProtocol, EventsFromTheHelper) {
  struct Case {
    const char* what;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"added", Frame(0x81, Number(kTrayAdded)), true},
      {"no host", Frame(0x81, Number(kTrayNoHost)), true},
      {"unknown add result", Frame(0x81, Number(kTrayAddResultEnd)), false},
      {"activate", Frame(0x82, Number(kTrayActivateItem)), true},
      {"balloon activation", Frame(0x82, Number(kTrayActivateBalloon)), true},
      {"unknown activation", Frame(0x82, Number(7)), false},
      {"the menu item offered", Frame(0x83, Number(520)), true},
      {"another menu item", Frame(0x83, Number(521)), false},
      {"lost", Frame(0x84, Number(kTrayLostBus)), true},
      {"unknown loss", Frame(0x84, Number(9)), false},
      {"unknown kind", Frame(0x85, Number(0)), false},
      {"a command kind", Frame(0x02, Number(0)), false},
      {"short payload", Frame(0x82, std::string(3, '\0')), false},
      {"long payload", Frame(0x82, Number(0) + "x"), false},
  };
  for (const Case& c : cases) {
    std::string buffer = c.bytes;
    TrayFrame frame;
    TrayTake take = TakeTrayFrame(buffer, kTrayMaxEventPayload, &frame);
    TrayEventData event;
    // 520 stands for the menu item on offer, so a menu event carrying 521 is refused although it
    // is well formed. The && keeps the decoder away from a frame that was not filled in.
    bool accepted = take == TrayTake::kFrame && DecodeTrayEvent(frame, 520, &event);
    EXPECT_EQ(accepted, c.accepted) << c.what;
  }
}

TEST(TrayProtocol, FramesSplitAnywhereAndOversizedLengths) {
  const std::string two = EncodeTrayEvent({TrayEvent::kMenu, 520}) + EncodeTrayEvent({TrayEvent::kActivate, 1});
  // Both ends are included: cut 0 delivers everything in the second part, and cut two.size()
  // everything in the first.
  for (size_t cut = 0; cut <= two.size(); ++cut) {
    std::string buffer = two.substr(0, cut);
    std::vector<TrayEventData> got;
    auto drain = [&] {
      TrayFrame frame;
      TrayTake take;
      // One read can complete both frames, so this loops until more bytes are needed. It relies on
      // TakeTrayFrame removing what it took from the buffer.
      while ((take = TakeTrayFrame(buffer, kTrayMaxEventPayload, &frame)) == TrayTake::kFrame) {
        TrayEventData e;
        // A failed ASSERT leaves only the lambda, not the test; the count check after the second
        // drain stops the test.
        ASSERT_TRUE(DecodeTrayEvent(frame, 520, &e));
        got.push_back(e);
      }
      EXPECT_EQ(take, TrayTake::kNeedMore);
    };
    drain();
    buffer += two.substr(cut);
    drain();
    ASSERT_EQ(got.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(got[0].kind, TrayEvent::kMenu);
    EXPECT_EQ(got[0].value, 520u);
    EXPECT_EQ(got[1].kind, TrayEvent::kActivate);
    EXPECT_TRUE(buffer.empty());
  }
  // A length beyond the bound is refused from its header alone, before any
  // of the payload is buffered.
  std::string huge = std::string(1, '\x82') + Number(0xFFFFFFF0u);
  TrayFrame frame;
  EXPECT_EQ(TakeTrayFrame(huge, kTrayMaxEventPayload, &frame), TrayTake::kBad);
  std::string big = std::string(1, '\x02') + Number(kTrayMaxCommandPayload + 1);
  EXPECT_EQ(TakeTrayFrame(big, kTrayMaxCommandPayload, &frame), TrayTake::kBad);
}

TEST(TrayProtocol, CommandsRoundTripAndBadOnesAreRefused) {
  TrayCommandData add;
  add.kind = TrayCommand::kAdd;
  add.tip = "Product 42%";
  add.label = "Exit";
  add.title = "Product";
  add.width = 2;
  add.height = 3;
  // Four bytes per pixel: 2 * 3 * 4 = 24 bytes.
  add.pixels = std::string(2 * 3 * 4, '\x7f');
  TrayCommandData balloon;
  balloon.kind = TrayCommand::kBalloon;
  balloon.title = "T";
  // The explicit length keeps the NUL inside the text; built from the bare literal, the string
  // would end after "a".
  balloon.text = std::string("a\0b", 3);
  balloon.number = 1000;
  for (const TrayCommandData& c : {add, balloon}) {
    std::string buffer = EncodeTrayCommand(c);
    TrayFrame frame;
    ASSERT_EQ(TakeTrayFrame(buffer, kTrayMaxCommandPayload, &frame), TrayTake::kFrame);
    TrayCommandData back;
    ASSERT_TRUE(DecodeTrayCommand(frame, &back));
    EXPECT_EQ(back.kind, c.kind);
    EXPECT_EQ(back.tip, c.tip);
    EXPECT_EQ(back.label, c.label);
    EXPECT_EQ(back.title, c.title);
    EXPECT_EQ(back.text, c.text);
    EXPECT_EQ(back.number, c.number);
    EXPECT_EQ(back.pixels, c.pixels);
  }

  // The frame itself must be accepted first, so that the refusal is known to come from the
  // decoder.
  auto refused = [](TrayCommandData c, const char* what) {
    std::string buffer = EncodeTrayCommand(c);
    TrayFrame frame;
    ASSERT_EQ(TakeTrayFrame(buffer, kTrayMaxCommandPayload, &frame), TrayTake::kFrame);
    TrayCommandData back;
    EXPECT_FALSE(DecodeTrayCommand(frame, &back)) << what;
  };
  TrayCommandData c = add;
  c.pixels.pop_back();
  refused(c, "pixels short of the size");
  c = add;
  c.width = c.height = kTrayMaxIconSide + 1;
  // The pixels match the enlarged sides, which leaves the side limit as the thing violated.
  c.pixels.assign(static_cast<size_t>(c.width) * c.height * 4, '\0');
  refused(c, "icon too large");
  c.kind = static_cast<TrayCommand>(9);
  refused(c, "unknown command");

  // A text whose length runs past the payload, and bytes after the last field.
  TrayFrame frame{static_cast<uint8_t>(TrayCommand::kTip), Number(10) + "abc"};
  TrayCommandData back;
  EXPECT_FALSE(DecodeTrayCommand(frame, &back));
  // The length 3 uses up "abc" and leaves "x" over. The same payload without it is accepted below.
  frame.payload = Number(3) + "abc" + "x";
  EXPECT_FALSE(DecodeTrayCommand(frame, &back));
  frame.payload = Number(3) + "abc";
  EXPECT_TRUE(DecodeTrayCommand(frame, &back));
  EXPECT_EQ(back.tip, "abc");
}

}  // namespace
}  // namespace qel::ui
