/*
 * Ties the parts together: reads the scenario, configures the services it names, binds their
 * listeners and runs the server until Stop(). Load() has to succeed before Start(), which works on
 * the service list that Load() fills. Once running, the simulator is steered by requests to the
 * control service, whose handler calls back into the log, the file store and ApplyScenario() from
 * connection threads. Those threads read the service list without a lock, which works because
 * nothing is added to it after Load().
 */
#include "tools/vendor-sim/Simulator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vsim {
namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

std::string PrintJson(const cJSON* doc) {
  char* text = cJSON_PrintUnformatted(doc);
  std::string out = text ? text : "null";
  cJSON_free(text);
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Translates HTTP requests under /_sim/ into calls on the simulator. It needs no scenario section,
// and its own requests stay out of the log, so reading the log does not add to it.
class ControlService : public Service {
 public:
  ControlService(Simulator& sim, int port) : sim_(sim), port_(port) {}

  std::string Name() const override { return "control"; }
  bool Configure(const cJSON*, const SimContext&, std::string*) override { return true; }
  bool Reconfigure(const cJSON*, std::string* error) override {
    *error = "the control channel has no behaviour";
    return false;
  }
  std::vector<ListenSpec> Listeners() const override { return {{"http", {"127.0.0.1"}, port_, false}}; }
  bool Recorded() const override { return false; }

  void Handle(Exchange& ex) override {
    const HttpRequest& req = ex.request;
    if (req.path == "/_sim/requests" && req.method == "GET") {
      // Text that is not a number comes out of strtol as 0, which here means not waiting for any
      // records.
      long wait = std::strtol(QueryParam(req.query, "wait", "0").c_str(), nullptr, 10);
      long timeout = std::strtol(QueryParam(req.query, "timeout_ms", "10000").c_str(), nullptr, 10);
      // Limits the wait to 0 to 120000 ms, so 500000 becomes 120000 and -5 becomes 0. The wait
      // blocks this connection's thread, not the other connections.
      timeout = std::max(0L, std::min(timeout, 120000L));
      std::string json = sim_.log().Json(static_cast<size_t>(std::max(0L, wait)), static_cast<int>(timeout),
                                         QueryParam(req.query, "service"));
      ex.Respond(200, "application/json", json);
    } else if (req.path == "/_sim/reset" && req.method == "POST") {
      sim_.log().Clear();
      ex.Respond(200, "application/json", "{\"ok\":true}");
    } else if (req.path == "/_sim/scenario" && req.method == "POST") {
      std::string error;
      if (sim_.ApplyScenario(req.body, &error)) {
        ex.Respond(200, "application/json", "{\"ok\":true}");
      } else {
        JsonPtr doc(cJSON_CreateObject(), cJSON_Delete);
        cJSON_AddStringToObject(doc.get(), "error", error.c_str());
        ex.RespondJson(400, doc.get());
      }
    } else if (req.path == "/_sim/files" && req.method == "GET") {
      JsonPtr doc(sim_.files().Describe(true), cJSON_Delete);
      ex.RespondJson(200, doc.get());
    } else if (req.path == "/_sim/info" && req.method == "GET") {
      ex.Respond(200, "application/json", sim_.InfoJson());
    } else {
      ex.Respond(404, "text/plain", "unknown control request\n");
    }
  }

 private:
  Simulator& sim_;
  int port_;
};

}  // namespace

std::unique_ptr<Service> MakeControlService(Simulator& sim, int port) {
  return std::make_unique<ControlService>(sim, port);
}

Simulator::Simulator(SimOptions options)
    : options_(std::move(options)), files_(std::make_unique<FileStore>(options_.cache_dir)) {}

Simulator::~Simulator() { Stop(); }

