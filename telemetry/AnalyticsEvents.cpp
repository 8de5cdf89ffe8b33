/*
 * Collects named events from the calling threads and lets one background thread send them. The
 * Track methods fill a property set and pass it to Queue(), which appends it under queueMu_,
 * starts the worker if needed and sets wake_. WorkerLoop() tracks the events through the client
 * that SetUp() created; until initialised_ is true they just wait. Stop() ends the worker, and
 * Shutdown() then also closes the client. The free functions work out the server URLs, the
 * tracking id and the properties describing the run and the machine.
 */
#include "telemetry/AnalyticsEvents.h"

#include <chrono>
#include <cstdlib>
#include <new>

#include "app/log/CSimpleLog.h"
#include "net/CurlRequest.h"
#include "platform/Settings.h"
#include "platform/base/BoundedLock.h"
#include "platform/base/ThreadSignalStack.h"
#include "platform/base/Utf8.h"
#include "sysenv/ClientIdentity.h"
#include "sysenv/FileUtil.h"
#include "sysenv/PlatformProbes.h"
#include "sysenv/TextUtil.h"
#include "telemetry/TrackDocument.h"
#include "platform/base/Mutex.h"

namespace {

constexpr size_t kMaxLoggedAnswer = 2048;  // a huge answer is logged by its head only
constexpr size_t kLanguageBuffer = 63;     // the language text is read into 64 bytes

}  // namespace

AnalyticsEvents& AnalyticsEvents::Get() {
  static AnalyticsEvents events;
  return events;
}

AnalyticsEvents::AnalyticsEvents() = default;

// The worker has to be joined before the members go: it uses them, and destroying a joinable
// std::thread terminates the process.
AnalyticsEvents::~AnalyticsEvents() { Shutdown(); }

// --- the events ---

void AnalyticsEvents::TrackSimple(const std::string& name, const std::string& key, const std::string& value) {
  qel::AnalyticsProperties p;
  if (!key.empty()) p.SetText(key, value);
  Queue(name, std::move(p));
}

void AnalyticsEvents::TrackConfig(const std::string& name, const std::string& exeName, int64_t pkgSize,
                                  const std::string& pkgUrl, const std::string& pkgMd5, const std::string& x64PkgUrl,
                                  const std::string& x64PkgMd5, int64_t errorCode) {
  qel::AnalyticsProperties p;
  p.SetText("name", name);
  p.SetText("exe_name", exeName);
  p.SetInt("pkg_size", pkgSize);
  p.SetText("pkg_url", pkgUrl);
  p.SetText("pkg_md5", pkgMd5);
  p.SetText("x64_pkg_url", x64PkgUrl);
  p.SetText("x64_pkg_md5", x64PkgMd5);
  p.SetInt("error_code", errorCode);
  Queue("downloader_config", std::move(p));
}

void AnalyticsEvents::TrackDns(const std::string& domain, const std::string& ip) {
  qel::AnalyticsProperties p;
  p.SetText("domain", domain);
  p.SetText("ip", ip);
  Queue("downloader_dns", std::move(p));
}

void AnalyticsEvents::TrackCover(const std::string& coverVersion, const std::string& button) {
  qel::AnalyticsProperties p;
  p.SetText("cover_version", coverVersion);
  p.SetText("button", button);
  Queue("downloader_cover", std::move(p));
}

void AnalyticsEvents::TrackDownload(const std::string& type, const std::string& state, const std::string& domain,
                                    int64_t resumedown, int64_t times, int64_t speed, int64_t duration,
                                    int64_t errorCode) {
  qel::AnalyticsProperties p;
  p.SetText("type", type);
  p.SetText("state", state);
  p.SetText("domain", domain);
  p.SetInt("resumedown", resumedown);
  p.SetInt("times", times);
  p.SetInt("speed", speed);
  p.SetInt("duration", duration);
  p.SetInt("error_code", errorCode);
  Queue("downloader_download", std::move(p));
}

