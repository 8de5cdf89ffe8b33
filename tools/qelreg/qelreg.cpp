// qelreg: reads and writes QEL's registry store with the syntax of reg.exe,
// for installers, scripts and tests.
//
//   qelreg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f] [/reg:32 | /reg:64]
//   qelreg query  KEY [/v NAME | /ve] [/reg:32 | /reg:64]
//   qelreg delete KEY [/v NAME | /ve | /va] [/f] [/reg:32 | /reg:64]
//
// KEY begins with HKLM, HKCU, HKCR or their long names. The default view is
// the 32-bit one. Exit code 0 on success, 1 on failure (a declined prompt
// included); a failure says what went wrong: no such key or value, or why
// the store cannot serve (not a registry database, damaged, not writable).
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/base/Paths.h"
#include "platform/base/Utf8.h"
#include "tools/qelreg/QelRegMain.h"

using qel::RegHive;
using qel::RegKey;
using qel::RegType;
using qel::RegValue;
using qel::RegView;

namespace {

constexpr const char* kSuccess = "The operation completed successfully.";
constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.";

// PrintUsage follows this text with the store paths of the current run; a call without a verb gets
// this text alone, on standard error.
const char* kUsage =
    "QELREG ADD KeyName [/v ValueName | /ve] [/t Type] [/s Separator] [/d Data] [/f] [/reg:32 | /reg:64]\n"
    "QELREG QUERY KeyName [/v ValueName | /ve] [/reg:32 | /reg:64]\n"
    "QELREG DELETE KeyName [/v ValueName | /ve | /va] [/f] [/reg:32 | /reg:64]\n"
    "\n"
    "  KeyName   ROOTKEY\\SubKey, ROOTKEY one of HKLM, HKCU, HKCR, HKEY_LOCAL_MACHINE,\n"
    "            HKEY_CURRENT_USER, HKEY_CLASSES_ROOT\n"
    "  /v        the value to add, query or delete   /ve  the default (empty) value\n"
    "  /va       all values of the key (delete)      /f   no prompt\n"
    "  /t        REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD,\n"
    "            REG_DWORD_BIG_ENDIAN, REG_QWORD, REG_BINARY, REG_NONE\n"
    "  /s        separator of REG_MULTI_SZ items (default \\0)\n"
    "  /d        the data (numbers decimal or 0x hex; REG_BINARY as hex digits)\n"
    "  /reg:32   the 32-bit view (default)           /reg:64  the 64-bit view\n"
    "\n"
    "Exit code 0 on success, 1 on failure.\n"
    "\n"
    "The store: HKLM and HKCR in SYSROOT/var/lib/qel/registry.db, HKCU in\n"
    "$XDG_CONFIG_HOME/qel/registry.db (else ~/.config/qel/registry.db). SYSROOT is\n"
    "$QEL_SYSROOT, else \"/\": run as root without QEL_SYSROOT, qelreg writes the\n"
    "machine's real store.\n";

struct TypeName {
  RegType type;
  const char* name;
};
// Serves both directions: TypeText turns a stored type into its name, ParseType a typed name into
// its type. A type added here is accepted by /t at once and then encoded as hex digits unless
// EncodeData has a case for it.
constexpr TypeName kTypes[] = {
    {RegType::Sz, "REG_SZ"},       {RegType::ExpandSz, "REG_EXPAND_SZ"},
    {RegType::MultiSz, "REG_MULTI_SZ"}, {RegType::Dword, "REG_DWORD"},
    {RegType::DwordBigEndian, "REG_DWORD_BIG_ENDIAN"}, {RegType::Qword, "REG_QWORD"},
    {RegType::Binary, "REG_BINARY"}, {RegType::None, "REG_NONE"},
    {RegType::Link, "REG_LINK"},
};

// Changes ASCII letters only, so the bytes of a UTF-8 character pass through untouched and the
// locale plays no part. Works on its own copy; the caller's text keeps its case.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

const char* TypeText(RegType t) {
  for (const TypeName& n : kTypes) {
    if (n.type == t) return n.name;
  }
  return "REG_UNKNOWN";
}

// Case does not matter: "reg_dword" finds REG_DWORD. REG_LINK is left out on purpose, so query can
// show a link value but add cannot create one.
std::optional<RegType> ParseType(const std::string& text) {
  std::string u = Upper(text);
  for (const TypeName& n : kTypes) {
    if (u == n.name && n.type != RegType::Link) return n.type;
  }
  return std::nullopt;
}

// The parsed command, filled by ParseArgs and only read by the verbs. An empty optional means the
// switch was not given, which differs from a switch given with an empty text: `/d ""` still makes
// add write a value.
struct Options {
  // Upper case after parsing, so the comparisons with "ADD", "QUERY" and "DELETE" are exact.
  std::string verb;
  RegHive hive = RegHive::LocalMachine;
  std::string path;         // below the hive, as typed (no trailing "\")
  std::string display;      // long hive name + path
  std::optional<std::string> valueName;  // /v NAME, or "" for /ve
  bool allValues = false;   // /va
  std::optional<RegType> type;
  std::optional<std::string> data;
  std::optional<std::string> separator;
  bool force = false;
  RegView view = RegView::Default;
};

// Answers 1 so that callers can return the call itself. An empty verb, used when the verb was not
// recognised, makes the hint name the general help instead of one verb's.
int SyntaxError(const std::string& verb, const char* what = "Invalid syntax.") {
  std::cerr << "ERROR: " << what << "\nType \"QELREG " << (verb.empty() ? "" : verb + " ") << "/?\" for usage.\n";
  return 1;
}

// The store files of this run, for the usage text.
std::string StoreFiles() {
  return "  HKLM, HKCR: " + qel::RegHiveFile(RegHive::LocalMachine) + "\n  HKCU:       " +
         qel::RegHiveFile(RegHive::CurrentUser) + "\n";
}

void PrintUsage() { std::cout << kUsage << "\nThis run's store files:\n" << StoreFiles(); }

// A failed operation: says why the store cannot serve, when that is the
// cause, else `fallback` (reg.exe's text) with what was missing.
int Failure(RegHive hive, const std::string& fallback, const std::string& detail = "", bool write = false) {
  // Asked first, because a store that cannot serve also makes keys look missing; reporting "not
  // found" then would mislead the user.
  std::string problem = qel::RegStoreProblem(hive);
  const std::string file = qel::RegHiveFile(hive);
  const size_t slash = file.rfind('/');
  // The parent folder of the store file: "/a/registry.db" gives "/a". A file directly under the
  // root, where the slash is at 0, gives "/" and not an empty path.
  const std::string folder = slash == std::string::npos || slash == 0 ? "/" : file.substr(0, slash);
  // Looks at permissions only for a failed write and only when the file exists. Both the file and
  // its folder must be writable; either one lacking is reported as the cause.
  if (problem.empty() && write && access(file.c_str(), F_OK) == 0 &&
      (access(file.c_str(), W_OK) != 0 || access(folder.c_str(), W_OK) != 0)) {
    problem = "is not writable by this user";
  }
  if (!problem.empty()) {
    std::cerr << "ERROR: The registry store " << qel::RegHiveFile(hive) << " " << problem << ".\n";
  } else {
    std::string text = fallback;
    if (!detail.empty()) {
      // Moves the closing period behind the detail: "...key or value." with "no such key: X"
      // becomes "...key or value (no such key: X).". back() needs a fallback that is not empty.
      if (text.back() == '.') text.pop_back();
      text += " (" + detail + ").";
    }
    std::cerr << text << "\n";
  }
  return 1;
}

// Splits at the first "\" into root and path: "hklm\Software\Foo\" gives LocalMachine, path
// "Software\Foo" and display "HKEY_LOCAL_MACHINE\Software\Foo". A root alone is valid and leaves
// the path empty. On false, fields of `o` may already have been changed.
bool ParseKey(const std::string& text, Options* o) {
  size_t slash = text.find('\\');
  std::string root = Upper(text.substr(0, slash));
  const char* longName = nullptr;
  if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") {
    o->hive = RegHive::LocalMachine;
  } else if (root == "HKCU" || root == "HKEY_CURRENT_USER") {
    o->hive = RegHive::CurrentUser;
  } else if (root == "HKCR" || root == "HKEY_CLASSES_ROOT") {
    o->hive = RegHive::ClassesRoot;
  } else {
    return false;
  }
  // Taken from the hive and not from the typed text, so short and long root names are displayed
  // alike.
  longName = qel::RegHiveName(o->hive);
  o->path = slash == std::string::npos ? "" : text.substr(slash + 1);
  if (!o->path.empty() && o->path.back() == '\\') o->path.pop_back();  // one trailing "\" is allowed
  // An empty name between two "\" (a doubled "\\") is no key name.
  if (o->path.find("\\\\") != std::string::npos || (!o->path.empty() && (o->path.front() == '\\' || o->path.back() == '\\')))
    return false;
  o->display = std::string(longName) + (o->path.empty() ? "" : "\\" + o->path);
  return true;
}

