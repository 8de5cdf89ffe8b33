/*
 * Uploads one regular file to an object store with a signed HTTPS PUT. PutObject checks its input,
 * hashes the file, signs the text laid out by StorageStringToSign, and lets libcurl pull the body
 * through ReadBody while KeepAnswer collects the reply. The digest, content type, date and token
 * are both signed and sent, so the two uses must stay identical. The file is read twice, once for
 * the digest and once for the body, up to a size taken once beforehand.
 */
#include "platform/ObjectStorage.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <pugixml.hpp>

#include "platform/CurlProxy.h"
#include "platform/Resolver.h"
#include "platform/Settings.h"
#include "platform/base/Utf8.h"

namespace qel {
namespace {

// The answer of a put is a short XML text at most; more is not kept.
constexpr size_t kMaxAnswer = 64 * 1024;
constexpr const char* kContentType = "application/octet-stream";
constexpr size_t kHashBlock = 256 * 1024;

// Reports all n bytes as taken even when some are dropped, because a smaller count makes libcurl
// abort the transfer. With 65000 bytes held and 1000 arriving, 536 are kept.
size_t KeepAnswer(char* data, size_t size, size_t count, void* user) {
  auto* text = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (text->size() < kMaxAnswer) text->append(data, std::min(n, kMaxAnswer - text->size()));
  return n;
}

// State shared by PutObject and ReadBody for one transfer. libcurl reports the same abort for both
// read failures, so shrunk and readErrno carry the real reason back. offset never passes size, and
// the descriptor is only borrowed.
struct BodySource {
  int fd = -1;
  uint64_t size = 0;
  uint64_t offset = 0;
  bool shrunk = false;
  int readErrno = 0;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* src = static_cast<BodySource*>(user);
  const uint64_t left = src->size - src->offset;
  // The body ends at the hashed size, not at the end of the file: if 10 bytes were hashed and the
  // file has since grown to 15, 10 are sent.
  if (left == 0) return 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left, size * count));
  ssize_t got;
  do {
    // pread leaves the descriptor's position alone, so a retry after EINTR asks for the same bytes
    // again.
    got = pread(src->fd, buffer, want, static_cast<off_t>(src->offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    src->readErrno = errno;
    return CURL_READFUNC_ABORT;
  }
  if (got == 0) {  // the file is shorter than when its digest was taken
    src->shrunk = true;
    // Returning 0 here would look like a normal end of the body, although a longer one was
    // announced.
    return CURL_READFUNC_ABORT;
  }
  src->offset += static_cast<uint64_t>(got);
  return static_cast<size_t>(got);
}

// MD5 of the first `size` bytes of the file; false when they cannot be read.
bool FileMd5Prefix(int fd, uint64_t size, unsigned char digest[16]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
    // EVP_MD_CTX_free accepts null, so this branch serves both a failed allocation and a failed
    // init.
    EVP_MD_CTX_free(ctx);
    return false;
  }
  std::vector<char> block(kHashBlock);
  uint64_t done = 0;
  bool ok = true;
  while (ok && done < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, block.size()));
    ssize_t got = pread(fd, block.data(), want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 before size is reached is a failure, as the digest must cover exactly size
    // bytes. An empty file skips the loop and gets the digest of no input.
    ok = got > 0 && EVP_DigestUpdate(ctx, block.data(), static_cast<size_t>(got)) == 1;
    done += got > 0 ? static_cast<uint64_t>(got) : 0;
  }
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == 16;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool IsLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// min must be at least 1, because front() and back() need a character. Upper-case letters are
// refused.
bool IsLabel(std::string_view label, size_t min) {
  if (label.size() < min || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), IsLabelChar);
}

std::string StdBase64(std::string_view bytes) {
  // Every started group of 3 bytes takes 4 characters, and EVP_EncodeBlock adds a NUL: a 16-byte
  // digest needs 4 * 6 + 1 = 25 bytes, and the resize then cuts the text to 24.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

PutObjectOutcome Fail(const char* code, std::string message) {
  PutObjectOutcome o;
  o.errorCode = code;
  o.errorMessage = std::move(message);
  return o;
}

}  // namespace

ObjectStorage::ObjectStorage(std::string endpoint, StorageCredentials credentials)
    : endpoint_(std::move(endpoint)), credentials_(std::move(credentials)) {}

