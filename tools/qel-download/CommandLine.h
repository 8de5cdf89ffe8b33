// The command line of qel-download: its options, their checks before the
// download engine starts, the usage text and the meaning of every exit
// status.
#pragma once

#include <cstdio>
#include <string>

namespace qeldl {

struct Options {
  std::string url;         // as given; "/" appended when it names no path
  std::string folder;      // save folder, ends with "/"
  std::string name;        // -o, empty: from the URL
  std::string md5;         // accepted digests, "," separated
  std::string minVersion;
  std::string caBundle;
  int threads = 0;         // 0: the connections setting
  bool redownload = false;
  bool quiet = false;
  bool log = false;
};

enum class ParseResult { kRun, kHelp, kUsageError };

// Parses and checks argv: the URL must be http or https with a host, the
// save folder an existing folder this user can write to, and the URL must
// name a file unless -o gives one. On kUsageError *error says why.
ParseResult ParseCommandLine(int argc, char** argv, Options* options, std::string* error);

// The file the download of these options produces (folder, then -o or the
// name the URL gives, as the engine composes it); "" when there is none.
std::string TargetPath(const Options& options);

// The usage text, with every exit status and its meaning.
void PrintUsage(std::FILE* out);

// What a download result code (the exit status) means.
const char* ResultText(int result);

constexpr int kUsageError = 2;
constexpr int kStartError = 1;

}  // namespace qeldl
