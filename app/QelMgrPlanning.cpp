// QelMgr: the runtime description and the download and install plan.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "app/QelMgr.h"

#include "app/DownloadFolder.h"
#include "app/ServerXml.h"
#include "app/StartUp.h"
#include "app/log/CSimpleLog.h"
#include "download/HostAddressPool.h"
#include "net/CurlRequest.h"
#include "platform/Settings.h"
#include "platform/base/Utf8.h"
#include "sysenv/ClientIdentity.h"
#include "sysenv/FileUtil.h"
#include "sysenv/NetFramework.h"
#include "sysenv/PlatformProbes.h"
#include "sysenv/TextUtil.h"
#include "telemetry/AnalyticsEvents.h"
#include "telemetry/TrackRecord.h"

namespace {

int ToInt(const std::string& text) { return static_cast<int>(ParseDecimal(text)); }

// A dependent's accepted digests: the two values joined, with a "," only
// when both are present.
std::string JoinDigestPair(const std::string& digest, const std::string& history) {
  // With at most one value present the plain concatenation is already the list. Two empty values
  // give an empty list, which HasDigest reads as no digest.
  if (digest.empty() || history.empty()) return digest + history;
  return digest + "," + history;
}

// The fields a task takes from its product description or dependent item,
// which name them alike.
template <typename Source>
void CopyProductFields(const Source& from, ProductTask* t) {
  t->displayName = from.ProductName;
  t->exeName = from.ProductExe;
  t->startArguments = from.ProductArg;
  t->installArguments = from.ProductInstallArg;
  t->compatibilitySetting = from.ProductInsCmple;
}

// True when the comma-separated digest list has a non-empty entry: the
// package is checked before it runs.
bool HasDigest(const std::string& list) {
  // Testing the list for emptiness is not enough: the main task's list is "," when it has neither
  // digest nor history, and that must count as none.
  for (const std::string& d : SplitByChar(list, ',')) {
    if (!d.empty()) return true;
  }
  return false;
}

bool IsHttpsUrl(const std::string& url) { return qel::AsciiLower(url.substr(0, 8)) == "https://"; }

// Tasks are found by their numeric id, so a bound item must not take the
// main product's id, the .NET task's id, or the number of another item
// under another text ("05" and "5"). An item with the same text replaces
// the earlier one instead. Null when the id is acceptable.
const char* BindIdRefusal(const std::string& id, const std::string& mainId, const std::vector<DependentItem>& dependents) {
  const int number = ToInt(id);
  if (number == ToInt(mainId)) return "the main product has this id";
  if (number == kDotNetTaskId) return "the id is the .NET Framework task's";
  for (const DependentItem& d : dependents) {
    // An item with identical text is let through here because LoadServerXml replaces it.
    if (d.ProductID != id && ToInt(d.ProductID) == number) return "another item has the same number as its id";
  }
  return nullptr;
}

}  // namespace

std::string QelMgr::ServerXmlUrl() const {
  const ProductConfig& p = productConfig;
  if (!p.AppID.empty() && !p.Channel.empty()) {
    const std::string& local = p.Downurl_Url_Down;
    const size_t slash = local.find_last_of('/');
    const std::string base = slash == std::string::npos ? std::string() : local.substr(0, slash);
    return base + "/xml/" + p.AppID + "_" + p.Channel + ".xml";
  }
  // The path is appended without a leading slash, so ServerHost has to end with one.
  return p.ServerHost + "rest/v2/downloader/runtime/?client_sign=" + GetClientSign(p.ProductBrand) +
         "&product_id=" + p.ProductID + "&qel=" + GetProgramVersion() + "&platform=" +
         (IsWow64() ? "win_x64" : "win_x86");
}

