// The progress display of qel-download: on a terminal one line redrawn in
// place (bar, percentage, bytes, speed, remaining time), otherwise a plain
// line now and then, so logs and pipes stay readable.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>

namespace qeldl {

// "512 B", "1.5 KiB", "12.3 MiB", "1.00 GiB".
std::string FormatBytes(double bytes);
// "0:07", "12:34", "1:02:03"; "--:--" when unknown (negative).
std::string FormatDuration(double seconds);

class ProgressView {
 public:
  using Clock = std::chrono::steady_clock;

  // `terminal`: draw in place (width in columns); otherwise plain lines,
  // at most one per `plainInterval`.
  ProgressView(std::FILE* out, bool terminal, int width,
               std::chrono::milliseconds plainInterval = std::chrono::seconds(1));

  // The run starts with `present` bytes already there (a resume): the
  // speed and Fetched() count only what arrives after it. Draws nothing.
  void Start(int64_t present, Clock::time_point now);
  // The download starts again from byte 0 (its server serves no ranges).
  void Restart(Clock::time_point now);
  // A new state of the download; draws when due (or always with force).
  void Update(int64_t downloaded, int64_t total, Clock::time_point now, bool force = false);
  // Every byte is in; the digest is being checked: "verifying" in place of
  // the speed and remaining time (drawn at once the first time).
  void Verifying(int64_t total, Clock::time_point now);
  // A line of its own (an attempt that failed, ...), above the bar.
  void Message(const std::string& text);
  // Ends the bar line.
  void Finish();

  // Bytes per second over the last few seconds; 0 before two samples.
  double Speed() const;
  // Bytes this run received: every increase since Start (a download that
  // starts again from less counts again from there).
  int64_t Fetched() const { return fetched_; }
  // The text drawn for the current state (without control characters).
  std::string Render() const;

 private:
  void Draw();

  std::FILE* const out_;
  const bool terminal_;
  const int width_;
  const std::chrono::milliseconds plainInterval_;
  int64_t downloaded_ = 0;
  int64_t total_ = -1;
  int64_t fetched_ = 0;
  bool verifying_ = false;
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;  // for the speed
  Clock::time_point lastDraw_{};
  bool drawn_ = false;     // something was drawn since the last line end
  bool barOpen_ = false;   // the terminal line holds the bar
};

}  // namespace qeldl
