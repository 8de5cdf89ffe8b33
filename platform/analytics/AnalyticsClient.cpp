#include "platform/analytics/AnalyticsClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/CurlProxy.h"
#include "platform/Resolver.h"
#include "platform/Settings.h"
#include "platform/base/UniqueFd.h"
#include "platform/base/UserFolder.h"
#include "platform/base/Utf8.h"
#include "platform/base/Mutex.h"

namespace qel {
namespace {

constexpr size_t kMaxResponseBytes = 64 * 1024;  // kept for the failure message

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t AppendResponse(char* data, size_t size, size_t count, void* user) {
  auto* text = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (text->size() < kMaxResponseBytes) text->append(data, std::min(n, kMaxResponseBytes - text->size()));
  return n;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Scheme, lower-case host and port (the default one when the URL names
// none) of url; false when libcurl cannot read it.
bool UrlOrigin(const std::string& url, std::string* scheme, std::string* host, std::string* port) {
  CURLU* u = curl_url();
  if (!u) return false;
  char* parts[3] = {nullptr, nullptr, nullptr};
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &parts[0], 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &parts[1], 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &parts[2], CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    *scheme = AsciiLower(parts[0]);
    *host = AsciiLower(parts[1]);
    *port = parts[2];
  }
  for (char* p : parts) curl_free(p);
  curl_url_cleanup(u);
  return ok;
}

// "host:port:address,address" for CURLOPT_RESOLVE; empty for an IP literal
// host. False when the name does not resolve.
bool ResolveEntry(const std::string& h, const std::string& p, std::string* entry) {
  entry->clear();
  unsigned char buf[16];
  if (h.empty() || h.front() == '[' || inet_pton(AF_INET, h.c_str(), buf) == 1) return true;
  const std::vector<uint32_t> addresses = ResolveIPv4(h);
  if (addresses.empty()) return false;
  *entry = h + ":" + p + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry->push_back(',');
    entry->append(Ipv4ToText(addresses[i]));
  }
  return true;
}

// Opens a file beside the staging file relative to its folder held open
// (the user's temporary folder): no link is followed, a FIFO put in its
// place cannot block the open, and only a plain file of the user's or
// root's with one link is opened. -1 when it cannot be.
int OpenBesideStaging(const std::string& path, int flags, mode_t mode = 0600) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || path[0] != '/') return -1;
  const UserFolder folder = UserFolder::Open(slash == 0 ? "/" : path.substr(0, slash), false);
  return folder.OpenFile(path.substr(slash + 1), flags, mode);
}

// Turns at the staging file between processes (a fork child and its
// parent share it): an flock on a lock file beside it, taken with a bounded
// wait. Without the lock (it cannot be made, or another process keeps it
// past the bound) the work goes on unguarded.
class StagingLock {
 public:
  explicit StagingLock(const std::string& stagingFile) : fd_(OpenBesideStaging(stagingFile + "-lock", O_RDONLY | O_CREAT)) {
    if (!fd_.Valid()) {
      std::fprintf(stderr, "The staging lock of %s cannot be opened.\n", stagingFile.c_str());
      return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Settings::Get().timings.stagingLockMs);
    while (flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= end) {
        std::fprintf(stderr, "The staging lock of %s is not free; going on without it.\n", stagingFile.c_str());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  UniqueFd fd_;
};

// The staging file's records (all that parse), in file order. False when
// there is no regular file to read.
bool ReadStagedRecords(const std::string& path, std::vector<std::string>* records) {
  records->clear();
  const int fd = OpenBesideStaging(path, O_RDONLY);
  if (fd < 0) return false;
  struct stat st {};
  std::string text;
  bool skippedHead = false;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    const auto size = static_cast<uint64_t>(st.st_size);
    uint64_t offset = 0;
    if (size > AnalyticsClient::kMaxStagingReadBytes) {
      offset = size - AnalyticsClient::kMaxStagingReadBytes;
      skippedHead = true;
    }
    text.resize(static_cast<size_t>(size - offset));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  close(fd);
  if (regular) *records = ParseStagingText(text, skippedHead, SIZE_MAX);
  return regular;
}

}  // namespace

bool ReplaceFileAtomically(const std::string& path, const std::string& data) {
  // The staging file lies in the user's temporary folder: the folder is
  // held open and the file written, renamed and removed relative to it.
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || path[0] != '/') return false;
  const std::string name = path.substr(slash + 1);
  const UserFolder folder = UserFolder::Open(slash == 0 ? "/" : path.substr(0, slash), false);
  if (!folder.Valid() || !IsPlainName(name)) return false;
  const std::string tmp = name + "." + std::to_string(getpid()) + "." + std::to_string(gettid()) + ".tmp";
  const int fd = folder.OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < data.size();) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && folder.Rename(tmp, name);
  if (!ok) folder.Unlink(tmp);
  return ok;
}