// A body that parses is applied even when the transfer code is not 0, but the result is still
// false, which makes PrepareDown load again. The telemetry below runs on failure too, with
// whatever runtimeConfig then holds.
bool QelMgr::LoadServerXml() {
  const std::string url = ServerXmlUrl();
  QLOG_INFO("LoadServerXml, url=[%s].", url.c_str());
  int code = 0;
  const std::string body = CurlRequest(kCurlGet, url, {}, true, false, "", &code);

  ServerXmlContent content;
  const bool parsed = ParseServerXml(body, &content);
  TrackRecord& record = TrackRecord::Get();
  if (parsed) {
    // Without a runtime section the earlier runtimeConfig stays in force, while the bound items
    // are still taken over.
    if (content.hasRuntime) {
      QLOG_INFO("LoadServerXml downloader.runtime.");
      runtimeConfig = content.runtime;
    }
    runtimeConfig.banner_url = AppendTimeParam(runtimeConfig.banner_url);
    std::vector<DependentItem>& dependents = productConfig.Dependent;
    for (const DependentItem& item : content.bindItems) {
      const char* refusal = item.IsRetained() ? BindIdRefusal(item.ProductID, productConfig.ProductID, dependents) : nullptr;
      if (refusal) QLOG_WARN("LoadServerXml bind.item pid=[%s] refused: %s.", item.ProductID.c_str(), refusal);
      if (item.IsRetained() && !refusal) {
        auto same = std::find_if(dependents.begin(), dependents.end(),
                                 [&](const DependentItem& d) { return d.ProductID == item.ProductID; });
        // Removing the earlier item before appending keeps a second load from doubling the
        // dependents. The replacement moves to the end of the list, and so to the end of the plan.
        if (same != dependents.end()) dependents.erase(same);
        dependents.push_back(item);
        const int pid = ToInt(item.ProductID);
        record.RegisterBoundProduct(pid, item.IsForced());
        record.SetBoundProductValue(pid, BoundField::kAcceptedDigests,
                                    AcceptedDigestList(item.md5, item.history_md5_32, item.history_md5_64, item.md5_64));
      }
      QLOG_INFO("LoadServerXml bind.item pid=[%s].", item.ProductID.c_str());
    }
  } else {
    QLOG_WARN("LoadServerXml, no runtime description, code=[%d], size=[%zu].", code, body.size());
  }

  const RuntimeConfig& r = runtimeConfig;
  AnalyticsEvents::Get().TrackConfig(r.name, r.process_name, ParseDecimal(r.filesize), r.download_url, r.md5,
                                     r.download_url_x64, r.md5_64, code);
  record.SetValue("serverxmlmd5", AcceptedDigestList(r.md5, r.history_md5_32, r.history_md5_64, r.md5_64));
  record.SetValue("xmlprodcutver", r.version);
  // A second load keeps the id the first one obtained.
  if (record.TrackId().empty()) record.SetTrackId(GetTrackId(productConfig.ProductID));
  return parsed && code == 0;
}

