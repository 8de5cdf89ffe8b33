// The cause of a failed attempt, as the engine logged it: its log lines of
// one attempt reduced to those that carry a value (a status, an errno, a
// TLS error, a libcurl code), each explained in words ("response
// code=[404]" gains "HTTP 404 Not Found", "err=[111]" gains "Connection
// refused"). Not thread-safe: the caller serialises.
#pragma once

#include <string>
#include <vector>

namespace qeldl {

class FailureCause {
 public:
  // A log line (level 1 error, 2 warning, 3 information; text without the
  // time stamp, with or without its "[LEVEL] thread - " prefix).
  void Add(int level, const std::string& text);
  // A cause the engine reported otherwise (a callback), as it is.
  void AddReason(const std::string& text);
  // A new attempt starts: what follows is its cause.
  void NewAttempt();
  // The cause of the current (or, when it logged nothing telling, the last
  // telling) attempt; "" when the engine logged no failure at all.
  std::string Text() const;

  // A line with its values explained.
  static std::string Explain(const std::string& line);

 private:
  std::vector<std::string> telling_;   // this attempt's lines with a value, distinct, in order
  std::vector<std::string> earlier_;   // the last attempt's that had any
  std::string lastError_;              // the last error line of any kind
};

}  // namespace qeldl
