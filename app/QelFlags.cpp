/*
 * Splits the command line into program flags and the remaining tokens, which keep their order for
 * the start-up sequence. Parse looks each flag up in the kFlags table, whose member pointers say
 * which field to set, so a new flag needs a field and a row but no new branch. The first error
 * stops the parse, with the outputs holding what was read up to then.
 */
#include "app/QelFlags.h"

namespace {

enum class Kind { kSwitch, kValue };

struct FlagRow {
  const char* name;
  Kind kind;
  bool QelFlags::*set;         // switches: the member set to true; values: "given"
  std::string QelFlags::*value;  // values only
};

// --elevated-env has no "given" member, so repeating it is no error and the last value wins. The
// other value flags may appear once, while switches may be repeated.
constexpr FlagRow kFlags[] = {
    {"--silent", Kind::kSwitch, &QelFlags::silent, nullptr},
    {"--reinstall", Kind::kSwitch, &QelFlags::reinstall, nullptr},
    {"--with-companion", Kind::kSwitch, &QelFlags::withCompanion, nullptr},
    {"--start", Kind::kSwitch, &QelFlags::start, nullptr},
    {"--help", Kind::kSwitch, &QelFlags::help, nullptr},
    {"--version", Kind::kSwitch, &QelFlags::version, nullptr},
    {"--install-dir", Kind::kValue, &QelFlags::installDirGiven, &QelFlags::installDir},
    {"--lang", Kind::kValue, &QelFlags::langGiven, &QelFlags::lang},
    {"--elevated-env", Kind::kValue, nullptr, &QelFlags::elevatedEnv},
};

// Decides both what Parse looks up and what cannot be a separate value. A token with a single
// dash, such as "-x", is not a flag and goes to rest.
bool IsFlag(const std::string& token) { return token.rfind("--", 0) == 0 || token == "/quiet"; }

}  // namespace

bool QelFlags::Parse(const std::vector<std::string>& tokens, QelFlags* flags, std::vector<std::string>* rest,
                     std::string* error) {
  *flags = QelFlags();
  rest->clear();
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (!IsFlag(token)) {
      rest->push_back(token);
      continue;
    }
    // Handled ahead of the table, which has no row for it; "/quiet=1" is not recognised and lands
    // in rest.
    if (token == "/quiet") {
      flags->silent = true;
      continue;
    }
    const size_t eq = token.find('=');
    // For "--lang=Dutch" eq is 6, giving the name "--lang" and later the value "Dutch". Without
    // "=", eq is npos and substr returns the whole token.
    const std::string name = token.substr(0, eq);
    const FlagRow* row = nullptr;
    for (const FlagRow& r : kFlags) {
      if (name == r.name) row = &r;
    }
    if (!row) {
      *error = "unknown option '" + name + "' (see --help)";
      return false;
    }
    if (row->kind == Kind::kSwitch) {
      // Even an empty value is refused: "--silent=" fails just as "--silent=1" does.
      if (eq != std::string::npos) {
        *error = "option '" + name + "' takes no value (see --help)";
        return false;
      }
      flags->*(row->set) = true;
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      // Text after "=" is taken as it stands, so this form can pass a value starting with "--",
      // which the separate form cannot.
      value = token.substr(eq + 1);
    } else if (i + 1 < tokens.size() && !IsFlag(tokens[i + 1])) {
      // Advancing i consumes the value, so the loop does not meet it again and put it into rest.
      value = tokens[++i];
    } else {
      *error = "option '" + name + "' needs a value (see --help)";
      return false;
    }
    // Catches "--lang=" as well as an empty separate argument.
    if (value.empty()) {
      *error = "option '" + name + "' needs a value (see --help)";
      return false;
    }
    // Tested before the mark is set just below; the other way round, the first use would already
    // look like a repeat.
    if (row->set && flags->*(row->set)) {
      *error = "option '" + name + "' given twice";
      return false;
    }
    if (row->set) flags->*(row->set) = true;
    flags->*(row->value) = value;
  }
  return true;
}

// Written by hand, apart from kFlags, so a change to the table has to be repeated here.
// --elevated-env is left out because the program passes it to itself. Statuses 2 and 3 must agree
// with kExitUsage and kExitStartUpFailure.
std::string QelFlags::HelpText(const std::string& program) {
  return "Usage: " + program +
         " [OPTION]...\n"
         "Downloads and installs the product. Without options the installer window opens.\n"
         "\n"
         "  --silent, /quiet     install without the window; this accepts the licence terms\n"
         "                       and the privacy policy shown in the window\n"
         "  --install-dir DIR    install into DIR (created when missing)\n"
         "  --lang NAME          use the interface language NAME (as the window's list names it)\n"
         "  --reinstall          install even when the same or a newer version is installed\n"
         "  --with-companion     also install the companion product the installer offers\n"
         "  --start              start the product and open its pages when done\n"
         "  --help               print this text and exit\n"
         "  --version            print the version and exit\n"
         "\n"
         "Started by a user other than root, it asks for administrator rights through the\n"
         "desktop's authorisation prompt and runs again as root on that user's behalf.\n"
         "\n"
         "Exit status of --silent: 0 installed (or already installed), 2 usage error or\n"
         "refused folder, 3 start-up failure, 4 download failed, 5 installation failed,\n"
         "6 cancelled (SIGINT or SIGTERM; the next run resumes the download).\n";
}
