// The vendor's analytics endpoint, on two hosts.
//
// Scenario section "analytics" (the keys of SiteService.h; defaults: hosts
// "sa.qel.test" on 127.0.0.11 and "sa2.qel.test" on 127.0.0.12, HTTPS only
// on a free port; a rule with "address" gives one host its own behaviour,
// "refuse" takes one down).
//
// Routes:
//   POST /sa?project=P
//        body "data_list=" + D + "&gzip=1": D is URL-encoded (only letters,
//        digits, "-", ".", "_", "~" and "%XY" with upper-case hexadecimal
//        digits), then standard Base64 with padding, then one gzip stream
//        made at the highest compression level; inside, a JSON array of
//        records. Every record must be
//          {"distinct_id":"<1-255 characters>","event":"<name>",
//           "lib":{"$lib":"cpp","$lib_method":"code","$lib_version":"0.8"},
//           "properties":{<names ascending: text (UTF-8, at most 8,192
//                          bytes), integer or boolean>},
//           "time":<integer milliseconds since 1970>,"type":"track"}
//        with exactly these members in this order; names are 1-100 of
//        letters, digits, "$", "_", not starting with a digit. The
//        User-Agent must be "SensorsAnalytics CPP SDK 0.8" and P not empty.
//        200 (empty body) when everything holds, 400 with the reason
//        otherwise.
// Anything else: 404.
//
// Every decoded batch is also put into the request log as a record of the
// service "analytics.batch": its body is the decompressed batch text, its
// status the status answered, its headers "project", "records" (the count)
// and, for a refused batch, "error". It is logged before the answer goes
// out, so it precedes the request's own record.
#include <zlib.h>

#include <chrono>
#include <memory>

#include "tools/vendor-sim/RequestLog.h"
#include "tools/vendor-sim/SiteService.h"

namespace vsim {
namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

constexpr size_t kMaxBatchBytes = 64u << 20;
constexpr size_t kMaxTextBytes = 8192;
constexpr const char* kUserAgent = "SensorsAnalytics CPP SDK 0.8";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are not what the client sends
}

bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool StrictUrlDecode(std::string_view in, std::string* out, std::string* error) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (IsUnreserved(in[i])) {
      out->push_back(in[i]);
      continue;
    }
    if (in[i] != '%' || i + 2 >= in.size() || HexValue(in[i + 1]) < 0 || HexValue(in[i + 2]) < 0) {
      *error = "data_list is not URL-encoded as expected at offset " + std::to_string(i);
      return false;
    }
    const char decoded = static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
    if (IsUnreserved(decoded)) {
      *error = "data_list encodes an unreserved character at offset " + std::to_string(i);
      return false;
    }
    out->push_back(decoded);
    i += 2;
  }
  return true;
}

bool StrictBase64Decode(std::string_view in, std::string* out, std::string* error) {
  out->clear();
  if (in.empty() || in.size() % 4 != 0) {
    *error = "the Base64 text has a length that is not a multiple of 4";
    return false;
  }
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + static_cast<size_t>(k)];
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      v[k] = value(c);
      if (v[k] < 0 || pad > 0) {
        *error = "the Base64 text holds a character outside the standard alphabet";
        return false;
      }
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out->push_back(static_cast<char>(n >> 16));
    if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

