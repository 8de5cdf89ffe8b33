/*
 * Shows a download's progress, as one line redrawn in place on a terminal or as separate lines at
 * an interval elsewhere. Start or Restart sets the first sample, Update adds more and decides
 * whether to draw, Render builds the text from the stored state and Draw writes it. The caller
 * passes the time in, so speed and redraw pace follow its clock.
 */
#include "tools/qel-download/ProgressView.h"

#include <algorithm>
#include <cmath>

namespace qeldl {
namespace {

constexpr auto kSpeedWindow = std::chrono::seconds(3);
constexpr auto kTerminalRedraw = std::chrono::milliseconds(200);

}  // namespace

std::string FormatBytes(double bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024.0 && unit < 4) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    // Keeps about three digits: 1536 bytes give "1.50 KiB", 153600 give "150 KiB".
    std::snprintf(text, sizeof text, bytes < 10 ? "%.2f %s" : bytes < 100 ? "%.1f %s" : "%.0f %s", bytes, units[unit]);
  }
  return text;
}

std::string FormatDuration(double seconds) {
  // Render passes -1 for an unknown time. The test stands before lround, which has no usable
  // result for infinite or huge values.
  if (seconds < 0 || !std::isfinite(seconds) || seconds > 99.0 * 3600) return "--:--";
  const long s = std::lround(seconds);
  char text[32];
  // 3725 seconds give 1, 62 % 60 = 2 and 5, so "1:02:05".
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

ProgressView::ProgressView(std::FILE* out, bool terminal, int width, std::chrono::milliseconds plainInterval)
    : out_(out), terminal_(terminal), width_(std::max(width, 40)), plainInterval_(plainInterval) {}

// Average between the oldest and newest sample kept; 0 means not known yet.
double ProgressView::Speed() const {
  if (samples_.size() < 2) return 0;
  const auto& [t0, b0] = samples_.front();
  const auto& [t1, b1] = samples_.back();
  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  if (seconds <= 0) return 0;
  return std::max(0.0, static_cast<double>(b1 - b0) / seconds);
}

std::string ProgressView::Render() const {
  const double speed = Speed();
  if (verifying_) {
    const std::string bytes = FormatBytes(static_cast<double>(total_));
    if (!terminal_) return "100.0%  " + bytes + " / " + bytes + "  verifying the MD5 digest";
    const std::string tail = "100.0%  " + bytes + " / " + bytes + "  verifying";
    const int barWidth = std::max(10, width_ - 4 - static_cast<int>(tail.size()));
    return "[" + std::string(static_cast<size_t>(barWidth), '=') + "] " + tail;
  }
  std::string speedText = speed > 0 ? FormatBytes(speed) + "/s" : "-- B/s";
  if (total_ <= 0) return FormatBytes(static_cast<double>(downloaded_)) + "  " + speedText;

  const double fraction = std::clamp(static_cast<double>(downloaded_) / static_cast<double>(total_), 0.0, 1.0);
  // Without a speed the time left is 0 when all bytes are there, otherwise -1, shown as "--:--".
  const double remaining =
      speed > 0 ? static_cast<double>(total_ - downloaded_) / speed : (downloaded_ >= total_ ? 0.0 : -1.0);
  char percent[16];
  std::snprintf(percent, sizeof percent, "%5.1f%%", fraction * 100);
  const std::string bytes =
      FormatBytes(static_cast<double>(downloaded_)) + " / " + FormatBytes(static_cast<double>(total_));
  if (!terminal_) return std::string(percent) + "  " + bytes + "  " + speedText + "  " + FormatDuration(remaining) + " left";

  const std::string tail = std::string(percent) + "  " + bytes + "  " + speedText + "  ETA " + FormatDuration(remaining);
  // Brackets and space take three columns, and the fourth stays free so that the line does not
  // wrap: width 80 and a tail of 50 give a bar of 26 and a line of 79.
  const int barWidth = std::max(10, width_ - 4 - static_cast<int>(tail.size()));
  const int filled = static_cast<int>(fraction * barWidth);
  std::string bar = "[";
  bar.append(static_cast<size_t>(filled), '=');
  // The ">" takes one of the empty cells: 13 filled of 26 leave 12 spaces. A full bar has none.
  if (filled < barWidth) {
    bar += '>';
    bar.append(static_cast<size_t>(barWidth - filled - 1), ' ');
  }
  bar += "] ";
  return bar + tail;
}

void ProgressView::Start(int64_t present, Clock::time_point now) {
  downloaded_ = present;
  // Bytes already present count as downloaded but not as fetched, and the first sample starts from
  // them, so they do not inflate the speed.
  fetched_ = 0;
  samples_.clear();
  samples_.emplace_back(now, present);
}

// fetched_ stays, unlike in Start.
void ProgressView::Restart(Clock::time_point now) {
  downloaded_ = 0;
  samples_.clear();
  samples_.emplace_back(now, 0);
}

void ProgressView::Verifying(int64_t total, Clock::time_point now) {
  // Counts what arrived since the last Update.
  if (total > downloaded_) fetched_ += total - downloaded_;
  downloaded_ = total;
  total_ = total;
  const bool first = !verifying_;
  verifying_ = true;
  // On a terminal the line is redrawn as usual; plain output says it once.
  if (first || (terminal_ && now - lastDraw_ >= kTerminalRedraw)) {
    lastDraw_ = now;
    Draw();
  }
}

void ProgressView::Update(int64_t downloaded, int64_t total, Clock::time_point now, bool force) {
  verifying_ = false;
  if (downloaded < downloaded_) {
    samples_.clear();  // a new attempt started from less
  } else {
    fetched_ += downloaded - downloaded_;
  }
  downloaded_ = downloaded;
  total_ = total;
  // Samples are taken even when nothing is drawn. Old ones go while the second is at least 3
  // seconds old: with samples at 0 to 4 seconds the one at 0 goes, and the speed spans 1 to 4.
  samples_.emplace_back(now, downloaded);
  while (samples_.size() > 2 && now - samples_[1].first >= kSpeedWindow) samples_.pop_front();

  const auto interval = terminal_ ? std::chrono::duration_cast<std::chrono::milliseconds>(kTerminalRedraw) : plainInterval_;
  // The first draw and a forced one ignore the interval.
  if (!force && drawn_ && now - lastDraw_ < interval) return;
  lastDraw_ = now;
  Draw();
}

void ProgressView::Draw() {
  const std::string line = Render();
  if (terminal_) {
    // "\r" goes back to the line's start and "\x1b[K" erases what a longer earlier line left
    // behind.
    std::fprintf(out_, "\r%s\x1b[K", line.c_str());
    barOpen_ = true;
  } else {
    std::fprintf(out_, "%s\n", line.c_str());
  }
  drawn_ = true;
  std::fflush(out_);
}

void ProgressView::Message(const std::string& text) {
  // The open bar is erased, the message takes its line and the bar is drawn again below.
  if (terminal_ && barOpen_) std::fprintf(out_, "\r\x1b[K");
  std::fprintf(out_, "%s\n", text.c_str());
  if (terminal_ && barOpen_) std::fprintf(out_, "%s", Render().c_str());
  std::fflush(out_);
}

void ProgressView::Finish() {
  // Ends the bar's line so later output starts on a new one; a second call adds no newline.
  if (terminal_ && barOpen_) std::fprintf(out_, "\n");
  barOpen_ = false;
  std::fflush(out_);
}

}  // namespace qeldl