void AnalyticsEvents::TrackInstall(const std::string& type, const std::string& state, int64_t times, int64_t speed,
                                   int64_t duration, int64_t errorCode) {
  qel::AnalyticsProperties p;
  p.SetText("type", type);
  p.SetText("state", state);
  p.SetInt("times", times);
  p.SetInt("speed", speed);
  p.SetInt("duration", duration);
  p.SetInt("error_code", errorCode);
  Queue("downloader_install", std::move(p));
}

void AnalyticsEvents::TrackCrash(const std::string& crashAddr, const std::string& crashOffset,
                                 const std::string& crashFileName, const std::string& crashSection, int64_t errorCode) {
  qel::AnalyticsProperties p;
  p.SetText("crashaddr", crashAddr);
  p.SetText("crashoffset", crashOffset);
  p.SetText("crashfilename", crashFileName);
  p.SetText("crashsection", crashSection);
  p.SetInt("error_code", errorCode);
  Queue("downloader_crash", std::move(p));
}

void AnalyticsEvents::TrackStartProduct(int64_t errorCode) {
  qel::AnalyticsProperties p;
  p.SetInt("error_code", errorCode);
  Queue("start_product", std::move(p));
}

// --- queue and worker ---

void AnalyticsEvents::Queue(std::string name, qel::AnalyticsProperties properties) {
  try {
    qel::BoundedLock lock(queueMu_);
    if (!lock) return;
    // Appended before the thread is started, so when only the start fails the event stays in the
    // queue for a worker that a later event starts.
    queue_.push_back(Pending{std::move(name), std::move(properties)});
    // The push comes first, so the newest event is kept: the 1001st pushes out the first and 1000
    // remain.
    if (queue_.size() > kMaxWaitingEvents) {
      queue_.pop_front();
      if (!droppedLogged_) {
        droppedLogged_ = true;
        QLOG_WARN("sensors, more than %zu events wait; the oldest are dropped.", kMaxWaitingEvents);
      }
    }
    // No worker after Stop(): nobody would join it.
    if (!workerStarted_ && !stop_) {
      worker_ = std::thread(&AnalyticsEvents::WorkerLoop, this);  // on failure the next event tries again
      workerStarted_ = true;
    }
  } catch (const std::exception&) {
    return;  // no memory or no thread: the event is dropped
  }
  // Several sets may merge into one wake-up; nothing is lost, because the worker takes the whole
  // queue each time.
  wake_.Set();
}

// The copied pointer keeps the client alive for the caller even if Shutdown() takes client_ away
// meanwhile. Null before set-up and after Shutdown().
std::shared_ptr<qel::AnalyticsClient> AnalyticsEvents::Client() const {
  qel::MutexLock lock(clientMu_);
  return client_;
}

void AnalyticsEvents::WorkerLoop() {
  qel::SetUpThreadSignalStack();
  for (;;) {
    wake_.Wait();
    // A wake-up before set-up is used up without touching the queue; SetUp() sets wake_ again once
    // the client is there, so the waiting events are not forgotten.
    if (initialised_) {
      std::deque<Pending> taken;
      {
        qel::MutexLock lock(queueMu_);
        taken.swap(queue_);
      }
      const std::shared_ptr<qel::AnalyticsClient> client = Client();
      for (const Pending& e : taken) {
        QLOG_INFO("sensors, event=[%s].", e.name.c_str());
        // A missing client counts as a failure. A failed flush is only logged here; the loop goes
        // on with the next event.
        bool ok = client != nullptr;
        if (client) {
          client->Track(e.name, e.properties);
          if (client->QueueSize() > 0) ok = client->Flush();
        }
        if (!ok) QLOG_ERROR("sensors flush failed! event=[%s]", e.name.c_str());
      }
    }
    if (stop_) {
      // Not initialised: what waits is never sent. Otherwise end once the
      // queue is empty.
      qel::MutexLock lock(queueMu_);
      if (!initialised_ || queue_.empty()) break;
    }
  }
  QLOG_INFO("sensors, exit thread.");
  workerDone_.Set();
}

size_t AnalyticsEvents::WaitingEvents() const {
  qel::MutexLock lock(queueMu_);
  return queue_.size();
}

