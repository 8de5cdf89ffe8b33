// The main window's pages as data: which controls each page shows, hides or
// leaves as they are, and what each page sets besides. The window applies a
// column of this table; nothing else decides a page's visibility.
#pragma once
#include <cstdint>
#include <span>

enum QelPage : int { kPageNone = 0, kPageStart = 1, kPageProgress = 2, kPageFinished = 3, kPageFailed = 4 };

// What a page does with one control.
enum class PageVis : uint8_t { kKeep, kShow, kHide };

struct PageRow {
  const char* control;
  PageVis start, progress, finished, failed;
  PageVis For(int page) const;
};

// Per page: whether Lbl_Bottom moves to the collapsed bottom and the height
// becomes the collapsed height.
struct PageFrame {
  bool collapse;
};

std::span<const PageRow> PageTable();
PageFrame PageFrameOf(int page);
