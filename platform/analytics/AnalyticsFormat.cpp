/*
 * Turns events into the texts the client queues, stages and posts. BuildAnalyticsRecord makes one
 * event into a compact JSON text, and from then on that text is handled as an opaque string. For
 * sending, AnalyticsPostBody pastes records into an array and runs it through gzip, Base64 and
 * percent-encoding, in that order. For staging, StagingText and ParseStagingText are a pair that
 * relies on a record never holding a raw line break. Text values are checked when set, names only
 * when the record is built.
 */
#include "platform/analytics/AnalyticsFormat.h"

#include <cjson/cJSON.h>
#include <zlib.h>

#include <cstdio>
#include <memory>

#include "platform/base/Utf8.h"

namespace qel {
namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Integers go out as their exact decimal text (a cJSON number is a double).
cJSON* IntItem(int64_t value) { return cJSON_CreateRaw(std::to_string(value).c_str()); }

// The last return takes whatever is neither text nor integer for a bool, so a new alternative in
// AnalyticsValue needs its own branch here, or std::get throws.
cJSON* ValueItem(const AnalyticsValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return cJSON_CreateString(text->c_str());
  if (const auto* number = std::get_if<int64_t>(&value)) return IntItem(*number);
  return cJSON_CreateBool(std::get<bool>(value));
}

}  // namespace

// A refused value changes nothing: an earlier value under the same name stays in the set.
bool AnalyticsProperties::SetText(const std::string& name, const std::string& value) {
  if (!IsValidAnalyticsText(value)) {
    std::fprintf(stderr, "The property value of [%s] is not valid UTF-8 text of at most %zu bytes; left out.\n",
                 name.c_str(), kAnalyticsMaxTextBytes);
    return false;
  }
  items_[name] = value;
  return true;
}

void AnalyticsProperties::SetInt(const std::string& name, int64_t value) { items_[name] = value; }
void AnalyticsProperties::SetBool(const std::string& name, bool value) { items_[name] = value; }

void AnalyticsProperties::Merge(const AnalyticsProperties& other) {
  for (const auto& [name, value] : other.items_) items_[name] = value;
}

// The pointer leads into the map itself, so it lasts only as long as this set and shows a later
// Set of the same name.
const AnalyticsValue* AnalyticsProperties::Find(const std::string& name) const {
  auto it = items_.find(name);
  return it == items_.end() ? nullptr : &it->second;
}

bool IsValidAnalyticsName(std::string_view name) {
  if (name.empty() || name.size() > kAnalyticsMaxNameChars) return false;  // ASCII only: bytes are characters
  if (!IsAsciiLetter(name[0]) && name[0] != '$' && name[0] != '_') return false;
  for (char c : name.substr(1)) {
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '$' && c != '_') return false;
  }
  return true;
}

// A NUL is valid UTF-8 but is refused, because the value reaches cJSON as a C string and would be
// cut there.
bool IsValidAnalyticsText(std::string_view text) {
  return text.size() <= kAnalyticsMaxTextBytes && IsValidUtf8(text) && text.find('\0') == std::string_view::npos;
}

bool IsValidDistinctId(std::string_view id) {
  const size_t n = Utf8Length(id);
  return n >= 1 && n <= kAnalyticsMaxDistinctIdChars && IsValidUtf8(id) && id.find('\0') == std::string_view::npos;
}