void ObjectStorage::GlobalInit() {
  // libcurl's global setup must not be run by two threads at once in general; call_once makes
  // concurrent first uploads wait for a single run.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Blocks until the transfer ends. fd stays the caller's: it must be readable, and neither its
// position nor its open state is changed. Names and credentials are checked before any file data
// is read.
PutObjectOutcome ObjectStorage::PutObject(const std::string& bucket, const std::string& key, int fd) const {
  if (!IsValidBucketName(bucket)) return Fail("InvalidBucketName", "the bucket name is not valid");
  if (!IsValidEndpoint(endpoint_)) return Fail("InvalidEndpoint", "the endpoint is not a host name");
  if (key.empty() || key.size() > 1023 || key.front() == '/' || key.find('\0') != std::string::npos) {
    return Fail("InvalidObjectName", "the object key is not valid");
  }
  for (const std::string* field : {&credentials_.accessKeyId, &credentials_.securityToken}) {
    // The explicit length 3 keeps the NUL in the set. These values go into header lines, where a
    // line break would start another header and a NUL would cut the line short. The secret is not
    // checked here because it only keys the HMAC and is never sent.
    if (field->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      return Fail("InvalidArgument", "a credential holds a line break");
    }
  }
  if (credentials_.accessKeyId.empty() || credentials_.accessKeySecret.empty()) {
    return Fail("InvalidArgument", "the credentials are incomplete");
  }
  struct stat st{};
  // Only a regular file has a size known up front and can be read a second time from the start.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail("InvalidArgument", "not a regular file");

  BodySource body;
  body.fd = fd;
  body.size = static_cast<uint64_t>(st.st_size);
  unsigned char digest[16];
  if (!FileMd5Prefix(fd, body.size, digest)) return Fail("ReadError", "the file cannot be read");
  const std::string md5 = StdBase64(std::string_view(reinterpret_cast<const char*>(digest), 16));
  // Taken once, because two calls could fall into different seconds and the signed date would
  // differ from the one sent.
  const std::string date = HttpDate(time(nullptr));
  // The signature covers the raw key while the URL carries the encoded one: for the key "a b" the
  // signed text ends in "/a b" and the URL in "/a%20b".
  const std::string resource = "/" + bucket + "/" + key;
  std::vector<std::pair<std::string, std::string>> ossHeaders;
  if (!credentials_.securityToken.empty()) ossHeaders.emplace_back("x-oss-security-token", credentials_.securityToken);
  const std::string signature = StorageSignature(
      credentials_.accessKeySecret, StorageStringToSign("PUT", md5, kContentType, date, ossHeaders, resource));

  const std::string host = bucket + "." + endpoint_;  // host[:port]
  const std::string url = "https://" + host + "/" + EncodeObjectKey(key);

  ObjectStorage::GlobalInit();
  CURL* h = curl_easy_init();
  if (!h) return Fail("ClientError", "curl init failed");
  const Settings& settings = Settings::Get();

  curl_slist* lines = nullptr;
  const std::string headerLines[] = {
      "Content-MD5: " + md5, std::string("Content-Type: ") + kContentType, "Date: " + date,
      "Authorization: OSS " + credentials_.accessKeyId + ":" + signature,
      "Expect:",  // no 100-continue round trip
  };
  // curl_slist_append copies the text, so the temporary strings need not outlive the call.
  for (const std::string& line : headerLines) lines = curl_slist_append(lines, line.c_str());
  for (const auto& [name, value] : ossHeaders) lines = curl_slist_append(lines, (name + ": " + value).c_str());

  // Through the proxy for the URL when there is one (the storage host is
  // then not resolved here), else to the addresses of our resolver
  // (QEL_HOSTS first).
  std::string name = host;
  std::string port = "443";
  // IsValidEndpoint has already limited the endpoint to one colon and a port from 1 to 65535, so
  // the number fits uint16_t.
  if (size_t colon = host.find(':'); colon != std::string::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  std::optional<ProxyServer> proxy;
  if (!SetCurlProxy(h, ProxyEnvironment::Current(), "https", AsciiLower(name),
                    static_cast<uint16_t>(std::atoi(port.c_str())), &proxy)) {
    // SetCurlProxy returns false only after it has chosen and stored a proxy, so proxy holds a
    // value here. From this point each early return must free the header list and the handle
    // itself.
    curl_slist_free_all(lines);
    curl_easy_cleanup(h);
    return Fail("RequestError", "the proxy " + proxy->Name() + " does not resolve");
  }
  curl_slist* resolve = nullptr;
  if (!proxy) {
    std::vector<uint32_t> addresses = ResolveIPv4(name);
    if (addresses.empty()) {
      curl_slist_free_all(lines);
      curl_easy_cleanup(h);
      return Fail("RequestError", "the storage host does not resolve");
    }
    // The entry has the form name:port:address,address and replaces libcurl's own lookup. The URL
    // keeps the name, so the Host header and the certificate check still use it.
    std::string entry = name + ":" + port + ":";
    for (size_t i = 0; i < addresses.size(); ++i) entry += (i ? "," : "") + Ipv4ToText(addresses[i]);
    resolve = curl_slist_append(nullptr, entry.c_str());
  }

  std::string answer;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Upload mode makes the request a PUT, the verb that was signed, and the size below becomes its
  // Content-Length.
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(h, CURLOPT_READDATA, &body);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines);
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, KeepAnswer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  // A redirect is not followed; its status is outside 2xx and ends in the error handling below.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // The pinned addresses are IPv4. With a proxy the option is left alone, since SetCurlProxy may
  // have set it for an IPv6 proxy.
  if (!proxy) curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.timings.storageConnectMs));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timings.storageRequestMs));
  // Keeps libcurl from using signals for timeouts, which is needed in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!settings.deployment.caBundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.deployment.caBundle.c_str());

  const CURLcode code = curl_easy_perform(h);
  PutObjectOutcome out;
  // This is the file's size, also after a failure, and not a count of bytes sent.
  out.bytes = body.size;
  // The status must be read before the handle is freed. The two lists go last, because libcurl
  // uses them without copying while the handle lives.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.httpStatus);
  curl_easy_cleanup(h);
  curl_slist_free_all(lines);
  curl_slist_free_all(resolve);

  if (code != CURLE_OK) {
    // The flags set by ReadBody are checked first, as the curl code alone says only that a
    // callback aborted.
    out.errorCode = body.shrunk || body.readErrno ? "ReadError" : "RequestError";
    out.errorMessage = body.shrunk ? "the file became shorter during the upload" : curl_easy_strerror(code);
    if (proxy && !body.shrunk) out.errorMessage += " (through the proxy " + proxy->Name() + ")";
    return out;
  }
  if (out.httpStatus >= 200 && out.httpStatus <= 299) {
    out.ok = true;
    return out;
  }
  // When the reply has no usable error document, the status stands in for the code, for example
  // "HttpStatus502".
  if (!ParseStorageError(answer, &out.errorCode, &out.errorMessage)) {
    out.errorCode = "HttpStatus" + std::to_string(out.httpStatus);
    out.errorMessage = "the storage answered without an error document";
  }
  return out;
}

