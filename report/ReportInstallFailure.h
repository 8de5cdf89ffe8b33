// The error report that the failure page's send button starts: collects the
// tracking values, composes the ticket text, hides the window, runs one
// support session (CSupportReporter) and ends the run (close type 10, the
// window's exit message). Runs on the UI thread and blocks it for the whole
// report; the window is hidden meanwhile.
#pragma once

#include <functional>
#include <string>

// What the report needs of the window and the manager. Empty hooks are
// skipped.
struct ReportInstallFailureHooks {
  std::function<void()> collectTrackValues;  // QelMgr::CollectTrackValues
  std::function<void()> hideWindow;
  std::function<void()> showReportedTip;     // information box with the text "reported_tip"
  std::function<void()> postExit;            // the window's exit message
};

// contact: the text of Edit_contact; remark: the text of Edit_remark (UTF-8).
// Returns whether the report was submitted.
bool ReportInstallFailure(const std::string& contact, const std::string& remark,
                          const ReportInstallFailureHooks& hooks);

// "download error_code=[ D ];install  error_code=[ I ].\r\n\r\n" + remark + "\r\n\r\n".
std::string ReportContents(const std::string& downCode, const std::string& installCode, const std::string& remark);