bool Gunzip(const std::string& in, std::string* out, std::string* error) {
  // Header: magic, deflate, and XFL 2 ("maximum compression") from level 9.
  if (in.size() < 18 || static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b ||
      in[2] != 8) {
    *error = "the data is not a gzip stream";
    return false;
  }
  if (in[8] != 2) {
    *error = "the gzip stream was not made at the highest compression level";
    return false;
  }
  z_stream z{};
  if (inflateInit2(&z, 16 + 15) != Z_OK) {
    *error = "inflateInit2 failed";
    return false;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  out->clear();
  int rc = Z_OK;
  char buf[65536];
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out->append(buf, sizeof buf - z.avail_out);
    if (out->size() > kMaxBatchBytes) {
      rc = Z_MEM_ERROR;
      break;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) *error = "the gzip stream is damaged, truncated or followed by other bytes";
  return whole;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool IsName(const std::string& name) {
  if (name.empty() || name.size() > 100) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool IsIntegerNumber(const cJSON* item) {
  return cJSON_IsNumber(item) && item->valuedouble == static_cast<double>(static_cast<int64_t>(item->valuedouble));
}

bool CheckMembers(const cJSON* object, std::initializer_list<const char*> names, const std::string& what,
                  std::string* error) {
  const cJSON* m = object->child;
  for (const char* name : names) {
    if (!m || std::string(m->string) != name) {
      *error = what + ": expected member \"" + name + "\" " + (m ? std::string("before \"") + m->string + "\"" : "");
      return false;
    }
    m = m->next;
  }
  if (m) {
    *error = what + ": unexpected member \"" + m->string + "\"";
    return false;
  }
  return true;
}

bool CheckRecord(const cJSON* r, const std::string& what, std::string* error) {
  if (!cJSON_IsObject(r)) {
    *error = what + " is not an object";
    return false;
  }
  if (!CheckMembers(r, {"distinct_id", "event", "lib", "properties", "time", "type"}, what, error)) return false;
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(r, "distinct_id");
  const cJSON* event = cJSON_GetObjectItemCaseSensitive(r, "event");
  const cJSON* lib = cJSON_GetObjectItemCaseSensitive(r, "lib");
  const cJSON* props = cJSON_GetObjectItemCaseSensitive(r, "properties");
  const cJSON* time = cJSON_GetObjectItemCaseSensitive(r, "time");
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(r, "type");
  if (!cJSON_IsString(id) || CodePoints(id->valuestring) < 1 || CodePoints(id->valuestring) > 255) {
    *error = what + ": distinct_id must be a text of 1 to 255 characters";
    return false;
  }
  if (!cJSON_IsString(event) || !IsName(event->valuestring)) {
    *error = what + ": event is not a valid name";
    return false;
  }
  if (!cJSON_IsObject(lib) || !CheckMembers(lib, {"$lib", "$lib_method", "$lib_version"}, what + ".lib", error)) {
    if (error->empty()) *error = what + ": lib is not an object";
    return false;
  }
  const char* expected[][2] = {{"$lib", "cpp"}, {"$lib_method", "code"}, {"$lib_version", "0.8"}};
  for (const auto& [name, value] : expected) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(lib, name);
    if (!cJSON_IsString(v) || std::string(v->valuestring) != value) {
      *error = what + ".lib: \"" + name + "\" must be \"" + value + "\"";
      return false;
    }
  }
  // Milliseconds: after 2001-09-09 and before the year 5138.
  if (!IsIntegerNumber(time) || time->valuedouble < 1e12 || time->valuedouble >= 1e14) {
    *error = what + ": time must be whole milliseconds since 1970";
    return false;
  }
  if (!cJSON_IsString(type) || std::string(type->valuestring) != "track") {
    *error = what + ": type must be \"track\"";
    return false;
  }
  if (!cJSON_IsObject(props)) {
    *error = what + ": properties is not an object";
    return false;
  }
  std::string previous;
  for (const cJSON* p = props->child; p; p = p->next) {
    const std::string name = p->string;
    if (!IsName(name)) {
      *error = what + ": property name \"" + name + "\" is not valid";
      return false;
    }
    if (p != props->child && !(previous < name)) {
      *error = what + ": property \"" + name + "\" is out of ascending order";
      return false;
    }
    previous = name;
    if (cJSON_IsString(p)) {
      const std::string_view text = p->valuestring;
      if (text.size() > kMaxTextBytes || !IsUtf8(text)) {
        *error = what + ": property \"" + name + "\" is not UTF-8 text of at most 8192 bytes";
        return false;
      }
    } else if (!cJSON_IsBool(p) && !IsIntegerNumber(p)) {
      *error = what + ": property \"" + name + "\" is neither a text, an integer nor a boolean";
      return false;
    }
  }
  return true;
}

// Decodes and checks one post; *batch receives the decompressed text when
// decoding got that far, *count the number of records.
bool DecodeBatch(const HttpRequest& req, std::string* batch, int* count, std::string* error) {
  static const std::string kHead = "data_list=", kTail = "&gzip=1";
  const std::string* agent = req.Header("User-Agent");
  if (!agent || *agent != kUserAgent) {
    *error = "the User-Agent is not \"" + std::string(kUserAgent) + "\"";
    return false;
  }
  const std::string& body = req.body;
  if (body.size() < kHead.size() + kTail.size() || body.compare(0, kHead.size(), kHead) != 0 ||
      body.compare(body.size() - kTail.size(), kTail.size(), kTail) != 0) {
    *error = "the body is not \"data_list=...&gzip=1\"";
    return false;
  }
  std::string base64, packed;
  const std::string_view encoded(body.data() + kHead.size(), body.size() - kHead.size() - kTail.size());
  if (!StrictUrlDecode(encoded, &base64, error) || !StrictBase64Decode(base64, &packed, error) ||
      !Gunzip(packed, batch, error)) {
    return false;
  }
  JsonPtr doc(cJSON_ParseWithLength(batch->data(), batch->size()), cJSON_Delete);
  if (!cJSON_IsArray(doc.get()) || cJSON_GetArraySize(doc.get()) == 0) {
    *error = "the batch is not a non-empty JSON array";
    return false;
  }
  *count = cJSON_GetArraySize(doc.get());
  int i = 0;
  for (const cJSON* r = doc->child; r; r = r->next, ++i) {
    if (!CheckRecord(r, "record " + std::to_string(i), error)) return false;
  }
  return true;
}

class AnalyticsService : public SiteService {
 public:
  AnalyticsService()
      : SiteService("analytics", {{"sa.qel.test", "127.0.0.11"}, {"sa2.qel.test", "127.0.0.12"}}, -1, 0) {}

 protected:
  void Answer(Exchange& ex, const Behaviour& b) override {
    const HttpRequest& req = ex.request;
    if (req.path != "/sa") {
      ex.Respond(404, "text/plain", "no such endpoint\n");
      return;
    }
    if (req.method != "POST") {
      ex.Respond(405, "text/plain", "method not allowed\n", {{"Allow", "POST"}});
      return;
    }
    const std::string project = QueryParam(req.query, "project");
    std::string batch, error;
    int count = 0;
    bool ok = !project.empty();
    if (!ok) {
      error = "the project is missing";
    } else {
      ok = DecodeBatch(req, &batch, &count, &error);
    }
    const int status = ok ? StatusFor(b, 200) : 400;

    RequestRecord r;
    r.time = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    r.service = "analytics.batch";
    r.address = ex.endpoint.address;
    r.port = ex.endpoint.port;
    r.tls = ex.endpoint.tls;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    r.version = req.version;
    r.headers = {{"project", project}, {"records", std::to_string(count)}};
    if (!ok) r.headers.emplace_back("error", error);
    r.body_size = batch.size();
    r.body = batch.substr(0, kMaxRecordedBody);
    r.status = status;
    r.complete = true;
    context().log->Add(std::move(r));

    if (ok) {
      ex.Respond(status, "text/plain", "");
    } else {
      ex.Respond(400, "text/plain", error + "\n");
    }
  }
};

}  // namespace

std::unique_ptr<Service> MakeAnalyticsService() { return std::make_unique<AnalyticsService>(); }

}  // namespace vsim