bool Simulator::Load(std::string* error) {
  if (!stop_.ok()) {
    *error = std::string("cannot create the stop signal: ") + std::strerror(errno);
    return false;
  }
  std::ifstream in(options_.scenario_file, std::ios::binary);
  if (!in) {
    *error = "cannot read the scenario " + options_.scenario_file;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  JsonPtr doc(cJSON_Parse(text.str().c_str()), cJSON_Delete);
  // Covers failed parsing too: cJSON_Parse then returns null, and cJSON_IsObject is false for
  // null.
  if (!cJSON_IsObject(doc.get())) {
    *error = "the scenario " + options_.scenario_file + " is not a JSON object";
    return false;
  }
  SimContext ctx;
  ctx.files = files_.get();
  ctx.log = &log_;
  ctx.ports = &ports_;
  ctx.stop = &stop_;
  ctx.ca_file = options_.tls_dir + "/ca.pem";
  ctx.hosts_file = options_.hosts_file;

  // Added whatever the scenario says, so a simulator without any service section can still be
  // controlled.
  services_.push_back(MakeControlService(*this, options_.control_port));
  std::vector<std::unique_ptr<Service>> available = MakeServices();
  // Sections are handled in document order, and the first one that fails ends the load.
  for (const cJSON* item = doc->child; item; item = item->next) {
    std::string key = item->string;
    if (key == "files") {
      if (!files_->Load(item, error)) return false;
      continue;
    }
    if (!key.empty() && key.front() == '_') continue;  // a comment
    bool known = false;
    for (auto& s : available) {
      // A configured service is moved out and leaves a null entry behind, hence the check of s. A
      // second section with the same name finds no match and is reported as unknown.
      if (s && s->Name() == key) {
        if (!s->Configure(item, ctx, error)) return false;
        services_.push_back(std::move(s));
        known = true;
        break;
      }
    }
    if (!known) {
      *error = "the scenario has an unknown section \"" + key + "\"";
      return false;
    }
  }
  return true;
}

bool Simulator::Start(std::string* error) {
  server_ = std::make_unique<Server>(stop_, log_, options_.verbose);
  // The certificate files are required only if some listener uses TLS; a plain HTTP scenario
  // starts without them.
  bool need_tls = false;
  for (auto& s : services_) {
    for (const ListenSpec& spec : s->Listeners()) need_tls = need_tls || spec.tls;
  }
  if (need_tls) {
    std::string ca = options_.tls_dir + "/ca.pem";
    if (!FileExists(ca)) {
      *error = "no test CA at " + ca + " (build the testca target, or give --tls-dir)";
      return false;
    }
    // Has to happen before the loop below, as Bind() refuses a TLS listener while no certificate
    // is loaded.
    if (!server_->LoadTls(options_.tls_dir + "/server.pem", options_.tls_dir + "/server.key", error)) return false;
  }
  for (auto& s : services_) {
    for (const ListenSpec& spec : s->Listeners()) {
      int port = 0;
      if (!server_->Bind(s.get(), spec, &port, error)) return false;
      // The table gets the port really bound, which differs from spec.port when that was 0.
      ports_.Set(s->Name() + "." + spec.group, port);
    }
  }
  // Written once all ports are bound and before connections are accepted, so a failure here still
  // ends the start with no thread running.
  if (!WriteHostsFile(error)) return false;
  return server_->Start(error);
}

// The order matters. The stop signal ends the accept loop and the connection waits, but a control
// request inside RequestLog::Json() sleeps on a condition variable and needs Shutdown() to wake
// it; otherwise Join() could hang for up to the 120 seconds allowed there. Join() comes last and
// finds nothing left to join on a second call, such as the one from the destructor.
void Simulator::Stop() {
  if (stop_.ok()) stop_.Raise();
  log_.Shutdown();
  if (server_) server_->Join();
}

bool Simulator::WriteHostsFile(std::string* error) const {
  if (options_.hosts_file.empty()) return true;
  std::string text = "# written by vendor-sim\n";
  for (const auto& s : services_) {
    for (const auto& [address, name] : s->HostEntries()) text += address + " " + name + "\n";
  }
  // The text goes to a temporary file beside the target and is renamed over it, so a reader sees
  // either the old file or the complete new one. The process id keeps two simulators from writing
  // the same temporary file.
  std::string tmp = options_.hosts_file + ".tmp" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close() stands first in the expression so that it runs even after a failed write. Its result
  // counts because some file systems report write errors only then.
  if (fd >= 0) ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), options_.hosts_file.c_str()) != 0) {
    *error = "cannot write the hosts file " + options_.hosts_file + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string Simulator::InfoJson() const {
  JsonPtr doc(cJSON_CreateObject(), cJSON_Delete);
  // Looked up in the port table, since the control port given in the options may be 0.
  cJSON_AddNumberToObject(doc.get(), "control_port", ports_.Get("control.http"));
  cJSON_AddStringToObject(doc.get(), "hosts_file", options_.hosts_file.c_str());
  cJSON_AddStringToObject(doc.get(), "ca", (options_.tls_dir + "/ca.pem").c_str());
  cJSON_AddNumberToObject(doc.get(), "pid", getpid());
  cJSON* services = cJSON_AddObjectToObject(doc.get(), "services");
  for (const auto& s : services_) s->Describe(services);
  cJSON_AddItemToObject(doc.get(), "files", files_->Describe(false));
  return PrintJson(doc.get());
}

bool Simulator::ApplyScenario(const std::string& json, std::string* error) {
  // Control requests run on several threads; the lock keeps the sections of two scenarios from
  // being applied in a mix.
  std::lock_guard<std::mutex> lock(apply_mutex_);
  JsonPtr doc(cJSON_Parse(json.c_str()), cJSON_Delete);
  if (!cJSON_IsObject(doc.get())) {
    *error = "the scenario is not a JSON object";
    return false;
  }
  // Sections take effect one by one. If the third fails, the first two stay applied, and the error
  // text tells the client what stopped the rest.
  for (const cJSON* item = doc->child; item; item = item->next) {
    std::string key = item->string;
    if (key == "files") {
      if (!files_->Load(item, error)) return false;
      continue;
    }
    if (!key.empty() && key.front() == '_') continue;
    Service* target = nullptr;
    for (auto& s : services_) {
      if (s->Name() == key) target = s.get();
    }
    // Only services started by Load() can be changed; a section for another one is an error, as
    // its listeners were not bound.
    if (!target) {
      *error = "no running service \"" + key + "\"";
      return false;
    }
    if (!target->Reconfigure(item, error)) return false;
  }
  return true;
}

}  // namespace vsim