// Parses argv; answers -1 when the command is well-formed, else the exit code.
int ParseArgs(int argc, char** argv, Options* o) {
  if (argc < 2) {
    std::cerr << "ERROR: Invalid syntax.\n" << kUsage;
    return 1;
  }
  o->verb = Upper(argv[1]);
  if (o->verb == "/?" || o->verb == "-?" || o->verb == "/HELP" || o->verb == "--HELP") {
    PrintUsage();
    return 0;
  }
  if (o->verb != "ADD" && o->verb != "QUERY" && o->verb != "DELETE") return SyntaxError("");
  // Help is accepted in place of the key, so this has to come before ParseKey, which would reject
  // "/?" as a key name.
  if (argc >= 3 && (std::string(argv[2]) == "/?" || std::string(argv[2]) == "-?")) {
    PrintUsage();
    return 0;
  }
  if (argc < 3) return SyntaxError(o->verb);
  if (!ParseKey(argv[2], o)) return SyntaxError(o->verb, "Invalid key name.");

  // The view needs its own flag: o->view has a value from the start, so it cannot tell whether a
  // /reg switch was already seen.
  bool seenView = false;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return SyntaxError(o->verb);
    std::string opt = Upper(arg.substr(1));
    // Takes the following argument as the switch's value and steps `i` past it. Fails on a
    // repeated switch or at the end of the line. The value is not examined, so `/d /f` stores the
    // text "/f" and does not set force.
    auto next = [&](std::optional<std::string>* into) {
      if (into->has_value() || i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    bool ok = true;
    if (opt == "V") {
      // /v and /ve fill the same field, so giving both, or either one twice, is a syntax error in
      // whichever order they come.
      ok = !o->valueName && next(&o->valueName);
    } else if (opt == "VE") {
      ok = !o->valueName;
      o->valueName = "";
    } else if (opt == "VA" && o->verb == "DELETE") {
      ok = !o->allValues;
      o->allValues = true;
    } else if (opt == "T" && o->verb == "ADD") {
      std::optional<std::string> t;
      // The order of the tests matters: `t` is filled only when a first /t has a value, so the
      // check below can tell an unknown type name from a repeated or incomplete /t, which ends as
      // a plain syntax error.
      ok = !o->type && next(&t) && (o->type = ParseType(*t)).has_value();
      if (t && !o->type) {
        std::cerr << "ERROR: Invalid type \"" << *t << "\".\n";
        return 1;
      }
    } else if (opt == "D" && o->verb == "ADD") {
      ok = next(&o->data);
    } else if (opt == "S" && o->verb == "ADD") {
      // Counts characters, not bytes, so one non-ASCII character is a valid separator. The
      // two-character default "\0" is supplied by Add and never passes this test.
      ok = next(&o->separator) && qel::Utf8Length(*o->separator) == 1;
    } else if (opt == "F" && o->verb != "QUERY") {
      ok = !o->force;
      o->force = true;
    } else if (opt == "REG:32" || opt == "REG:64") {
      ok = !seenView;
      seenView = true;
      o->view = opt == "REG:64" ? RegView::View64 : RegView::View32;
    } else if (opt == "?") {
      PrintUsage();
      return 0;
    } else {
      ok = false;
    }
    if (!ok) return SyntaxError(o->verb);
  }
  // Checked after the loop because the switches may come in any order.
  if (o->allValues && o->valueName) return SyntaxError(o->verb);
  return -1;
}

// Only the first letter counts: "y", "Yes" and "YES" agree. An empty line or the end of input
// counts as no, so a script without input is refused unless it passes /f.
bool Confirm(const std::string& question) {
  std::cerr << question << " (Yes/No)? " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) answer.clear();
  if (!answer.empty() && (answer[0] == 'y' || answer[0] == 'Y')) return true;
  std::cout << "The operation was canceled by the user.\n";
  return false;
}

