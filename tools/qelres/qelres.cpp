// qelres: builds, lists and extracts the ".qelres" resource table.
//   qelres pack OUT TYPE:ID=FILE ...      write a section image
//   qelres list ELF                        list the resources of a built file
//   qelres extract ELF TYPE ID OUT         copy one resource out
// Re-branding a built executable: tools/qel-brand (one step).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Resources.h"

namespace {

// The file passes through a string stream as raw bytes, so NULs survive; an empty file gives an
// empty string and still returns true.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  *out = buf.str();
  return true;
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

int Usage() {
  std::cerr << "usage: qelres pack OUT TYPE:ID=FILE ...\n"
               "       qelres list ELF\n"
               "       qelres extract ELF TYPE ID OUT\n";
  return 2;
}

bool ParseId(const std::string& text, uint32_t* id) {
  // Checking for digits first rejects signs and spaces that stoul would accept. Nine digits at
  // most means 999999999, which fits 32 bits, so stoul cannot throw and the cast loses nothing.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *id = static_cast<uint32_t>(std::stoul(text));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string cmd = argv[1];
  if (cmd == "pack") {
    std::vector<qel::ResourceEntry> entries;
    for (int i = 3; i < argc; ++i) {
      std::string spec = argv[i];
      // The first colon and first '=' split the text: "PNG:101=a=b.png" gives type PNG, ID 101 and
      // file "a=b.png".
      size_t colon = spec.find(':'), eq = spec.find('=');
      qel::ResourceEntry e;
      // An '=' ahead of the colon, as in "a=b:1", must be refused before substr, because eq -
      // colon - 1 would wrap around.
      if (colon == std::string::npos || eq == std::string::npos || eq < colon ||
          !ParseId(spec.substr(colon + 1, eq - colon - 1), &e.id)) {
        std::cerr << "qelres: bad entry " << spec << "\n";
        return 2;
      }
      e.type = spec.substr(0, colon);
      if (!ReadFile(spec.substr(eq + 1), &e.bytes)) {
        std::cerr << "qelres: cannot read " << spec.substr(eq + 1) << "\n";
        return 1;
      }
      entries.push_back(std::move(e));
    }
    // OUT is opened only after every entry has parsed and loaded, so a bad one leaves an existing
    // file untouched.
    return WriteFile(argv[2], qel::PackResources(entries)) ? 0 : 1;
  }
  std::string section;
  std::vector<qel::ResourceEntry> entries;
  // Every command but pack gets here, so the ELF is read before the command name is checked.
  if (!qel::ReadElfSection(argv[2], ".qelres", &section) || !qel::UnpackResources(section, &entries)) {
    std::cerr << "qelres: " << argv[2] << " has no readable .qelres section\n";
    return 1;
  }
  if (cmd == "list") {
    for (const auto& e : entries) std::printf("%s %u %zu\n", e.type.c_str(), e.id, e.bytes.size());
    return 0;
  }
  if (cmd == "extract" && argc == 6) {
    uint32_t id = 0;
    if (!ParseId(argv[4], &id)) return Usage();
    // The first match wins. IDs compare as numbers, so "007" finds 7.
    for (const auto& e : entries) {
      if (e.type == argv[3] && e.id == id) return WriteFile(argv[5], e.bytes) ? 0 : 1;
    }
    std::cerr << "qelres: no resource " << argv[3] << " " << argv[4] << "\n";
    return 1;
  }
  return Usage();
}
