// qel-brand: writes a product's installer from a built qel in one step.
//
//   qel-brand QEL --product XML [--skin ZIP-or-FOLDER] [--banner PNG]
//             [--icon PNG] [--lang XML] [--settings JSON] -o OUT
//
// The .qelres section of QEL is replaced by a table holding the given files
// and every resource of QEL that is not replaced (the check program, its
// configuration, the version record and whatever else the section holds).
// Each input is checked by the code that reads it at run time: the product
// description by the start-up parser, the language file by the language
// manager, the settings by the settings reader. The new file keeps QEL's
// build id; its resources are read back and compared before it is renamed
// to OUT. Exit code 0 on success, 1 on a refused input or a failed step,
// 2 on a usage error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/ProductXml.h"
#include "platform/Resources.h"
#include "platform/Settings.h"
#include "ui/CLangManager.h"

extern char** environ;

namespace {

constexpr size_t kMaxInputBytes = 64u << 20;  // no resource of a web installer comes near this

int Usage() {
  std::cerr << "usage: qel-brand QEL --product XML [--skin ZIP-or-FOLDER] [--banner PNG] [--icon PNG]\n"
               "                 [--lang XML] [--settings JSON] -o OUT\n";
  return 2;
}

int Refuse(const std::string& what) {
  std::cerr << "qel-brand: " << what << "\n";
  return 1;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) > kMaxInputBytes) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  *out = buf.str();
  return static_cast<bool>(in) || in.eof();
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  return static_cast<bool>(out);
}

// Why the start-up would refuse this product description, or nothing.
std::optional<std::string> ProductProblem(const std::string& bytes) {
  if (bytes.empty()) return "the product description is empty";
  ProductConfig config;
  std::vector<DependentItem> items;
  switch (ParseProductXml(bytes, true, ProductXmlDefaults{}, &config, &items)) {
    case ProductXmlResult::kParseError:
      return "the product description is not well-formed XML";
    case ProductXmlResult::kNoProduct:
      return "the product description has no <Product> root element";
    case ProductXmlResult::kOk:
      break;
  }
  return std::nullopt;
}

bool IsPng(const std::string& bytes) { return bytes.size() > 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0; }

// Packs the files of a folder (relative names, "/" separated) into a zip.
bool ZipFolder(const std::string& folder, const std::string& zipPath, std::string* problem) {
  int err = 0;
  zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) {
    *problem = "cannot create a skin archive";
    return false;
  }
  std::error_code ec;
  bool ok = true;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       ok && !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) {
      *problem = "the skin folder holds a symbolic link: " + it->path().string();
      ok = false;
    } else if (it->is_regular_file(ec)) {
      const std::string name = std::filesystem::relative(it->path(), folder, ec).generic_string();
      zip_source_t* s = zip_source_file(z, it->path().c_str(), 0, -1);
      if (!s || zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
        if (s) zip_source_free(s);
        *problem = "cannot add " + name + " to the skin archive";
        ok = false;
      }
    }
  }
  if (ec && ok) {
    *problem = "cannot read the skin folder: " + ec.message();
    ok = false;
  }
  if (!ok) {
    zip_discard(z);
    return false;
  }
  if (zip_close(z) != 0) {
    *problem = std::string("cannot write the skin archive: ") + zip_strerror(z);
    zip_discard(z);
    return false;
  }
  return true;
}

// Why this skin archive cannot be the window's skin, or nothing.
std::optional<std::string> SkinProblem(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  std::optional<std::string> problem;
  if (!z) {
    problem = std::string("the skin is not a zip archive: ") + zip_error_strerror(&error);
    if (src) zip_source_free(src);
  } else {
    if (zip_name_locate(z, "skin.xml", ZIP_FL_NOCASE) < 0) problem = "the skin archive has no skin.xml";
    zip_discard(z);
  }
  zip_error_fini(&error);
  return problem;
}

