// What the progress page shows, on standard output: on a terminal one bar
// line redrawn in place, otherwise a plain line whenever the percentage or
// the page's tip text changes.
#pragma once
#include <cstdio>
#include <string>

class ConsoleProgress {
 public:
  // `out` is not owned; `terminal` chooses the bar.
  ConsoleProgress(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

  // The progress page's value (0..100) and tip text now.
  void Update(int percent, const std::string& tip);
  // A line of its own (a bar being drawn is ended first).
  void Line(const std::string& text);

  // The bar line of a terminal `width` columns wide (pure).
  static std::string Bar(int percent, const std::string& tip, int width);

 private:
  std::FILE* out_;
  const bool terminal_;
  int percent_ = -1;
  std::string tip_;
  bool barOpen_ = false;
};