// --- set-up and end ---

bool AnalyticsEvents::SetUp(const std::string& stagingFile, const std::vector<std::string>& urls,
                            const std::string& distinctId, const std::string& tid) {
  qel::MutexLock setup(setupMu_);
  // A later call changes nothing: its staging file, URLs, distinct id and tid are ignored and the
  // first client stays.
  if (initialised_) return true;
  std::shared_ptr<qel::AnalyticsClient> client = qel::AnalyticsClient::Init(stagingFile, urls, distinctId);
  QLOG_INFO("sensors init tid=[%s], result=[%d].", tid.c_str(), client ? 1 : 0);
  if (!client) return false;
  client->SetDebug(false);
  // The properties are registered before the client is published, so the first event the worker
  // tracks already carries them.
  qel::AnalyticsProperties tidProperty;
  tidProperty.SetText("tid", tid);
  client->RegisterSuperProperties(tidProperty);
  client->RegisterSuperProperties(OsSuperProperties());
  {
    qel::MutexLock lock(clientMu_);
    client_ = std::move(client);
  }
  // Has to follow the assignment of client_: the worker takes initialised_ as the sign that there
  // is a client to use.
  initialised_ = true;
  wake_.Set();  // events queued before set-up go now
  return true;
}

void AnalyticsEvents::RegisterSuperProperties(const qel::AnalyticsProperties& properties) {
  if (std::shared_ptr<qel::AnalyticsClient> client = Client()) client->RegisterSuperProperties(properties);
}

void AnalyticsEvents::Stop() {
  // Set before the lock is taken. Queue() reads stop_ under the same lock, so either it started
  // the worker earlier and started is true here, or it sees the flag and starts none.
  stop_ = true;
  bool started;
  {
    qel::MutexLock lock(queueMu_);
    started = workerStarted_;
  }
  // exchange() lets one caller alone do the join; a second one returns at once, without waiting
  // for the worker.
  if (!started || joined_.exchange(true)) return;
  wake_.Set();
  const int boundMs = qel::Settings::Get().timings.analyticsCloseMs;
  // Past the bound the client's posts are ended, because the join below waits without a limit and
  // could otherwise last as long as the network does.
  if (!workerDone_.WaitFor(std::chrono::milliseconds(boundMs))) {
    QLOG_WARN("sensors, the worker is still busy after %d ms; its posts are ended.", boundMs);
    if (std::shared_ptr<qel::AnalyticsClient> client = Client()) client->Abort();
  }
  if (worker_.joinable()) worker_.join();
}

void AnalyticsEvents::Shutdown() {
  if (shutDown_.exchange(true)) return;
  Stop();
  std::shared_ptr<qel::AnalyticsClient> client;
  {
    qel::MutexLock lock(clientMu_);
    client.swap(client_);
  }
  if (client) client->Shutdown();
}

// --- InitAnalytics and GetTrackId ---

bool InitAnalytics(const std::string& project, const std::string& tid, const AnalyticsRunValues& run,
                   AnalyticsEvents& events) {
  const std::string distinctId = GetClientSign(run.brand);
  const std::vector<std::string> urls = AnalyticsServerUrls(qel::Settings::Get().deployment.analyticsUrls, project);
  const std::string temp = GetTempFolder();
  // The name is added without a separator, so the folder text has to end with one to give a file
  // inside it.
  const std::string staging = temp.empty() ? std::string() : temp + "qel_sensors";
  // On a repeated call SetUp() returns true without a new client, and the registrations below run
  // again with the current values, for instance another language code.
  if (!events.SetUp(staging, urls, distinctId, tid)) return false;

  qel::AnalyticsProperties version;
  version.SetText("downloader_ver", run.programVersion);
  events.RegisterSuperProperties(version);

  qel::AnalyticsProperties product;
  product.SetInt("pid", ParseDecimal(run.productId));
  product.SetText("pver", run.productVersion);
  product.SetText("psource", run.channel);
  product.SetText("pbrand", run.brand);
  product.SetText("plang", run.langCode);
  events.RegisterSuperProperties(product);
  return true;
}

