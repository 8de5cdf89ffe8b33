/*
 * Holds what the services share: the port lookup, the writing of answers and the checked reading
 * of scenario values. The Exchange helpers build on one another, RespondJson() on Respond() and
 * that on SendHead(), and leave the outcome in the exchange's fields, which the server reads after
 * Handle(). The Read helpers treat an absent key as success and leave *out alone, so the caller's
 * preset value acts as the default.
 */
#include "tools/vendor-sim/Service.h"

#include <arpa/inet.h>

#include <cmath>

namespace vsim {

void PortTable::Set(const std::string& key, int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  ports_[key] = port;
}

int PortTable::Get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = ports_.find(key);
  return it == ports_.end() ? 0 : it->second;
}

std::string PortTable::Expand(std::string text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, port] : ports_) {
    std::string token = "{" + key + "}";
    // With "cdn.https" on 8443, "{cdn.https}" becomes "8443". Each replacement takes a pair of
    // braces out and puts digits in, so the search comes to an end. Tokens with an unknown key
    // stay as they are.
    for (size_t pos; (pos = text.find(token)) != std::string::npos;)
      text.replace(pos, token.size(), std::to_string(port));
  }
  return text;
}

bool Exchange::SendHead(int code, const HeaderList& headers, const char* reason) {
  std::string head = "HTTP/1.1 " + std::to_string(code);
  if (!reason) reason = ReasonPhrase(code);
  if (*reason) head += std::string(" ") + reason;
  head += "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  // Set before the write, so the record shows the code even when sending fails.
  status = code;
  return conn.WriteAll(head);
}

bool Exchange::Respond(int code, std::string_view content_type, std::string_view body, const HeaderList& extra) {
  bool keep = request.KeepAlive();
  HeaderList headers;
  if (!content_type.empty()) headers.emplace_back("Content-Type", std::string(content_type));
  // HEAD gets the length of the body it would have had, while bytes_sent stays 0.
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  headers.emplace_back("Connection", keep ? "keep-alive" : "close");
  headers.insert(headers.end(), extra.begin(), extra.end());
  if (!SendHead(code, headers)) return false;
  if (request.method != "HEAD" && !body.empty()) {
    if (!conn.WriteAll(body)) return false;
    bytes_sent = body.size();
  }
  // Reached after all writes succeeded; an earlier return leaves both flags as they were, false in
  // a new exchange.
  complete = true;
  keep_open = keep;
  return true;
}

bool Exchange::RespondJson(int code, const cJSON* doc) {
  char* text = cJSON_PrintUnformatted(doc);
  std::string body = text ? text : "null";
  cJSON_free(text);
  return Respond(code, "application/json", body);
}

bool ReadString(const cJSON* obj, const char* key, std::string* out, std::string* error) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  if (!item) return true;
  if (!cJSON_IsString(item)) {
    *error = std::string("\"") + key + "\" must be a string";
    return false;
  }
  *out = item->valuestring;
  return true;
}

bool ReadInt(const cJSON* obj, const char* key, int64_t min, int64_t max, int64_t* out, std::string* error) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  if (!item) return true;
  // NAN fails both range comparisons, so a value that is not a number takes the same error path as
  // one out of range. 3.5 is refused because its floor is 3.
  double v = cJSON_IsNumber(item) ? item->valuedouble : NAN;
  if (!(v >= static_cast<double>(min) && v <= static_cast<double>(max)) || v != std::floor(v)) {
    *error = std::string("\"") + key + "\" must be a whole number from " + std::to_string(min) + " to " +
             std::to_string(max);
    return false;
  }
  *out = static_cast<int64_t>(v);
  return true;
}

bool ReadBool(const cJSON* obj, const char* key, bool* out, std::string* error) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  if (!item) return true;
  if (!cJSON_IsBool(item)) {
    *error = std::string("\"") + key + "\" must be true or false";
    return false;
  }
  *out = cJSON_IsTrue(item);
  return true;
}

bool ReadStringList(const cJSON* obj, const char* key, std::vector<std::string>* out, std::string* error) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  if (!item) return true;
  // Collected aside, so *out keeps its old content when a later element turns out not to be a
  // string.
  std::vector<std::string> list;
  bool ok = cJSON_IsArray(item);
  for (const cJSON* e = ok ? item->child : nullptr; e; e = e->next) {
    if (!cJSON_IsString(e)) {
      ok = false;
      break;
    }
    list.emplace_back(e->valuestring);
  }
  if (!ok) {
    *error = std::string("\"") + key + "\" must be a list of strings";
    return false;
  }
  *out = std::move(list);
  return true;
}

bool IsLoopbackAddress(const std::string& address) {
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace vsim