// distinctId is not checked here; AnalyticsClient::Init has done that. All names are checked
// before any JSON is built, and *error is written only on failure.
std::optional<std::string> BuildAnalyticsRecord(const std::string& event, const std::string& distinctId,
                                                const AnalyticsProperties& properties, int64_t timeMs,
                                                std::string* error) {
  if (!IsValidAnalyticsName(event)) {
    *error = "the event name [" + event + "] is not valid";
    return std::nullopt;
  }
  for (const auto& [name, value] : properties.Items()) {
    if (!IsValidAnalyticsName(name)) {
      *error = "the property name [" + name + "] of event [" + event + "] is not valid";
      return std::nullopt;
    }
  }
  // cJSON keeps insertion order: every object is filled in ascending order.
  JsonPtr record(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddStringToObject(record.get(), "distinct_id", distinctId.c_str());
  cJSON_AddStringToObject(record.get(), "event", event.c_str());
  cJSON* lib = cJSON_AddObjectToObject(record.get(), "lib");
  cJSON_AddStringToObject(lib, "$lib", "cpp");
  cJSON_AddStringToObject(lib, "$lib_method", "code");
  cJSON_AddStringToObject(lib, "$lib_version", "0.8");
  cJSON* props = cJSON_AddObjectToObject(record.get(), "properties");
  // The map iterates in ascending name order, which gives the order needed here. Each new item
  // passes to props, and so is freed with record.
  for (const auto& [name, value] : properties.Items()) cJSON_AddItemToObject(props, name.c_str(), ValueItem(value));
  cJSON_AddItemToObject(record.get(), "time", IntItem(timeMs));
  cJSON_AddStringToObject(record.get(), "type", "track");
  // Unformatted output has no line breaks, and cJSON escapes those inside strings, so a record
  // fits on one staging line.
  char* text = cJSON_PrintUnformatted(record.get());
  if (!text) {
    *error = "out of memory";
    return std::nullopt;
  }
  std::string out(text);
  cJSON_free(text);
  return out;
}

std::string AnalyticsBatchText(const std::vector<std::string>& records) {
  std::string text = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) text.push_back(',');
    text.append(records[i]);
  }
  text.push_back(']');
  return text;
}

std::string GzipCompress(std::string_view data) {
  z_stream z{};
  // 31 is 15 + 16: the largest window (32 KB), with 16 added to ask zlib for a gzip wrapper
  // instead of its own.
  if (deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::string();
  // Room for the worst case lets the single deflate call below finish the stream; there is no loop
  // to supply more output.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Empty can stand for failure because even empty input gives a gzip header and trailer.
  return rc == Z_STREAM_END ? out : std::string();
}

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46, hence "TWFu". The uint8_t casts keep bytes from 0x80 up from being sign-extended over
    // their neighbours.
    const uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                       static_cast<uint8_t>(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes are left, and the missing low bits count as zero: "M" gives "TQ==", "Ma"
    // gives "TWE=".
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(data[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string UrlEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(data.size() * 3 / 2);
  for (char ch : data) {
    // Unsigned, so that c >> 4 stays within 0 to 15; a negative char would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (IsAsciiLetter(ch) || IsAsciiDigit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Percent-encoding matters because Base64 can hold "+", "/" and "=", and form decoding reads a
// bare "+" as a space; it goes out as "%2B". Flush takes an empty body as a failed send and
// requeues the batch.
std::string AnalyticsPostBody(const std::vector<std::string>& records) {
  const std::string packed = GzipCompress(AnalyticsBatchText(records));
  if (packed.empty()) return std::string();
  return "data_list=" + UrlEncode(Base64Encode(packed)) + "&gzip=1";
}

std::vector<std::string> ParseStagingText(std::string_view text, bool skippedHead, size_t keep) {
  std::vector<std::string> records;
  size_t start = 0;
  if (skippedHead) {
    const size_t nl = text.find('\n');
    // Without any newline the whole text is a piece of one line, so nothing is returned.
    start = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line.front() != '{' || line.back() != '}') continue;
    // A record that is not a JSON object would make the service refuse
    // every batch it is part of.
    JsonPtr doc(cJSON_ParseWithLength(line.data(), line.size()), cJSON_Delete);
    // A failed parse leaves doc null, which cJSON_IsObject answers with false. UTF-8 is checked
    // separately because cJSON does not validate the raw bytes of strings.
    if (!cJSON_IsObject(doc.get()) || !IsValidUtf8(line)) continue;
    records.emplace_back(line);
  }
  // With 5 records and keep 3, the first 2 go.
  if (records.size() > keep) records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(keep));
  return records;
}

// No records give an empty text, which is how LoadStaged empties the file once it has taken
// everything.
std::string StagingText(const std::vector<std::string>& records) {
  std::string text;
  for (const std::string& r : records) {
    text.append(r);
    text.push_back('\n');
  }
  return text;
}

}  // namespace qel