std::unique_ptr<AnalyticsClient> AnalyticsClient::Init(const std::string& stagingFile,
                                                       const std::vector<std::string>& urls,
                                                       const std::string& distinctId) {
  if (!IsValidDistinctId(distinctId)) {
    std::fprintf(stderr, "The distinct id must have 1 to %zu characters.\n", kAnalyticsMaxDistinctIdChars);
    return nullptr;
  }
  GlobalInit();
  std::unique_ptr<AnalyticsClient> client(new AnalyticsClient(stagingFile, urls, distinctId));
  if (!client->multi_) {
    std::fprintf(stderr, "The analytics client cannot create its transfer handle.\n");
    return nullptr;
  }
  return client;
}

AnalyticsClient::AnalyticsClient(std::string stagingFile, std::vector<std::string> urls, std::string distinctId)
    : stagingFile_(std::move(stagingFile)), urls_(std::move(urls)), distinctId_(std::move(distinctId)),
      multi_(curl_multi_init()) {}

AnalyticsClient::~AnalyticsClient() {
  Shutdown();
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void AnalyticsClient::SetDebug(bool on) { debug_ = on; }

void AnalyticsClient::RegisterSuperProperties(const AnalyticsProperties& properties) {
  qel::MutexLock lock(mu_);
  for (const auto& [name, value] : properties.Items()) {
    if (!IsValidAnalyticsName(name)) {
      std::fprintf(stderr, "The super property name [%s] is not valid; left out.\n", name.c_str());
      continue;
    }
    AnalyticsProperties one;
    if (const auto* text = std::get_if<std::string>(&value)) {
      one.SetText(name, *text);
    } else if (const auto* number = std::get_if<int64_t>(&value)) {
      one.SetInt(name, *number);
    } else {
      one.SetBool(name, std::get<bool>(value));
    }
    super_.Merge(one);
  }
}

bool AnalyticsClient::Track(const std::string& event, const AnalyticsProperties& properties) {
  qel::MutexLock lock(mu_);
  AnalyticsProperties merged = super_;
  merged.Merge(properties);
  std::string error;
  std::optional<std::string> record = BuildAnalyticsRecord(event, distinctId_, merged, NowMs(), &error);
  if (!record) {
    std::fprintf(stderr, "The event is not recorded: %s.\n", error.c_str());
    return false;
  }
  if (debug_) std::fprintf(stderr, "analytics track: %s\n", record->c_str());
  queue_.push_back(std::move(*record));
  while (queue_.size() > kQueueCapacity) queue_.pop_front();
  return true;
}

void AnalyticsClient::LoadStaged() {
  if (stagedLoaded_) return;
  stagedLoaded_ = true;
  if (stagingFile_.empty()) return;
  size_t room;
  {
    qel::MutexLock lock(mu_);
    room = kQueueCapacity > queue_.size() ? kQueueCapacity - queue_.size() : 0;
  }
  StagingLock turn(stagingFile_);
  std::vector<std::string> records;
  if (!ReadStagedRecords(stagingFile_, &records)) return;
  // The newest that fit join the queue; the others stay in the file for a
  // later run (another process may have staged more than this one holds).
  const size_t take = std::min(room, records.size());
  std::vector<std::string> staged(std::make_move_iterator(records.end() - static_cast<std::ptrdiff_t>(take)),
                                  std::make_move_iterator(records.end()));
  records.resize(records.size() - take);
  if (!ReplaceFileAtomically(stagingFile_, StagingText(records))) {
    std::fprintf(stderr, "The staging file %s cannot be emptied.\n", stagingFile_.c_str());
  }
  qel::MutexLock lock(mu_);
  PrependLocked(std::move(staged));
}

void AnalyticsClient::PrependLocked(std::vector<std::string> records) {
  queue_.insert(queue_.begin(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  while (queue_.size() > kQueueCapacity) queue_.pop_front();
}

bool AnalyticsClient::Flush() {
  if (aborted_) return false;  // the records stay queued for Shutdown
  if (flushing_.exchange(true)) return false;
  {
    qel::MutexLock staging(stagingMu_);
    LoadStaged();
  }
  std::vector<std::string> batch;
  {
    qel::MutexLock lock(mu_);
    while (!queue_.empty() && batch.size() < kBatchSize) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  if (batch.empty()) {
    flushing_ = false;
    return true;
  }
  const std::string body = AnalyticsPostBody(batch);
  bool sent = false;
  std::string response = body.empty() ? "the batch cannot be compressed" : "no server URL";
  for (size_t i = 0; !body.empty() && !sent && i < urls_.size(); ++i) {
    sent = PostOnce(urls_[i], body, &response);
  }
  if (!sent) {
    std::fprintf(stderr, "SensorsAnalytics SDK send failed: %s\n", response.c_str());
    qel::MutexLock lock(mu_);
    PrependLocked(std::move(batch));
  } else if (debug_) {
    std::fprintf(stderr, "analytics flush: %zu records sent\n", batch.size());
  }
  flushing_ = false;
  return sent;
}

bool AnalyticsClient::PostOnce(const std::string& url, const std::string& body, std::string* response) {
  response->clear();
  if (aborted_) {
    *response = "aborted";
    return false;
  }
  CURL* h = curl_easy_init();
  if (!h) {
    *response = "cannot create a transfer";
    return false;
  }
  // Through the proxy of the URL when there is one (the origin is then not
  // resolved here), else to the addresses of our resolver.
  std::string scheme, host, port, resolveEntry;
  std::optional<ProxyServer> proxy;
  if (UrlOrigin(url, &scheme, &host, &port)) {  // else libcurl reports the bad URL itself
    if (!SetCurlProxy(h, ProxyEnvironment::Current(), scheme, host,
                      static_cast<uint16_t>(std::atoi(port.c_str())), &proxy)) {
      *response = "cannot resolve the proxy " + proxy->Name() + " of " + url;
      curl_easy_cleanup(h);
      return false;
    }
    if (!proxy && !ResolveEntry(host, port, &resolveEntry)) {
      *response = "cannot resolve the host of " + url;
      curl_easy_cleanup(h);
      return false;
    }
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
  const Settings& settings = Settings::Get();
  const long attemptMs = settings.timings.analyticsAttemptMs;
  curl_slist* resolve = resolveEntry.empty() ? nullptr : curl_slist_append(nullptr, resolveEntry.c_str());
  // No "Expect: 100-continue": a server that ignores it would cost a second.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendResponse);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, response);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  if (!proxy) curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, attemptMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, attemptMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.deployment.caBundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.deployment.caBundle.c_str());

  auto* multi = static_cast<CURLM*>(multi_);
  CURLcode code = CURLE_FAILED_INIT;
  if (curl_multi_add_handle(multi, h) == CURLM_OK) {
    for (;;) {
      if (aborted_) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
        }
        break;
      }
      // Returns early for the transfer's own timers and for Abort()'s wake-up.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi, h);
  }
  long status = 0;
  if (code == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(resolve);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    *response = std::string(curl_easy_strerror(code)) + " (" + url + ")" +
                (proxy ? " through the proxy " + proxy->Name() : std::string());
    return false;
  }
  if (debug_) std::fprintf(stderr, "analytics post %s: status %ld\n", url.c_str(), status);
  return status == 200;
}

bool AnalyticsClient::Shutdown() {
  qel::MutexLock staging(stagingMu_);
  if (shutDown_) return false;
  shutDown_ = true;
  LoadStaged();
  if (stagingFile_.empty()) return false;
  // Another process (a fork child, its parent) may have staged its records
  // since: they stay, this queue joins them.
  StagingLock turn(stagingFile_);
  std::vector<std::string> records;
  ReadStagedRecords(stagingFile_, &records);
  {
    qel::MutexLock lock(mu_);
    records.insert(records.end(), queue_.begin(), queue_.end());
  }
  if (!ReplaceFileAtomically(stagingFile_, StagingText(records))) {
    std::fprintf(stderr, "The staging file %s cannot be written.\n", stagingFile_.c_str());
    return false;
  }
  return true;
}

void AnalyticsClient::Abort() {
  aborted_ = true;
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

size_t AnalyticsClient::QueueSize() const {
  qel::MutexLock lock(mu_);
  return queue_.size();
}

std::vector<std::string> AnalyticsClient::QueuedRecords() const {
  qel::MutexLock lock(mu_);
  return {queue_.begin(), queue_.end()};
}

}  // namespace qel
