#include "ui/window/ConsoleProgress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/Utf8.h"

namespace {

int TerminalWidth(std::FILE* out) {
  struct winsize ws {};
  if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
  return 80;
}

}  // namespace

std::string ConsoleProgress::Bar(int percent, const std::string& tip, int width) {
  percent = std::clamp(percent, 0, 100);
  const int cells = std::clamp(width / 3, 10, 40);
  const int filled = percent * cells / 100;
  std::string line = "[" + std::string(filled, '#') + std::string(cells - filled, '.') + "] ";
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", percent);
  line += pct;
  // The tip fills what is left of the line, cut at a whole character; a
  // text that is not ASCII may hold double-width characters, so it gets half
  // as many (a bar that wraps could not be redrawn in place).
  int room = width - 1 - static_cast<int>(line.size()) - 1;
  const bool ascii = std::all_of(tip.begin(), tip.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) room /= 2;
  if (!tip.empty() && room > 3) line += " " + qel::Utf8Prefix(tip, static_cast<size_t>(room));
  return line;
}

void ConsoleProgress::Update(int percent, const std::string& tip) {
  if (percent == percent_ && tip == tip_) return;
  percent_ = percent;
  tip_ = tip;
  if (terminal_) {
    std::fprintf(out_, "\r\033[K%s", Bar(percent, tip, TerminalWidth(out_)).c_str());
    barOpen_ = true;
  } else {
    std::fprintf(out_, "progress %d%%%s%s\n", std::clamp(percent, 0, 100), tip.empty() ? "" : " ", tip.c_str());
  }
  std::fflush(out_);
}

void ConsoleProgress::Line(const std::string& text) {
  if (barOpen_) std::fputc('\n', out_);
  barOpen_ = false;
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}