// ---- data ------------------------------------------------------------------

std::optional<uint64_t> ParseNumber(const std::string& text, uint64_t max) {
  // Missing data counts as zero, so `/t REG_DWORD` without /d stores 0.
  if (text.empty()) return 0;
  const char* p = text.c_str();
  int base = 10;
  // Needs at least one character after the prefix: "0x1F" is read as hex 31, while a bare "0x"
  // stays in base 10 and fails at the "x". The base is never guessed from a leading zero, so "010"
  // is ten.
  if (text.size() > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  // strtoull would accept a sign and turn "-1" into the largest number. Tested after the prefix is
  // skipped, so "0x-1" is refused as well.
  if (*p == '-' || *p == '+' || *p == ' ') return std::nullopt;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would make
  // a good number fail.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(p, &end, base);
  // Refuses overflow, text without digits, anything left after the number ("12a"), and values
  // above the caller's limit.
  if (errno != 0 || end == p || *end != '\0' || v > max) return std::nullopt;
  return v;
}

// Builds the bytes by shifting, so the result does not depend on the machine's byte order:
// 0x12345678 in 4 bytes becomes 78 56 34 12.
std::string LittleEndian(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// Turns the text of /d into the bytes to store; nullopt means the text does not fit the type.
// `separator` matters only for REG_MULTI_SZ and must not be empty there, or the search would never
// advance.
std::optional<std::string> EncodeData(RegType type, const std::string& data, const std::string& separator) {
  switch (type) {
    case RegType::Sz:
    case RegType::ExpandSz:
      return data;
    case RegType::Dword:
    case RegType::DwordBigEndian: {
      std::optional<uint64_t> v = ParseNumber(data, 0xffffffffULL);
      if (!v) return std::nullopt;
      std::string bytes = LittleEndian(*v, 4);
      // Reverses the little-endian bytes: 0x12345678 is stored as 12 34 56 78.
      if (type == RegType::DwordBigEndian) bytes = std::string(bytes.rbegin(), bytes.rend());
      return bytes;
    }
    case RegType::Qword: {
      std::optional<uint64_t> v = ParseNumber(data, UINT64_MAX);
      if (!v) return std::nullopt;
      return LittleEndian(*v, 8);
    }
    case RegType::MultiSz: {
      std::string out;
      size_t start = 0;
      // Each item is stored with a NUL behind it, and one more NUL closes the list: `a\0b` with
      // the default separator becomes the five bytes 'a', NUL, 'b', NUL, NUL. A separator at the
      // very end adds no item, and empty data gives just the closing NUL.
      while (start < data.size()) {
        size_t end = data.find(separator, start);
        if (end == std::string::npos) end = data.size();
        out.append(data, start, end - start);
        out += '\0';
        // Steps over the whole separator, which can be several bytes long. After the last item
        // this passes the end of the data, which ends the loop.
        start = end + separator.size();
      }
      out += '\0';
      return out;
    }
    default: {
      // REG_BINARY and REG_NONE arrive here. Two digits make one byte, so an odd count is refused;
      // "0aFF" gives the bytes 0A FF, and empty data gives no bytes.
      if (data.size() % 2 != 0) return std::nullopt;
      std::string out;
      for (size_t i = 0; i < data.size(); i += 2) {
        // The added "0x" makes ParseNumber read the pair as hex; without it "10" would become ten
        // instead of sixteen.
        std::optional<uint64_t> byte = ParseNumber("0x" + data.substr(i, 2), 0xff);
        if (!byte) return std::nullopt;
        out += static_cast<char>(*byte);
      }
      return out;
    }
  }
}

// The display counterpart of EncodeData. A number whose bytes do not yield a value of its type is
// not an error: its case breaks out of the switch and the raw bytes are shown as hex.
std::string FormatData(const RegValue& v) {
  char buf[32];
  switch (v.type) {
    case RegType::Sz:
    case RegType::ExpandSz:
      // Shows the text up to its first NUL, since stored data may carry a terminator; without one,
      // find answers npos and the whole text is taken.
      return v.data.substr(0, v.data.find('\0'));
    case RegType::Dword:
    case RegType::DwordBigEndian:
      if (std::optional<uint32_t> n = v.AsDword()) {
        std::snprintf(buf, sizeof buf, "0x%" PRIx32, *n);
        return buf;
      }
      break;
    case RegType::Qword:
      if (v.data.size() == 8) {
        uint64_t n = 0;
        // Starts at the last byte, the most significant one, and shifts each following byte in
        // below it. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended
        // over the bits already gathered.
        for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(v.data[static_cast<size_t>(i)]);
        std::snprintf(buf, sizeof buf, "0x%" PRIx64, n);
        return buf;
      }
      break;
    case RegType::MultiSz: {
      std::string out;
      size_t start = 0;
      while (start < v.data.size()) {
        size_t end = v.data.find('\0', start);
        if (end == std::string::npos) end = v.data.size();
        if (end == start) break;  // the closing empty item
        // Joins the items with the two characters "\0", the same text add splits at by default, so
        // the output can be passed back to /d.
        if (!out.empty()) out += "\\0";
        out.append(v.data, start, end - start);
        start = end + 1;
      }
      return out;
    }
    default:
      break;
  }
  std::string hex;
  // unsigned char keeps a byte such as 0xFF at two digits; a negative char would print as
  // FFFFFFFF.
  for (unsigned char c : v.data) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    hex += buf;
  }
  return hex;
}

void PrintValue(const std::string& name, const RegValue& v) {
  std::cout << "    " << (name.empty() ? "(Default)" : name) << "    " << TypeText(v.type) << "    " << FormatData(v)
            << "\n";
}

// ---- verbs -------------------------------------------------------------------

int Add(const Options& o) {
  // Without /v, /ve, /t or /d only the key is created. With /t or /d but no name, the key's
  // default value is set, under the empty name.
  const bool setsValue = o.valueName || o.type || o.data;
  const std::string name = o.valueName.value_or("");
  const RegType type = o.type.value_or(RegType::Sz);
  // Encoded before the key is created, so invalid data leaves the store unchanged.
  std::optional<std::string> bytes = EncodeData(type, o.data.value_or(""), o.separator.value_or("\\0"));
  if (setsValue && !bytes) {
    std::cerr << "ERROR: Invalid data for type " << TypeText(type) << ".\n";
    return 1;
  }
  RegKey key = RegKey::Create(o.hive, o.path, o.view);
  if (!key) return Failure(o.hive, "ERROR: Access is denied.", "", true);
  if (setsValue) {
    // /f short-circuits the test, so the old value is looked up only when a prompt might be
    // needed.
    if (!o.force && key.GetValue(name) && !Confirm("Value " + (name.empty() ? "(Default)" : name) + " exists, overwrite")) {
      return 1;
    }
    if (!key.SetValue(name, type, *bytes)) return Failure(o.hive, "ERROR: Access is denied.", "", true);
  }
  std::cout << kSuccess << "\n";
  return 0;
}

// With a value name, shows that value alone; otherwise lists the key's values and then its direct
// subkeys, without descending into them.
int Query(const Options& o) {
  RegKey key = RegKey::Open(o.hive, o.path, o.view);
  if (!key) return Failure(o.hive, kNotFound, "no such key: " + o.display);
  if (o.valueName) {
    std::optional<RegValue> v = key.GetValue(*o.valueName);
    // Only a named value can be missing. An absent default value is an ordinary state of a key: it
    // is shown as "(value not set)" with exit code 0.
    if (!v && !o.valueName->empty()) return Failure(o.hive, kNotFound, "no such value: " + *o.valueName);
    std::cout << "\n" << o.display << "\n";
    if (v) {
      PrintValue(*o.valueName, *v);
    } else {
      std::cout << "    (Default)    REG_SZ    (value not set)\n";
    }
    std::cout << "\n";
    return 0;
  }
  std::cout << "\n";
  bool anyValue = false;
  for (size_t i = 0;; ++i) {
    std::optional<qel::RegNamedValue> v = key.EnumValue(i);
    if (!v) break;
    // The key's own heading appears only with its first value, so a key that holds just subkeys
    // prints only their paths.
    if (!anyValue) std::cout << o.display << "\n";
    anyValue = true;
    PrintValue(v->name, v->value);
  }
  if (anyValue) std::cout << "\n";
  for (size_t i = 0;; ++i) {
    std::optional<std::string> sub = key.EnumSubKey(i);
    if (!sub) break;
    std::cout << o.display << "\\" << *sub << "\n";
  }
  return 0;
}

// Without /v, /ve or /va the key itself is deleted; otherwise the key stays and only values go.
// Both ways check that the target exists before prompting, so nobody is asked to confirm a
// deletion that cannot happen.
int Delete(const Options& o) {
  if (!o.valueName && !o.allValues) {
    // A bare root such as HKLM is refused even with /f, as it would name the whole hive.
    if (o.path.empty()) {
      std::cerr << "ERROR: Invalid key name.\n";
      return 1;
    }
    if (!RegKey::Open(o.hive, o.path, o.view)) return Failure(o.hive, kNotFound, "no such key: " + o.display);
    if (!o.force && !Confirm("Permanently delete the registry key " + o.display)) return 1;
    if (!qel::DeleteKey(o.hive, o.path, o.view)) return Failure(o.hive, "ERROR: Access is denied.", "", true);
    std::cout << kSuccess << "\n";
    return 0;
  }
  RegKey key = RegKey::Open(o.hive, o.path, o.view);
  if (!key) return Failure(o.hive, kNotFound, "no such key: " + o.display);
  std::vector<std::string> names;
  if (o.allValues) {
    // Collects the names before deleting anything, because the values are addressed by position
    // and a deletion during the walk could shift the next ones and skip them. A key without values
    // gives an empty list and still succeeds.
    for (size_t i = 0;; ++i) {
      std::optional<qel::RegNamedValue> v = key.EnumValue(i);
      if (!v) break;
      names.push_back(v->name);
    }
  } else {
    if (!key.GetValue(*o.valueName)) return Failure(o.hive, kNotFound, "no such value: " + *o.valueName);
    names.push_back(*o.valueName);
  }
  const std::string question = o.allValues ? "Delete all values under the registry key " + o.display
                                           : "Delete the registry value " + (o.valueName->empty() ? "(Default)" : *o.valueName);
  if (!o.force && !Confirm(question)) return 1;
  for (const std::string& name : names) {
    // A failed deletion counts as an error only if the value is still there; one that has vanished
    // in the meantime is what was wanted. The first error stops the loop, and values deleted
    // before it stay deleted.
    if (!key.DeleteValue(name) && key.GetValue(name)) return Failure(o.hive, "ERROR: Access is denied.", "", true);
  }
  std::cout << kSuccess << "\n";
  return 0;
}

}  // namespace

// ParseArgs answers -1 to go on; 0 or more is a finished run, either help (0) or an error (1). It
// lets through only three verbs, so what is neither ADD nor QUERY must be DELETE.
int QelRegMain(int argc, char** argv) {
  Options o;
  int rc = ParseArgs(argc, argv, &o);
  if (rc >= 0) return rc;
  if (o.verb == "ADD") return Add(o);
  if (o.verb == "QUERY") return Query(o);
  return Delete(o);
}