// Each of the first four fields takes one line, even when empty, and the resource ends the text
// without a newline. Only x-oss- headers are included.
std::string StorageStringToSign(std::string_view verb, std::string_view contentMd5, std::string_view contentType,
                                std::string_view date, const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view resource) {
  std::vector<std::pair<std::string, std::string>> oss;
  for (const auto& [name, value] : headers) {
    std::string lower = AsciiLower(name);
    if (lower.rfind("x-oss-", 0) == 0) oss.emplace_back(std::move(lower), value);
  }
  // Sorting follows the lower-casing, so the caller's order and spelling of names do not matter:
  // "X-Oss-B" and "x-oss-a" come out as x-oss-a, x-oss-b.
  std::sort(oss.begin(), oss.end());
  std::string text;
  text.append(verb).append("\n").append(contentMd5).append("\n").append(contentType).append("\n");
  text.append(date).append("\n");
  for (const auto& [name, value] : oss) text.append(name).append(":").append(value).append("\n");
  text.append(resource);
  return text;
}

std::string StorageSignature(std::string_view secret, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len)) {
    return std::string();
  }
  // The raw 20 bytes of the HMAC-SHA1 are encoded, not their hex form, which gives 28 characters.
  return StdBase64(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string HttpDate(time_t when) {
  // Fixed English names are used because strftime would follow the process locale, while HTTP
  // dates are always in English.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&when, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
           kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string EncodeObjectKey(std::string_view key) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, so each byte of a UTF-8 character gets its own escape: "é" becomes "%C3%A9".
  // The unsigned type keeps c >> 4 within the table for bytes above 127. Slashes stay, so the key
  // keeps its path form.
  for (unsigned char c : key) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A bucket name has 3 to 63 characters and no dot, so it adds exactly one label in front of the
// endpoint.
bool IsValidBucketName(std::string_view bucket) { return IsLabel(bucket, 3); }

bool IsValidEndpoint(std::string_view endpoint) {
  std::string_view host = endpoint;
  if (size_t colon = endpoint.find(':'); colon != std::string_view::npos) {
    host = endpoint.substr(0, colon);
    std::string_view port = endpoint.substr(colon + 1);
    // At most five digits reach std::stol, so it cannot throw. A second colon lands in the port
    // text and fails the digit check.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const long p = std::stol(std::string(port));
    if (p < 1 || p > 65535) return false;
  }
  if (host.empty() || host.size() > 253) return false;
  for (size_t start = 0;;) {
    size_t dot = host.find('.', start);
    if (!IsLabel(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start), 1)) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    // After a trailing dot start equals host.size(); substr then gives an empty label, which
    // IsLabel refuses. "a." and "a..b" are both rejected this way.
    start = dot + 1;
  }
}

// Leaves both outputs untouched unless an Error root element is found. Missing children read as
// empty text, so a document without a code returns false although *message may have been set.
bool ParseStorageError(std::string_view xml, std::string* code, std::string* message) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) return false;
  pugi::xml_node error = doc.child("Error");
  if (!error) return false;
  *code = error.child("Code").text().get();
  *message = error.child("Message").text().get();
  return !code->empty();
}

}  // namespace qel