// Builds the whole plan: it loads the description, picks the .NET source, fills the tasks and then
// settles the page URLs, languages and install time. The later steps read runtimeConfig, so the
// load has to come first.
int QelMgr::PrepareDown() {
  QLOG_INFO("PrepareDown");
  const int pauseMs = qel::Settings::Get().timings.serverXmlRetryPauseMs;
  // Two failed loads do not end planning; it goes on with runtimeConfig as it stands and the local
  // product settings.
  for (int call = 0; call < 2; ++call) {
    if (LoadServerXml()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }

  const RuntimeConfig& r = runtimeConfig;
  const ProductConfig& p = productConfig;
  dotnetMinVersion.clear();
  dotnetUrl.clear();
  // Version and URL are taken as a pair from one source. If the server gives only one of them,
  // both come from the local settings, so a version is never matched with another source's
  // installer.
  if (!r.netfx_minver.empty() && !r.netfxlite_url.empty()) {
    dotnetMinVersion = r.netfx_minver;
    dotnetUrl = r.netfxlite_url;
  } else if (!p.Dotnetminver.empty() && !p.Dotneturl.empty()) {
    dotnetMinVersion = p.Dotnetminver;
    dotnetUrl = p.Dotneturl;
  }

  tasks.clear();
  // This task is queued before the product tasks and so stands first. Its save folder is
  // configFolder as it is now, before BuildProductAndDepentTask may change it.
  if (!CheckNetFramework(dotnetMinVersion, configFolder)) {
    ProductTask t;
    t.id = kDotNetTaskId;
    t.url = dotnetUrl;
    t.saveFolder = configFolder;
    t.displayName = ".NET Framework";
    t.type = kTaskDotNet;
    // No digests are set for this task, so KeepTask accepts its URL only over https; otherwise the
    // task stays in the plan marked as refused.
    t.mustSucceed = true;
    if (KeepTask(&t)) tasks.push_back(t);
    TrackRecord::Get().SetValue("dotnetver", dotnetMinVersion);
  }

  BuildProductAndDepentTask();

  installPageUrl = p.Installurl_Url_Install;
  // Only the exact text "0" lets the server's page replace the local one; any other value, even an
  // empty one, keeps the local page.
  if (p.Installurl_OnlyUseLocalUrl == "0" && !r.install_url.empty()) installPageUrl = r.install_url;
  bannerUrl = r.banner_url;
  licenseUrl = r.oiap_url.empty() ? p.Url_License : r.oiap_url;
  languageList = r.languages.empty() ? p.Languages : r.languages;
  const long long seconds = ParseDecimal(p.InstallTime);
  // A value outside 120 to 600 is replaced by 240, not moved to the nearer limit: 90 and 900 both
  // give 240, while 120 and 600 are kept. The test comes before the narrowing to int.
  installTime = (seconds < 120 || seconds > 600) ? 240 : static_cast<int>(seconds);
  return installTime;
}

// Appends to tasks without clearing it, because PrepareDown has emptied the list and may have
// queued the .NET task. The package width is fixed first, since folders, URLs and digests all
// follow from it.
void QelMgr::BuildProductAndDepentTask() {
  ProductConfig& p = productConfig;
  const RuntimeConfig& r = runtimeConfig;
  TrackRecord& record = TrackRecord::Get();

  bool use64 = system64 && (!p.Downurl_x64_Url_Down.empty() || !r.download_url_x64.empty());
  // One dependent without a 64-bit URL turns the whole plan to 32 bits, even if the main product
  // has a 64-bit package.
  for (const DependentItem& d : p.Dependent) use64 = use64 && !d.Url_Downx64.empty();
  packageBits = use64 ? 64 : 32;
  QLOG_INFO("BuildProductAndDepentTask, bit=[%s] package.", use64 ? "64" : "32");

  std::string x86, native;
  GetProgramFilesFolders(&x86, &native);
  installFolder = use64 ? native : x86;
  record.SetValue("downpackagebits", use64 ? "64" : "32");
  const std::string custom = ResolveCustomInstallPath();
  // A custom path overrides the folder chosen by package width.
  if (!custom.empty()) installFolder = custom;

  startupProductId = ToInt(p.StartupProduct);
  // Zero stands for no startup product, and the main product takes the role. The text is written
  // back so that it and the number agree.
  if (startupProductId == 0) {
    p.StartupProduct = p.ProductID;
    startupProductId = ToInt(p.ProductID);
  }
  record.SetValue("startupproduct", startupProductId);

  ProductTask main;
  main.id = ToInt(p.ProductID);
  std::string digest, history;
  if (!use64) {
    main.url = r.download_url;
    digest = r.md5;
    history = r.history_md5_32;
    // The digests describe the server's package. Once the local URL is used they must go, or the
    // local package would be compared with digests of another file. KeepTask then requires https
    // for it.
    if (main.url.empty() || p.Downurl_OnlyUseLocalUrl == "1") {
      QLOG_INFO("BuildProductAndDepentTask, use local x86 down url.");
      main.url = p.Downurl_Url_Down;
      digest.clear();
      history.clear();
    }
  } else {
    main.url = r.download_url_x64;
    digest = r.md5_64;
    history = r.history_md5_64;
    if (main.url.empty() || p.Downurl_x64_OnlyUseLocalUrl == "1") {
      QLOG_INFO("BuildProductAndDepentTask, use local x64 down url.");
      main.url = p.Downurl_x64_Url_Down;
      digest.clear();
      history.clear();
    }
  }

  const int64_t size = ProbeContentLength(main.url, "");
  QLOG_INFO("query package size=[%llu] by domain_url.", static_cast<unsigned long long>(size));
  // Must run before any saveFolder below is set, as it may change configFolder. The room asked for
  // is that of the main package alone.
  configFolder = qel::FolderWithRoomFor(size, configFolder);

  main.acceptedDigests = digest + "," + history;
  main.historyDigest = history;
  main.saveFolder = configFolder;
  main.expectedVersion = r.version;
  CopyProductFields(p, &main);
  main.type = kTaskMain;
  main.isStartupProduct = main.id == startupProductId;
  main.mustSucceed = true;
  // In a fork run the main task is built but not queued. Otherwise KeepTask returns true for it
  // even when refused, because mustSucceed is set.
  if (!forkMode && KeepTask(&main)) tasks.push_back(main);

  for (const DependentItem& d : p.Dependent) {
    ProductTask t;
    t.id = ToInt(d.ProductID);
    // A 64-bit system runs 32-bit and 64-bit packages alike: an item with
    // only a 64-bit package keeps it in a 32-bit plan.
    bool item64 = use64;
    if (!use64 && d.Url_Down.empty() && system64 && !d.Url_Downx64.empty()) {
      QLOG_INFO("BuildProductAndDepentTask, item pid=[%s] has only a 64-bit url, used on this 64-bit system.",
                d.ProductID.c_str());
      item64 = true;
    }
    t.url = item64 ? d.Url_Downx64 : d.Url_Down;
    const std::string& dDigest = item64 ? d.md5_64 : d.md5;
    const std::string& dHistory = item64 ? d.history_md5_64 : d.history_md5_32;
    t.acceptedDigests = JoinDigestPair(dDigest, dHistory);
    t.historyDigest = dHistory;
    t.mustSucceed = d.IsForced();
    t.saveFolder = configFolder;
    CopyProductFields(d, &t);
    t.type = kTaskDependent;
    t.isStartupProduct = t.id == startupProductId;
    // Skipped before the fork test, so an installed item does not set forkInstallNeeded either.
    if (t.id == kKpxTaskId && IsKpxInstalled()) {
      QLOG_INFO("already install kpx.");
      continue;
    }
    if (!KeepTask(&t)) continue;
    // Each kept item is queued in just one kind of run: fork items in the fork run, the others in
    // the normal run. The normal run only notes through the flag that fork items exist.
    if (d.ForkInstall == "1") {
      forkInstallNeeded = true;
      if (forkMode) tasks.push_back(t);
    } else if (!forkMode) {
      tasks.push_back(t);
    }
  }
}

// True means that the task stays in the plan, not that it can be downloaded. An acceptable task
// stays as it is, an optional one with a refusal is dropped, and a required one stays with refused
// set.
bool QelMgr::KeepTask(ProductTask* t) const {
  const char* refusal = nullptr;
  if (t->url.empty()) {
    refusal = system64 ? "no download url" : "no download url for this 32-bit system";
  } else if (!HasDigest(t->acceptedDigests) && !IsHttpsUrl(t->url)) {
    // Nothing would check what runs: only a verified https peer may deliver it.
    refusal = "no digest to check the package, so it is fetched only over https";
  }
  if (!refusal) return true;
  if (!t->mustSucceed) {
    QLOG_WARN("plan task pid=[%d] skipped: %s, url=[%s].", t->id, refusal, t->url.c_str());
    return false;
  }
  QLOG_ERROR("plan task pid=[%d] refused: %s, url=[%s]; the installation cannot succeed.", t->id,
             refusal, t->url.c_str());
  // Dropping a required task would leave the plan looking complete; kept and marked, it can still
  // be reported as failed.
  t->refused = true;
  return true;
}
