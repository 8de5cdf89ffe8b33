/*
 * Holds for each control what the start, progress, finished and failed pages do with it, in that
 * column order. PageTable hands out the rows, PageRow::For picks the cell for a page number, and
 * PageFrameOf tells whether the page folds the window.
 */
#include "ui/window/QelPages.h"

namespace {

// K leaves what was there: on the progress page AdvertisingIE and Lbl_IEDefault are K, because
// QelWnd::FinishBanner chooses between them.
constexpr PageVis S = PageVis::kShow;
constexpr PageVis H = PageVis::kHide;
constexpr PageVis K = PageVis::kKeep;

// Btn_help on the failed page depends on the install error URL: the window
// decides it after applying the table.
constexpr PageRow kRows[] = {
    {"Caption_Close", S, H, S, H},
    {"Caption_Minimal", S, H, S, H},
    {"Product_Logo", S, H, S, H},
    {"Divide_Horizontal", S, H, H, H},
    {"Btn_Install", S, H, H, H},
    {"Btn_Run", H, H, S, H},
    {"AdvertisingIE", H, K, H, H},
    {"Lbl_IEDefault", K, K, H, H},
    {"CheckBox_License", H, H, H, H},
    {"Lbl_Check", S, H, H, H},
    {"Btn_Privacy", S, H, H, H},
    {"Btn_License", S, H, H, H},
    {"Btn_Modify", S, H, H, H},
    {"Lbl_CheckWarn", H, H, H, H},
    {"Btn_DownIcon", H, H, H, H},
    {"LicenseIE", H, H, H, H},
    {"Lbl_Line1", H, H, H, H},
    {"Lbl_Line2", H, H, H, H},
    {"Cbx_ExtInstall", H, H, H, H},
    {"Btn_RightIcon", S, H, H, H},
    {"Lbl_InstallFolder", S, H, H, H},
    {"Edit_InstallFolder", S, H, H, H},
    {"Btn_SelectFolder", S, H, H, H},
    {"Lbl_LicenseIELine", S, H, H, H},
    {"CB_selectlang", S, H, H, H},
    {"Lbl_selectlang", S, H, H, H},
    {"Progress_Install", H, S, H, H},
    {"Lbl_ProgressTip", H, S, H, H},
    {"Btn_Minimal", H, S, H, H},
    {"Lbl_offlineInstaller", K, K, S, K},
    {"lay_install_failed", H, H, H, S},
};

}  // namespace

PageVis PageRow::For(int page) const {
  switch (page) {
    case kPageStart: return start;
    case kPageProgress: return progress;
    case kPageFinished: return finished;
    case kPageFailed: return failed;
    // An unknown number, kPageNone included, changes no control.
    default: return PageVis::kKeep;
  }
}

std::span<const PageRow> PageTable() { return kRows; }

// Pages 1 to 3 fold the window; the failed page, 4, keeps the current height.
PageFrame PageFrameOf(int page) { return PageFrame{page >= kPageStart && page <= kPageFinished}; }
