/*
 * Turns finished requests into numbered records and hands them out as JSON text. Connection
 * threads push records through Add(), while Json() may sleep on the condition variable until
 * enough of them have come in. The mutex guards the list, the seq counter and the shutdown flag;
 * arrival numbers come from a separate atomic, so a thread can take one without the lock.
 */
#include "tools/vendor-sim/RequestLog.h"

#include "tools/vendor-sim/Http.h"

#include <openssl/evp.h>

#include <chrono>
#include <memory>

namespace vsim {
namespace {

cJSON* ToJson(const RequestRecord& r) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "seq", static_cast<double>(r.seq));
  cJSON_AddNumberToObject(o, "arrival", static_cast<double>(r.arrival));
  cJSON_AddNumberToObject(o, "time", r.time);
  cJSON_AddStringToObject(o, "service", r.service.c_str());
  cJSON_AddStringToObject(o, "address", r.address.c_str());
  cJSON_AddNumberToObject(o, "port", r.port);
  cJSON_AddBoolToObject(o, "tls", r.tls);
  cJSON_AddStringToObject(o, "peer", r.peer.c_str());
  AddTextOrBase64(o, "method", r.method);
  AddTextOrBase64(o, "target", r.target);
  AddTextOrBase64(o, "path", r.path);
  cJSON_AddStringToObject(o, "version", r.version.c_str());
  cJSON* headers = cJSON_AddArrayToObject(o, "headers");
  for (const auto& [name, value] : r.headers) {
    cJSON* pair = cJSON_CreateArray();
    cJSON_AddItemToArray(pair, cJSON_CreateString(name.c_str()));
    // A value that is not UTF-8 becomes "" here so that the pair keeps its place in the list.
    cJSON_AddItemToArray(pair, cJSON_CreateString(IsUtf8(value) ? value.c_str() : ""));
    cJSON_AddItemToArray(headers, pair);
  }
  AddTextOrBase64(o, "head", r.head);
  AddTextOrBase64(o, "body", r.body);
  cJSON_AddNumberToObject(o, "body_size", static_cast<double>(r.body_size));
  cJSON_AddNumberToObject(o, "status", r.status);
  cJSON_AddNumberToObject(o, "bytes_sent", static_cast<double>(r.bytes_sent));
  cJSON_AddBoolToObject(o, "cut", r.cut);
  cJSON_AddBoolToObject(o, "complete", r.complete);
  return o;
}

}  // namespace

void AddTextOrBase64(cJSON* object, const char* key, const std::string& text) {
  // cJSON strings end at the first NUL; such text goes out as base64 too.
  if (IsUtf8(text) && text.find('\0') == std::string::npos) {
    cJSON_AddStringToObject(object, key, text.c_str());
    return;
  }
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a NUL. For 5 bytes that is 4 * ((5 + 2) / 3) + 1 = 9: 8 characters and the NUL, which the
  // resize below drops.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  cJSON_AddStringToObject(object, (std::string(key) + "_base64").c_str(), out.c_str());
}

void RequestLog::Add(RequestRecord record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbering and appending under one lock keeps the list sorted by seq. Clear() does not reset
    // the counter, so later records go on from the old numbers.
    record.seq = next_seq_++;
    // Arrival numbers start at 1, so 0 means the caller took none.
    if (record.arrival == 0) record.arrival = NextArrival();
    records_.push_back(std::move(record));
  }
  changed_.notify_all();
}

void RequestLog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

void RequestLog::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
  }
  changed_.notify_all();
}

size_t RequestLog::CountLocked(const std::string& service) const {
  if (service.empty()) return records_.size();
  size_t n = 0;
  for (const auto& r : records_) n += r.service == service;
  return n;
}

std::string RequestLog::Json(size_t wait_for, int timeout_ms, const std::string& service) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> array(cJSON_CreateArray(), cJSON_Delete);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait gives up the mutex, so Add() can go on meanwhile. With wait_for 0 the condition
    // holds at once; after a timeout or shutdown the list goes out with whatever it has.
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
                      [&] { return shutdown_ || CountLocked(service) >= wait_for; });
    for (const auto& r : records_) {
      if (service.empty() || r.service == service) cJSON_AddItemToArray(array.get(), ToJson(r));
    }
  }
  char* text = cJSON_PrintUnformatted(array.get());
  std::string out = text ? text : "[]";
  cJSON_free(text);
  return out;
}

}  // namespace vsim
