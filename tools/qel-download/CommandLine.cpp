/*
 * Turns argv into checked Options and gives every exit status its words. ParseCommandLine first
 * lets getopt_long fill the Options, then checks URL, folder and file name in that order, because
 * each step leaves its field in the form the next one needs: the URL gains a path, the folder its
 * closing "/". TargetPath then joins them, and an empty result refuses the command line.
 * UrlFileName serves both, so the name that is checked is the name that is composed.
 */
#include "tools/qel-download/CommandLine.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "download/CDownloadManager.h"
#include "net/HttpParse.h"

namespace qeldl {
namespace {

// One row of the exit status table that PrintUsage prints; ResultText keeps its own shorter
// wording, so a new result code belongs in both.
struct ExitCode {
  int code;
  const char* text;
};

// Every exit status: the download's result codes, and the tool's own.
constexpr ExitCode kExitCodes[] = {
    {0, "success (also: a complete file was already there)"},
    {kStartError, "the tool or the download engine could not start"},
    {kUsageError, "usage error: bad option, URL or save folder"},
    {3, "bytes missing after every connection ended"},
    {5, "file size and range support could not be learned (host, connection, TLS or HTTP error)"},
    {6, "segments could not be assigned"},
    {9, "the partial file could not be created, cut or renamed"},
    {10, "not enough disk space"},
    {11, "the file's MD5 matched no accepted digest"},
    {12, "the server sent more data than the file's size"},
    {13, "interrupted (SIGINT or SIGTERM) or cancelled; the partial file stays for a resume"},
    {14, "a connection did not complete its segment"},
    {15, "waiting for the connections failed"},
};

// Checks the URL; appends "/" to one that names no path ("http://host").
bool CheckUrl(std::string* url, std::string* error) {
  const size_t sep = url->find("://");
  if (sep == std::string::npos) {
    *error = "\"" + *url + "\" is not a URL: it must begin with http:// or https://";
    return false;
  }
  // The scheme is compared without regard to case, and the URL keeps it as typed.
  const std::string scheme = url->substr(0, sep);
  if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0) {
    *error = "unsupported scheme \"" + scheme + "\" in \"" + *url + "\": only http and https";
    return false;
  }
  const size_t hostStart = sep + 3;
  const size_t hostEnd = url->find_first_of("/?#", hostStart);
  if (hostEnd == hostStart || hostStart >= url->size()) {
    *error = "\"" + *url + "\" names no host";
    return false;
  }
  if (hostEnd == std::string::npos || (*url)[hostEnd] != '/') url->insert(hostEnd == std::string::npos ? url->size() : hostEnd, "/");
  qel::http::UrlParts parts;
  if (!qel::http::SplitUrlParts(*url, &parts) || parts.host.empty()) {
    *error = "\"" + *url + "\" is not a valid URL (its host or port)";
    return false;
  }
  return true;
}

bool CheckFolder(const std::string& folder, std::string* error) {
  // stat follows symbolic links, so a link to a folder passes.
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) {
    *error = "save folder \"" + folder + "\": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "save folder \"" + folder + "\" is not a folder";
    return false;
  }
  // Creating a file in a folder takes search permission as well as write permission, hence both
  // bits.
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    *error = "save folder \"" + folder + "\" is not writable: " + std::strerror(errno);
    return false;
  }
  return true;
}

// The file name the engine takes from a URL path (without query): the last
// segment, its extension cut after its letters and digits, decoded.
std::string UrlFileName(const std::string& path) {
  // Without any "/" rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name. A
  // path ending in "/" gives an empty name.
  std::string name = path.substr(path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    // Only the last dot counts: "setup.exe;v=2" becomes "setup.exe" and "a.tar.gz" stays whole.
    // When no letter or digit follows the dot, the dot goes too.
    size_t e = dot + 1;
    while (e < name.size() && std::isalnum(static_cast<unsigned char>(name[e]))) ++e;
    const std::string ext = name.substr(dot + 1, e - dot - 1);
    name = ext.empty() ? name.substr(0, dot) : name.substr(0, dot) + "." + ext;
  }
  // Decoding comes last, so an encoded dot ("%2E") is not taken for the start of the extension.
  return PercentDecode(name);
}

}  // namespace

// The engine's composer gets the path with its query, but the suggested name comes from the path
// cut at "?". A URL that cannot be split gives "".
std::string TargetPath(const Options& o) {
  qel::http::UrlParts parts;
  if (!qel::http::SplitUrlParts(o.url, &parts)) return std::string();
  const std::string path = parts.path.substr(0, parts.path.find('?'));
  return CDownloadManager::ComposeTargetPath(o.folder, o.name, parts.path, UrlFileName(path));
}

