/*
 * Converts the saved choices to and from XML, and reads and writes whole files through a folder
 * that is held open. Both conversions walk one member table and work purely in memory. The file
 * functions handle plain bytes and know nothing of the XML, so neither pair calls the other.
 */
#include "app/RunConfigFile.h"

#include <cerrno>
#include <fcntl.h>
#include <pugixml.hpp>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/XmlText.h"
#include "platform/base/UserFolder.h"

namespace {

struct Member {
  const char* name;
  std::string RunConfig::*field;
};

// Both directions use this table: a new field needs a row to be saved and read, and the row order
// is the element order.
constexpr Member kMembers[] = {
    {"Status", &RunConfig::Status},
    {"JoinExp", &RunConfig::JoinExp},
    {"SelectLang", &RunConfig::SelectLang},
    {"InstallPath", &RunConfig::InstallPath},
    {"AgreeExtInstall", &RunConfig::AgreeExtInstall},
};

}  // namespace

bool ParseRunConfig(std::string_view bytes, RunConfig* config) {
  pugi::xml_document doc;
  if (!qel::xml::Load(bytes, &doc)) return false;
  const pugi::xml_node root = doc.child("config");
  if (!root) return false;
  for (const Member& m : kMembers) {
    std::string value;
    // A missing element leaves the caller's value, so defaults survive.
    if (qel::xml::ChildText(root, m.name, &value)) config->*m.field = value;
  }
  return true;
}

std::string SerializeRunConfig(const RunConfig& config) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("config");
  for (const Member& m : kMembers) {
    pugi::xml_node child = root.append_child(m.name);
    const std::string& value = config.*m.field;
    if (!value.empty()) child.append_child(pugi::node_pcdata).set_value(value.c_str());
  }
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // The declaration is already written by hand; the flag stops pugixml from adding a second one.
  doc.save(out, "\t", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

namespace {

// The folder of `path` held open by the rules of UserFolder, and the file's
// name in it.
qel::UserFolder FolderOf(const std::string& path, std::string* name) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || path[0] != '/') {
    errno = EINVAL;
    return {};
  }
  *name = path.substr(slash + 1);
  // For "/x" the part before the slash is empty, so the root is named explicitly.
  return qel::UserFolder::Open(slash == 0 ? "/" : path.substr(0, slash), false);
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& bytes) {
  std::string name;
  const qel::UserFolder folder = FolderOf(path, &name);
  if (!folder.Valid() || !qel::IsPlainName(name)) return false;
  // The temporary file shares the target's folder, so the rename replaces the target in one step;
  // the process id separates concurrent writers.
  const std::string tmp = name + ".tmp" + std::to_string(getpid());
  int fd = folder.OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Data must reach the disk before the rename makes it visible.
  bool ok = done == bytes.size() && fsync(fd) == 0;
  // close stands first so that it runs even after a failed write.
  ok = close(fd) == 0 && ok;
  if (!ok || !folder.Rename(tmp, name)) {
    // Unlink may change errno, and the caller needs the original cause.
    const int err = errno;
    folder.Unlink(tmp);
    errno = err;
    return false;
  }
  return true;
}

bool ReadSmallFile(const std::string& path, size_t maxBytes, std::string* bytes) {
  std::string name;
  const qel::UserFolder folder = FolderOf(path, &name);
  int fd = folder.OpenFile(name, O_RDONLY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= maxBytes;
  std::string data;
  if (ok) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) { ok = false; break; }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      // The file can grow after fstat, so the limit is checked again while reading.
      if (data.size() > maxBytes) { ok = false; break; }
    }
  }
  close(fd);
  if (ok) *bytes = std::move(data);
  return ok;
}