std::string GetTrackId(const std::string& productId) {
  std::string base = qel::Settings::Get().deployment.productWebHost;
  if (base.find("://") == std::string::npos) {
    base = "https://" + base;
  } else if (qel::AsciiLower(base.substr(0, 8)) != "https://") {
    QLOG_ERROR("get tid: the product web host is not an https URL.");
    return std::string();
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/api/v1/prodweb/trk?pid=" + productId + "&os=Windows";
  QLOG_INFO("get tid: %s", url.c_str());
  int code = 0;
  const std::string answer = CurlRequest(kCurlGet, url, {}, true, false, "", &code);
  QLOG_INFO("response tid: %s", qel::Utf8Prefix(answer, kMaxLoggedAnswer).c_str());
  return ParseTrackIdAnswer(answer);
}

// Plain text search, not JSON parsing: {"code":0,"data":"ab12"} gives ab12, while a blank after
// either colon gives an empty id.
std::string ParseTrackIdAnswer(const std::string& answer) {
  static const std::string kData = "\"data\":\"";
  if (answer.find("\"code\":0") == std::string::npos) return std::string();
  const size_t at = answer.find(kData);
  if (at == std::string::npos) return std::string();
  const size_t start = at + kData.size();
  const size_t end = answer.find('"', start);
  if (end == std::string::npos) return std::string();
  return answer.substr(start, end - start);
}

std::vector<std::string> AnalyticsServerUrls(const std::vector<std::string>& configured, const std::string& project) {
  static const std::string kKey = "project=";
  std::vector<std::string> urls;
  for (const std::string& url : configured) {
    const size_t query = url.find('?');
    size_t at = std::string::npos;
    if (query != std::string::npos) {
      for (size_t p = url.find(kKey, query); p != std::string::npos; p = url.find(kKey, p + 1)) {
        // Only a whole parameter name counts, so "subproject=" is passed over. The search starts
        // at the "?", so p - 1 is a valid index.
        if (url[p - 1] == '?' || url[p - 1] == '&') {
          at = p;
          break;
        }
      }
    }
    if (at != std::string::npos) {
      // What follows the old value is cut off too: "u?a=1&project=old&b=2" with project P becomes
      // "u?a=1&project=P".
      urls.push_back(url.substr(0, at + kKey.size()) + project);
    } else {
      // "u" becomes "u?project=P", and "u?a=1" becomes "u?a=1&project=P".
      urls.push_back(url + (query == std::string::npos ? "?" : "&") + kKey + project);
    }
  }
  return urls;
}

std::string LanguageOfLocale(const std::string& localeName) {
  // Cuts at the first separator: "de_AT@euro" gives "de", and "C.UTF-8" gives "C", which the next
  // test turns into "en".
  std::string lang = localeName.substr(0, localeName.find_first_of("-_.@"));
  if (lang.empty() || lang == "C" || lang == "POSIX") return "en";
  return qel::Utf8Prefix(lang, kLanguageBuffer);
}

std::string MajorMinorVersion(const std::string& version) {
  const size_t first = version.find('.');
  if (first == std::string::npos) return version;
  // In "10.0.19045" the second dot is at index 4, so "10.0" remains. With a single dot the whole
  // text is kept.
  return version.substr(0, version.find('.', first + 1));
}

qel::AnalyticsProperties OsSuperProperties() {
  std::string locale;
  // The order is the POSIX precedence of these variables; an empty one counts as not set. With
  // none set the language becomes "en".
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) {
      locale = value;
      break;
    }
  }
  qel::AnalyticsProperties p;
  p.SetText("ostype", "windows");
  p.SetText("os_version", MajorMinorVersion(GetOsVersionText()));
  p.SetInt("osbit", IsWow64() ? 64 : 32);
  p.SetText("oslang", LanguageOfLocale(locale));
  p.SetInt("oszone", TimeZoneHoursTruncated(LocalTimeZoneBiasMinutes()));
  return p;
}