// Options are written to *o as they are read, so after anything but kRun it may be half filled. A
// repeated option overwrites the earlier value. getopt_long keeps its position in the global
// optind, so a second call in one process would need that reset first.
ParseResult ParseCommandLine(int argc, char** argv, Options* o, std::string* error) {
  // 'L' and 'C' are missing from the short option string below, so --log and --ca-bundle exist in
  // the long form only. The row of nulls ends the table.
  static const option longOptions[] = {
      {"dir", required_argument, nullptr, 'd'},     {"output", required_argument, nullptr, 'o'},
      {"md5", required_argument, nullptr, 'm'},     {"threads", required_argument, nullptr, 't'},
      {"min-version", required_argument, nullptr, 'V'}, {"redownload", no_argument, nullptr, 'r'},
      {"quiet", no_argument, nullptr, 'q'},         {"log", no_argument, nullptr, 'L'},
      {"ca-bundle", required_argument, nullptr, 'C'},
      {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
  // Silences getopt's own messages, as the caller gets the text in *error. The ":" that opens the
  // option string makes a missing value arrive as ':' instead of '?', which keeps the two errors
  // apart.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":d:o:m:t:V:rqh", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'd': o->folder = optarg; break;
      case 'o': o->name = optarg; break;
      case 'm': o->md5 = optarg; break;
      case 't': {
        char* end = nullptr;
        const long n = std::strtol(optarg, &end, 10);
        // *end refuses trailing text such as "8x". An empty value reads as 0 and an overflowing
        // one as the largest long, so the range test refuses both. 0 cannot be given because it
        // stands for the setting.
        if (!end || *end || n < 1 || n > 63) {
          *error = "--threads takes 1 to 63";
          return ParseResult::kUsageError;
        }
        o->threads = static_cast<int>(n);
        break;
      }
      case 'V': o->minVersion = optarg; break;
      case 'r': o->redownload = true; break;
      case 'q': o->quiet = true; break;
      case 'L': o->log = true; break;
      case 'C': o->caBundle = optarg; break;
      // Help wins at once: later arguments are not read and no URL is required.
      case 'h': return ParseResult::kHelp;
      case ':':
        *error = std::string("option ") + argv[optind - 1] + " needs a value";
        return ParseResult::kUsageError;
      default:
        *error = std::string("unknown option ") + argv[optind - 1];
        return ParseResult::kUsageError;
    }
  }
  // getopt_long moves arguments that are no options to the end of argv, so the URL may stand
  // before or after the options, and optind now points at it.
  if (optind == argc) {
    *error = "no URL given";
    return ParseResult::kUsageError;
  }
  if (optind != argc - 1) {
    *error = "one URL only (\"" + std::string(argv[optind + 1]) + "\" is one too many)";
    return ParseResult::kUsageError;
  }
  o->url = argv[optind];
  if (!CheckUrl(&o->url, error)) return ParseResult::kUsageError;
  // An empty -d value counts as not given. getcwd fails when the path and its final zero do not
  // fit into the 4096 bytes.
  if (o->folder.empty()) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
      *error = std::string("the current folder: ") + std::strerror(errno);
      return ParseResult::kUsageError;
    }
    o->folder = cwd;
  }
  if (!CheckFolder(o->folder, error)) return ParseResult::kUsageError;
  // Added only where missing, so the root folder stays "/".
  if (o->folder.back() != '/') o->folder += '/';
  if (o->name.empty()) {
    qel::http::UrlParts parts;
    // The result needs no test, as CheckUrl has already split this same URL.
    qel::http::SplitUrlParts(o->url, &parts);
    const std::string path = parts.path.substr(0, parts.path.find('?'));
    const std::string name = UrlFileName(path);
    if (name.empty() || name == "." || name == "..") {
      *error = "\"" + o->url + "\" names no file (it ends in \"/\"): give the file name with -o NAME";
      return ParseResult::kUsageError;
    }
  }
  // Applies to a name from -o as well, which the block above skips.
  if (TargetPath(*o).empty()) {
    *error = "no usable file name: give one with -o NAME";
    return ParseResult::kUsageError;
  }
  return ParseResult::kRun;
}

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: qel-download URL [options]\n"
               "  URL                     http:// or https:// with a host; it must name a file unless -o does\n"
               "  -d, --dir FOLDER        save folder, existing and writable (default: the current folder)\n"
               "  -o, --output NAME       file name (default: from the URL)\n"
               "  -m, --md5 LIST          accepted MD5 digests, separated by \",\"; checked at the end\n"
               "  -t, --threads N         connections, 1 to 63 (default %d, the setting download_connections)\n"
               "  -V, --min-version VER   a present file of at least this version is complete\n"
               "  -r, --redownload        discard what is there and download afresh\n"
               "  -q, --quiet             no progress display\n"
               "      --ca-bundle FILE    trust these CA certificates for https (default: the system's)\n"
               "      --log               write the engine's log (zxQEL.log in the temporary folder)\n"
               "  -h, --help              this text\n"
               "SIGINT or SIGTERM stops the download; the next run with the same arguments resumes it.\n"
               "exit status:\n",
               CDownloadManager::DefaultThreadCount());
  for (const ExitCode& e : kExitCodes) std::fprintf(out, "  %2d  %s\n", e.code, e.text);
}

// Codes without a case of their own, the tool's 1 and 2 among them, read "failed".
const char* ResultText(int result) {
  switch (result) {
    case 0: return "success";
    case 3: return "bytes missing after every connection ended";
    case 5: return "file size and range support could not be learned";
    case 6: return "segments could not be assigned";
    case 9: return "the partial file could not be created, cut or renamed";
    case 10: return "not enough disk space";
    case 11: return "the file's MD5 matched no accepted digest";
    case 12: return "the server sent more data than the file's size";
    case 13: return "cancelled";
    case 14: return "a connection did not complete its segment";
    case 15: return "waiting for the connections failed";
    default: return "failed";
  }
}

}  // namespace qeldl
