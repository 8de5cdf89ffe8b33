/*
 * Builds the process-wide settings record in layers: the defaults in the structs, then the
 * embedded JSON, then the QEL_SETTINGS file, each replacing only the members it names. Two tables
 * of member pointers drive both reading (ApplyJson) and printing (Describe), so a setting with a
 * row is handled by both. Get and Mutable load the record on first use, and Reload builds it anew;
 * all of them do so under one mutex. That mutex covers loading only, not later reads through the
 * returned reference.
 */
#include "platform/Settings.h"

#include <cjson/cJSON.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "app/log/CSimpleLog.h"
#include "platform/Resources.h"
#include "platform/base/Mutex.h"

namespace qel {
namespace {

// Ties a JSON member name to a field through a pointer to member, so that one loop can serve all
// the timings.
struct IntField {
  const char* name;
  int Timings::*member;
};

// JSON member names of "timings", one per field of Timings.
constexpr IntField kTimingFields[] = {
    {"socket_connect_ms", &Timings::socketConnectMs},
    {"socket_send_ms", &Timings::socketSendMs},
    {"socket_receive_ms", &Timings::socketReceiveMs},
    {"curl_connect_ms", &Timings::curlConnectMs},
    {"curl_total_ms", &Timings::curlTotalMs},
    {"max_redirects", &Timings::maxRedirects},
    {"http_request_total_ms", &Timings::httpRequestTotalMs},
    {"header_read_ms", &Timings::headerReadMs},
    {"receive_coalesce_ms", &Timings::receiveCoalesceMs},
    {"download_attempts", &Timings::downloadAttempts},
    {"download_connections", &Timings::downloadConnections},
    {"attempt_pause_ms", &Timings::attemptPauseMs},
    {"speed_window_ms", &Timings::speedWindowMs},
    {"speed_min_bytes_per_sec", &Timings::speedMinBytesPerSec},
    {"progress_interval_ms", &Timings::progressIntervalMs},
    {"state_save_interval_ms", &Timings::stateSaveIntervalMs},
    {"state_save_kib", &Timings::stateSaveKiB},
    {"connection_attempts", &Timings::connectionAttempts},
    {"connection_start_delay_ms", &Timings::connectionStartDelayMs},
    {"range_target_ms", &Timings::rangeTargetMs},
    {"takeover_idle_ms", &Timings::takeoverIdleMs},
    {"connection_retry_pause_ms", &Timings::connectionRetryPauseMs},
    {"connection_stop_ms", &Timings::connectionStopMs},
    {"download_check_ms", &Timings::downloadCheckMs},
    {"download_stop_ms", &Timings::downloadStopMs},
    {"site_info_tries", &Timings::siteInfoTries},
    {"download_free_margin_mib", &Timings::downloadFreeMarginMiB},
    {"cdn_probe_connect_ms", &Timings::cdnProbeConnectMs},
    {"cdn_probe_total_ms", &Timings::cdnProbeTotalMs},
    {"task_command_pause_ms", &Timings::taskCommandPauseMs},
    {"browser_bridge_call_ms", &Timings::browserBridgeCallMs},
    {"tray_start_ms", &Timings::trayStartMs},
    {"tray_answer_ms", &Timings::trayAnswerMs},
    {"tray_bus_call_ms", &Timings::trayBusCallMs},
    {"tray_stop_ms", &Timings::trayStopMs},
    {"check_program_ms", &Timings::checkProgramMs},
    {"check_runtime_ms", &Timings::checkRuntimeMs},
    {"server_xml_retry_pause_ms", &Timings::serverXmlRetryPauseMs},
    {"landing_page_pause_ms", &Timings::landingPagePauseMs},
    {"install_retries", &Timings::installRetries},
    {"installer_poll_ms", &Timings::installerPollMs},
    {"window_message_ms", &Timings::windowMessageMs},
    {"window_peer_ms", &Timings::windowPeerMs},
    {"program_busy_ms", &Timings::programBusyMs},
    {"analytics_attempt_ms", &Timings::analyticsAttemptMs},
    {"analytics_close_ms", &Timings::analyticsCloseMs},
    {"storage_connect_ms", &Timings::storageConnectMs},
    {"storage_request_ms", &Timings::storageRequestMs},
    {"report_tip_seconds", &Timings::reportTipSeconds},
    {"window_config_wait_ms", &Timings::windowConfigWaitMs},
    {"window_install_wait_ms", &Timings::windowInstallWaitMs},
    {"license_timer_ms", &Timings::licenseTimerMs},
    {"window_thread_check_ms", &Timings::windowThreadCheckMs},
    {"progress_timer_ms", &Timings::progressTimerMs},
    {"install_loop_ms", &Timings::installLoopMs},
    {"banner_check_ms", &Timings::bannerCheckMs},
    {"tls_setting_wait_ms", &Timings::tlsSettingWaitMs},
    {"window_retries", &Timings::windowRetries},
    {"staging_lock_ms", &Timings::stagingLockMs},
    {"crash_alarm_ms", &Timings::crashAlarmMs},
    {"crash_thread_stop_ms", &Timings::crashThreadStopMs},
    {"crash_lock_try_ms", &Timings::crashLockTryMs},
    {"registry_busy_ms", &Timings::registryBusyMs},
};

// Every field of Timings is an int with exactly one row above: a field
// without a row could not be changed by a settings file, so a test could not
// shrink its wait.
constexpr bool EachFieldOnce() {
  // Compares each pair of rows once, at compile time.
  for (size_t i = 0; i < std::size(kTimingFields); ++i) {
    for (size_t j = i + 1; j < std::size(kTimingFields); ++j) {
      if (kTimingFields[i].member == kTimingFields[j].member) return false;
    }
  }
  return true;
}
static_assert(EachFieldOnce(), "a Timings field has two rows in kTimingFields");
// With no field listed twice, equal totals mean that none is left out. A new int field makes
// Timings larger by sizeof(int) and stops the build until its row is added.
static_assert(std::size(kTimingFields) * sizeof(int) == sizeof(Timings),
              "every Timings field (all of them int) needs its row in kTimingFields");

// The row of one text setting; secret makes Describe mask the value.
struct TextField {
  const char* name;
  std::string Deployment::*member;
  bool secret;
};

// No assertion guards this table: a new string in Deployment needs its row here by hand, or
// ApplyJson and Describe will pass over it. The analytics URLs are a list and are handled
// separately in both.
constexpr TextField kDeploymentFields[] = {
    {"platform_host", &Deployment::platformHost, false},
    {"download_host", &Deployment::downloadHost, false},
    {"support_host", &Deployment::supportHost, false},
    {"support_fallback_host", &Deployment::supportFallbackHost, false},
    {"product_web_host", &Deployment::productWebHost, false},
    {"license_url", &Deployment::licenseUrl, false},
    {"support_app_key", &Deployment::supportAppKey, true},
    {"support_app_secret", &Deployment::supportAppSecret, true},
    {"storage_domain", &Deployment::storageDomain, false},
    {"ca_bundle", &Deployment::caBundle, false},
    {"elevation_program", &Deployment::elevationProgram, false},
};

// A function-local static is built on first use, so the settings can be read even while other
// files' globals are being initialised.
qel::Mutex& LoadMutex() {
  static qel::Mutex mu;
  return mu;
}

Settings& Instance() {
  static Settings* s = new Settings();  // never destroyed: read by threads until exit
  return *s;
}

// Read and written only with LoadMutex held.
bool& Loaded() {
  static bool loaded = false;
  return loaded;
}

void LoadInto(Settings& s) {
  // Starts from the defaults, so a Reload also drops members that an earlier file or a test had
  // set and the present sources do not name.
  s = Settings();
  std::string embedded;
  // A missing embedded resource passes silently and the defaults stay; only one that is present
  // but unusable is logged.
  if (FindResource("SETTINGS", kResSettings, &embedded) && !s.ApplyJson(embedded)) {
    QLOG_ERROR("settings: the embedded settings are not a JSON object.");
  }
  const char* file = std::getenv("QEL_SETTINGS");
  if (file && *file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    // A file that could not be opened leaves the stream failed and is logged like bad JSON. In
    // both cases the values loaded so far remain in force.
    if (!in || !s.ApplyJson(buf.str())) {
      QLOG_ERROR("settings: cannot use QEL_SETTINGS file=[%s].", file);
    }
  }
}

}  // namespace

const Settings& Settings::Get() { return Mutable(); }

// Later calls return the same object, so references obtained earlier stay valid, also across
// Reload, which assigns to it in place.
Settings& Settings::Mutable() {
  qel::MutexLock lock(LoadMutex());
  if (!Loaded()) {
    Loaded() = true;
    LoadInto(Instance());
  }
  return Instance();
}

void Settings::Reload() {
  qel::MutexLock lock(LoadMutex());
  Loaded() = true;
  LoadInto(Instance());
}

// Members are applied one by one, and one of the wrong type is skipped without failing the rest: a
// "timings" that is not an object leaves the timings alone while the hosts are still read.
bool Settings::ApplyJson(const std::string& json) {
  cJSON* root = cJSON_ParseWithLength(json.data(), json.size());
  if (!root || !cJSON_IsObject(root)) {
    // Also reached with a null root, which cJSON_Delete accepts; a valid text such as "[1]" does
    // have a tree to free.
    cJSON_Delete(root);
    return false;
  }
  if (const cJSON* t = cJSON_GetObjectItemCaseSensitive(root, "timings"); cJSON_IsObject(t)) {
    for (const IntField& f : kTimingFields) {
      const cJSON* v = cJSON_GetObjectItemCaseSensitive(t, f.name);
      // The range is checked on the double because converting one that does not fit an int is
      // undefined. Fractions are cut off, so 2.9 becomes 2, and a value out of range keeps the
      // earlier setting.
      if (cJSON_IsNumber(v) && v->valuedouble >= 0 && v->valuedouble <= 86400000.0) {
        timings.*f.member = static_cast<int>(v->valuedouble);
      }
    }
  }
  for (const TextField& f : kDeploymentFields) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(root, f.name);
    // The text is copied into the record, so it outlives the JSON tree freed below. An empty
    // string counts as a value and clears the setting.
    if (cJSON_IsString(v)) deployment.*f.member = v->valuestring;
  }
  if (const cJSON* a = cJSON_GetObjectItemCaseSensitive(root, "analytics_urls"); cJSON_IsArray(a)) {
    // The list is replaced as a whole, not merged: an empty array removes the URLs of an earlier
    // layer. Items that are not strings are left out.
    deployment.analyticsUrls.clear();
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, a) {
      if (cJSON_IsString(item)) deployment.analyticsUrls.emplace_back(item->valuestring);
    }
  }
  cJSON_Delete(root);
  return true;
}

// One "name=value" line per setting, with one "analytics_url" line per endpoint in list order.
std::string Settings::Describe() const {
  std::ostringstream out;
  for (const TextField& f : kDeploymentFields) {
    const std::string& v = deployment.*f.member;
    // An empty secret prints as empty, not as "***", so the output shows whether one is set
    // without giving its text or length.
    out << f.name << "=" << (f.secret ? (v.empty() ? "" : "***") : v) << "\n";
  }
  for (const std::string& u : deployment.analyticsUrls) out << "analytics_url=" << u << "\n";
  for (const IntField& f : kTimingFields) out << f.name << "=" << timings.*f.member << "\n";
  return out.str();
}

}  // namespace qel