// Runs a program with arguments (no shell); true when it exits with 0.
bool Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Input {
  const char* option;
  const char* type;
  uint32_t id;
  std::string path;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string source, output;
  std::vector<Input> inputs = {
      {"--product", "XML", qel::kResProductXml, ""}, {"--skin", "ZIPRES", qel::kResSkinZip, ""},
      {"--banner", "PNG", qel::kResBanner, ""},      {"--icon", "ICON", qel::kResIcon, ""},
      {"--lang", "XML", qel::kResLangXml, ""},       {"--settings", "SETTINGS", qel::kResSettings, ""},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    }
    if (arg == "-o") {
      if (i + 1 >= argc || !output.empty()) return Usage();
      output = argv[++i];
      continue;
    }
    bool known = false;
    for (Input& in : inputs) {
      if (arg != in.option) continue;
      if (i + 1 >= argc || !in.path.empty()) return Usage();
      in.path = argv[++i];
      known = true;
    }
    if (known) continue;
    if (arg.starts_with("-") || !source.empty()) return Usage();
    source = arg;
  }
  if (source.empty() || output.empty() || inputs[0].path.empty()) return Usage();

  std::string section;
  std::vector<qel::ResourceEntry> entries;
  if (!qel::ReadElfSection(source, ".qelres", &section) || !qel::UnpackResources(section, &entries)) {
    return Refuse(source + " is no qel executable: it has no readable .qelres section");
  }
  std::string buildId;
  if (!qel::ReadElfSection(source, ".note.gnu.build-id", &buildId)) return Refuse(source + " has no build id");

  const std::string work = output + ".qel-brand.tmp";
  for (const Input& in : inputs) {
    if (in.path.empty()) continue;
    std::string bytes;
    std::error_code ec;
    if (std::string(in.option) == "--skin" && std::filesystem::is_directory(in.path, ec)) {
      std::string problem;
      const std::string zipPath = work + ".skin.zip";
      const bool zipped = ZipFolder(in.path, zipPath, &problem) && ReadFile(zipPath, &bytes);
      unlink(zipPath.c_str());
      if (!zipped) return Refuse(problem.empty() ? "cannot pack the skin folder " + in.path : problem);
    } else if (!ReadFile(in.path, &bytes)) {
      return Refuse(std::string("cannot read ") + in.option + " " + in.path);
    }
    std::optional<std::string> problem;
    const std::string option = in.option;
    if (option == "--product") {
      problem = ProductProblem(bytes);
    } else if (option == "--skin") {
      problem = SkinProblem(bytes);
    } else if (option == "--banner" || option == "--icon") {
      if (!IsPng(bytes)) problem = in.path + " is not a PNG picture";
    } else if (option == "--lang") {
      CLangManager lang;
      if (!lang.LoadLangText(bytes, std::string(CLangManager::kFileBrand)))
        problem = "the language file is refused: empty, too large, not well-formed or without a <Lang> root";
    } else if (option == "--settings") {
      qel::Settings settings;
      if (!settings.ApplyJson(bytes)) problem = "the settings are not a JSON object";
    }
    if (problem) return Refuse("refused " + in.path + ": " + *problem);

    bool replaced = false;
    for (qel::ResourceEntry& e : entries) {
      if (e.type == in.type && e.id == in.id) {
        e.bytes = bytes;
        replaced = true;
      }
    }
    if (!replaced) entries.push_back(qel::ResourceEntry{in.type, in.id, bytes});
  }

  const std::string image = work + ".qelres";
  if (!WriteFile(image, qel::PackResources(entries))) return Refuse("cannot write " + image);
  const bool copied = Run({"objcopy", "--remove-section=.qelres", "--add-section", ".qelres=" + image,
                           "--set-section-flags", ".qelres=noload,readonly", source, work});
  unlink(image.c_str());
  if (!copied) {
    unlink(work.c_str());
    return Refuse("objcopy could not write " + work);
  }

  // Read the result back before it takes the output's name.
  std::string newSection, newBuildId;
  std::vector<qel::ResourceEntry> readBack;
  bool same = qel::ReadElfSection(work, ".qelres", &newSection) && qel::UnpackResources(newSection, &readBack) &&
              readBack.size() == entries.size() && qel::ReadElfSection(work, ".note.gnu.build-id", &newBuildId) &&
              newBuildId == buildId;
  for (size_t i = 0; same && i < entries.size(); ++i) {
    same = readBack[i].type == entries[i].type && readBack[i].id == entries[i].id && readBack[i].bytes == entries[i].bytes;
  }
  struct stat st {};
  if (!same || stat(source.c_str(), &st) != 0 || chmod(work.c_str(), st.st_mode & 07777) != 0 ||
      rename(work.c_str(), output.c_str()) != 0) {
    unlink(work.c_str());
    return Refuse(same ? "cannot write " + output : "the written file does not hold the resources and build id it should");
  }
  for (const qel::ResourceEntry& e : entries) std::printf("%s %u %zu\n", e.type.c_str(), e.id, e.bytes.size());
  return 0;
}
