// The analytics client's formats as pure functions: property sets, the
// validation rules, one record as JSON, the encoded post body of a batch and
// the staging file's lines. No state; safe on any thread.
//
// Record (members in ascending name order, compact):
//   {"distinct_id":"...","event":"...","lib":{"$lib":"cpp","$lib_method":"code",
//    "$lib_version":"0.8"},"properties":{...},"time":<ms since 1970>,"type":"track"}
// Post body: "data_list=" + UrlEncode(Base64(Gzip("[" + records joined with
// "," + "]"))) + "&gzip=1"; gzip at level 9, 31 window bits, memory level 8.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel {

inline constexpr size_t kAnalyticsMaxNameChars = 100;
inline constexpr size_t kAnalyticsMaxTextBytes = 8192;
inline constexpr size_t kAnalyticsMaxDistinctIdChars = 255;

// A property value: text, 64-bit integer or boolean.
using AnalyticsValue = std::variant<std::string, int64_t, bool>;

// Property names mapped to typed values, kept in ascending (byte-wise) name
// order. A text value that is not UTF-8 or longer than 8,192 bytes is left
// out when it is set (a message goes to the standard error stream). Names
// are checked when the set is tracked.
class AnalyticsProperties {
 public:
  // False when the value was left out.
  bool SetText(const std::string& name, const std::string& value);
  void SetInt(const std::string& name, int64_t value);
  void SetBool(const std::string& name, bool value);
  // Every item of `other` replaces or joins this set's.
  void Merge(const AnalyticsProperties& other);

  const std::map<std::string, AnalyticsValue>& Items() const { return items_; }
  const AnalyticsValue* Find(const std::string& name) const;
  bool Empty() const { return items_.empty(); }

 private:
  std::map<std::string, AnalyticsValue> items_;
};

// 1 to 100 characters; the first a letter, "$" or "_", the others letters,
// digits, "$" or "_".
bool IsValidAnalyticsName(std::string_view name);
// Valid UTF-8 of at most 8,192 bytes.
bool IsValidAnalyticsText(std::string_view text);
// 1 to 255 characters.
bool IsValidDistinctId(std::string_view id);

// One record, compact JSON; nullopt (and *error) when the event name or a
// property name is not valid.
std::optional<std::string> BuildAnalyticsRecord(const std::string& event, const std::string& distinctId,
                                                const AnalyticsProperties& properties, int64_t timeMs,
                                                std::string* error);

// "[" + records joined with "," + "]".
std::string AnalyticsBatchText(const std::vector<std::string>& records);
// gzip stream of the data (zlib: level 9, 31 window bits, memory level 8,
// default strategy); empty on failure.
std::string GzipCompress(std::string_view data);
// Standard Base64 with padding.
std::string Base64Encode(std::string_view data);
// Letters, digits and "-", ".", "_", "~" kept; every other byte "%XY" with
// upper-case hexadecimal digits.
std::string UrlEncode(std::string_view data);
// The whole request body of one batch; empty when compression failed.
std::string AnalyticsPostBody(const std::vector<std::string>& records);

// The records a staging text holds: lines that begin with "{", end with "}"
// and parse as a JSON object, in file order. When `skippedHead` the text
// starts inside a line (it is the tail of a larger file) and its first line
// is dropped. At most `keep` are returned, the last ones (newest).
std::vector<std::string> ParseStagingText(std::string_view text, bool skippedHead, size_t keep);
// One record per line, each line ended by "\n".
std::string StagingText(const std::vector<std::string>& records);

}  // namespace qel
