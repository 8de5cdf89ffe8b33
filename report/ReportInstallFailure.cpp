/*
 * Builds the ticket text for a failed install and drives one reporting session from start to exit.
 * Product id, version and error codes all come from the shared TrackRecord, so the hook that fills
 * it runs before the first read. The send blocks the caller, and a failed one is only logged: the
 * close type and the exit hook follow either way.
 */
#include "report/ReportInstallFailure.h"

#include <ctime>

#include "app/log/CSimpleLog.h"
#include "platform/Settings.h"
#include "report/CSupportReporter.h"
#include "telemetry/AnalyticsEvents.h"
#include "telemetry/TrackRecord.h"

std::string ReportContents(const std::string& downCode, const std::string& installCode, const std::string& remark) {
  return "download error_code=[ " + downCode + " ];" + "install  error_code=[ " + installCode + " ].\r\n\r\n" +
         remark + "\r\n\r\n";
}

bool ReportInstallFailure(const std::string& contact, const std::string& remark,
                          const ReportInstallFailureHooks& hooks) {
  AnalyticsEvents::Get().TrackSimple("downloader_click", "button", "send_error_report");
  if (hooks.collectTrackValues) hooks.collectTrackValues();

  TrackRecord& record = TrackRecord::Get();
  const std::string productId = record.GetValue("product_id");
  std::string productVersion = record.GetValue("prodcutver");
  if (productVersion.empty()) productVersion = record.GetValue("xmlprodcutver");
  const std::string downCode = record.GetValue("downcode");
  const std::string installCode = record.GetValue("installcode");
  // The installer log goes along only for a real install error: the codes "" and "0" leave the
  // path empty, while "5" attaches it.
  const std::string extraFile =
      !installCode.empty() && installCode != "0" ? record.InstallerLogPath() : std::string();

  if (hooks.hideWindow) hooks.hideWindow();
  const time_t start = time(nullptr);

  bool ok = false;
  {
    // The inner scope destroys the reporter before the tip is shown or the exit hook runs.
    CSupportReporter reporter;
    reporter.SetProductId(productId);
    reporter.SetProductVersion(productVersion);
    reporter.SetReport("QEL Install Failed", ReportContents(downCode, installCode, remark), contact);
    ok = reporter.SendLogFiles(extraFile);
  }
  if (ok) {
    const long long took = static_cast<long long>(time(nullptr) - start);
    if (took <= qel::Settings::Get().timings.reportTipSeconds) {
      if (hooks.showReportedTip) hooks.showReportedTip();
    } else {
      QLOG_WARN("report error log, takes more than 10 seconds.");
    }
  } else {
    QLOG_ERROR("report error log failed!");
  }
  record.SetValue("closetype", 10);
  if (hooks.postExit) hooks.postExit();
  return ok;
}
