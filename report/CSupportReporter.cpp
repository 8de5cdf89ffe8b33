/*
 * Supplies the storage and ticket steps of a support session. PrepareStorage trades the access
 * token for temporary credentials and fills the storage members; UploadFile uses them to store a
 * file and notes its size in uploadedSizes_; SubmitReport pairs each path with that size and posts
 * the document BuildTicket makes. The steps depend on that order, and SetReport has to come before
 * SubmitReport for the ticket to carry its texts.
 */
#include "report/CSupportReporter.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "app/log/CSimpleLog.h"
#include "platform/ObjectStorage.h"
#include "platform/Settings.h"
#include "platform/base/Paths.h"
#include "platform/base/UniqueFd.h"
#include "sysenv/FileUtil.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// A double because cJSON stores numbers that way; a whole number below 2^53 is held exactly.
constexpr double kTicketFormId = 10310875932697.0;

// A missing member, one of another type or a null object all give an empty string.
std::string StringMember(const cJSON* object, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(m) ? m->valuestring : std::string();
}

// Decimal digits at the start of the text; 0 without any.
double DecimalOrZero(const std::string& text) {
  // Stops at the first other character: "12a3" gives 12, "a3" gives 0.
  double v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

void CSupportReporter::SetReport(const std::string& title, const std::string& contents, const std::string& contact) {
  title_ = title;
  contents_ = contents;
  contact_ = contact;
  QLOG_INFO("contact: %s", contact_.c_str());
  QLOG_INFO("content: %s", contents_.c_str());
}

bool CSupportReporter::PrepareStorage() {
  if (accessToken_.empty()) {
    QLOG_ERROR("request token failed!");
    return false;
  }
  const std::string answer =
      ServiceRequest("/v1/support/oss/credential?op=w", false, {"Authorization: Bearer " + accessToken_}, "");
  const int code = AnswerCode(answer);
  if (code != 0) {
    QLOG_ERROR("get oss auth failed! code=[%d].", code);
    return false;
  }
  JsonPtr doc(cJSON_ParseWithLength(answer.data(), answer.size()), cJSON_Delete);
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(doc.get(), "data");
  bucket_ = StringMember(data, "bucket");
  region_ = StringMember(data, "region");
  accessKeyId_ = StringMember(data, "access_key_id");
  accessKeySecret_ = StringMember(data, "access_key_secret");
  securityToken_ = StringMember(data, "security_token");
  uploadFolder_ = StringMember(data, "upload_dir");

  // Leading dots are dropped so that exactly one joins the parts: "r1" and ".store.test" give
  // "r1.store.test".
  std::string domain = qel::Settings::Get().deployment.storageDomain;
  while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  storageEndpoint_ = region_ + "." + domain;
  return true;
}

// Walks the path one folder at a time, each opened relative to the descriptor of the one before.
// O_NOFOLLOW on a single open() would cover only the last component and still follow links among
// the folders.
int CSupportReporter::OpenUserFile(const std::string& path) {
  if (path.empty() || path.front() != '/') return -1;
  qel::UniqueFd dir(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t start = 1;
  while (dir.Valid()) {
    const size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file test
      // below then turns it away. A path ending in "/" has an empty last part and fails.
      qel::UniqueFd fd(part.empty() ? -1
                                    : openat(dir.Get(), part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st{};
      const uid_t user = qel::GetActingUser().uid;
      // fstat examines the opened file itself, so replacing the path afterwards can't change what
      // was checked. Release passes the descriptor to the caller, who must close it.
      if (fd.Valid() && fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == user || st.st_uid == 0)) {
        return fd.Release();
      }
      return -1;
    }
    start = slash + 1;
    // "//" and "." stay in the current folder: "/a//./b" opens a, then b.
    if (part.empty() || part == ".") continue;
    // The argument is evaluated first, while the old descriptor is still open. A failed open
    // leaves dir invalid, which ends the loop with -1.
    dir.Reset(openat(dir.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return -1;
}

bool CSupportReporter::UploadFile(const std::string& localPath, const std::string& objectName) {
  // Joined without a separator, just as BuildTicket forms "path"; the two must stay the same or
  // the ticket names an object that does not exist.
  const std::string key = uploadFolder_ + objectName;
  qel::PutObjectOutcome outcome;
  const int fd = OpenUserFile(localPath);
  if (fd < 0) {
    outcome.errorCode = "OpenError";
    outcome.errorMessage = "the file cannot be opened";
  } else {
    qel::ObjectStorage client(storageEndpoint_, {accessKeyId_, accessKeySecret_, securityToken_});
    outcome = client.PutObject(bucket_, key, fd);
    close(fd);
  }
  if (!outcome.ok) {
    QLOG_ERROR("send file failed! path=[%s], code=[%s][%s].", key.c_str(), outcome.errorCode.c_str(),
               outcome.errorMessage.c_str());
    return false;
  }
  uploadedSizes_[localPath] = outcome.bytes;
  return true;
}

std::string CSupportReporter::BuildTicket(const std::vector<std::pair<std::string, uint64_t>>& files,
                                          const std::string& fileType) const {
  // Serves as both a value and a member name: a contact with "@" yields "contact_type":"email" and
  // an "email" member. Anything else, even an empty contact, is filed under "mobile".
  const char* contactType = contact_.find('@') != std::string::npos ? "email" : "mobile";
  JsonPtr doc(cJSON_CreateObject(), cJSON_Delete);
  cJSON* t = doc.get();
  cJSON_AddStringToObject(t, "title", title_.c_str());
  cJSON_AddStringToObject(t, "contents", contents_.c_str());
  cJSON_AddStringToObject(t, "contact_type", contactType);
  cJSON_AddStringToObject(t, contactType, contact_.c_str());
  cJSON_AddNumberToObject(t, "product_id", DecimalOrZero(productId_));
  cJSON_AddStringToObject(t, "product_version", productVersion_.c_str());
  cJSON_AddNumberToObject(t, "ticket_form_id", kTicketFormId);
  cJSON* list = cJSON_AddArrayToObject(t, "attachment");
  for (const auto& [path, size] : files) {
    // The name is rebuilt, not handed over from the upload. It matches because the sign and
    // session time are const for the session.
    const std::string name = MakeObjectName(GetFileNameOfPath(path, true));
    cJSON* a = cJSON_CreateObject();
    cJSON_AddStringToObject(a, "path", (uploadFolder_ + name).c_str());
    cJSON_AddStringToObject(a, "file_name", name.c_str());
    cJSON_AddNumberToObject(a, "file_size", static_cast<double>(size));
    cJSON_AddStringToObject(a, "file_type", fileType.c_str());
    cJSON_AddStringToObject(a, "region", region_.c_str());
    cJSON_AddStringToObject(a, "bucket", bucket_.c_str());
    // The array takes ownership of the entry, so deleting doc frees it too.
    cJSON_AddItemToArray(list, a);
  }
  char* text = cJSON_PrintUnformatted(t);
  std::string out = text ? text : "";
  cJSON_free(text);
  return out;
}

bool CSupportReporter::SubmitReport(const std::vector<std::string>& uploadedPaths, const std::string& fileType) {
  // Without a stored file no ticket is requested, and SendLogFiles reports failure.
  if (uploadedPaths.empty()) return false;
  QLOG_INFO("report support.");
  std::vector<std::pair<std::string, uint64_t>> files;
  for (const std::string& path : uploadedPaths) {
    // The size of the object as stored: a log that grew since is not
    // described by its size now.
    auto it = uploadedSizes_.find(path);
    // Stays 0 when the path has no recorded upload and stat fails as well; the file is still
    // listed.
    uint64_t size = 0;
    struct stat st{};
    if (it != uploadedSizes_.end()) {
      size = it->second;
    } else if (stat(path.c_str(), &st) == 0) {
      size = static_cast<uint64_t>(st.st_size);
    }
    files.emplace_back(path, size);
  }
  const std::string answer = ServiceRequest(
      "/v1/support/tickets", true, {"Authorization: Bearer " + accessToken_, "Content-Type: application/json"},
      BuildTicket(files, fileType));
  const int code = AnswerCode(answer);
  if (code != 0) {
    QLOG_ERROR("report support failed! code=[%d].", code);
    return false;
  }
  return true;
}
