/*
 * Turns command-line text into arguments and back, each in one left-to-right scan. SplitFrom does
 * the work for both splitters; SplitCommandLine first cuts off the program name and passes on the
 * position behind it. QuoteArgument writes the escapes that SplitFrom undoes, so a change to one
 * must be matched in the other.
 */
#include "platform/CommandLine.h"

namespace qel {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

size_t SkipBlanks(std::string_view text, size_t i) {
  while (i < text.size() && IsBlank(text[i])) ++i;
  return i;
}

// Appends the arguments of text[i..] to out.
void SplitFrom(std::string_view text, size_t i, std::vector<std::string>* out) {
  const size_t n = text.size();
  for (i = SkipBlanks(text, i); i < n; i = SkipBlanks(text, i)) {
    std::string arg;
    bool quoted = false;
    while (i < n) {
      const char c = text[i];
      if (c == '\\') {
        size_t j = i;
        while (j < n && text[j] == '\\') ++j;
        const size_t count = j - i;
        // Three backslashes and a quote give one backslash and a literal quote. Two give one
        // backslash, and i stops on the quote so that the next round toggles quoting.
        if (j < n && text[j] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg += '"';
            i = j + 1;
          } else {
            i = j;  // the quote itself is handled below
          }
        } else {
          arg.append(count, '\\');
          i = j;
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && text[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      if (!quoted && IsBlank(c)) break;
      arg += c;
      ++i;
    }
    out->push_back(std::move(arg));
  }
}

}  // namespace

std::vector<std::string> SplitArguments(std::string_view text) {
  std::vector<std::string> out;
  SplitFrom(text, 0, &out);
  return out;
}

std::vector<std::string> SplitCommandLine(std::string_view text) {
  std::vector<std::string> out;
  size_t i = SkipBlanks(text, 0);
  if (i >= text.size()) return out;
  std::string program;
  if (text[i] == '"') {
    size_t close = text.find('"', i + 1);
    if (close == std::string_view::npos) close = text.size();
    program.assign(text.substr(i + 1, close - i - 1));
    // No blank is needed after the closing quote: "a"b gives the program a and the argument b.
    i = close < text.size() ? close + 1 : close;
  } else {
    size_t end = i;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    program.assign(text.substr(i, end - i));
    i = end;
  }
  out.push_back(std::move(program));
  SplitFrom(text, i, &out);
  return out;
}

std::string QuoteArgument(std::string_view arg) {
  // Backslashes alone need no quoting, since they are literal unless a quote follows. An empty
  // argument must be quoted, or it would vanish when split.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t i = 0;
  while (i < arg.size()) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      // Before the closing quote every backslash must be doubled.
      out.append(backslashes * 2, '\\');
    } else if (arg[i] == '"') {
      // One backslash before a quote becomes three and the quote, which splits back into one
      // backslash and a literal quote.
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
      ++i;
    } else {
      out.append(backslashes, '\\');
      out += arg[i];
      ++i;
    }
  }
  out += '"';
  return out;
}

std::string JoinArguments(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    // An empty out means the first argument, because even an empty argument adds two quotes.
    if (!out.empty()) out += ' ';
    out += QuoteArgument(a);
  }
  return out;
}

}  // namespace qel
