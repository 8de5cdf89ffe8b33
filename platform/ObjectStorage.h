// The object-storage client of the error report: PutObject of one local file
// with the provider's header signature and a temporary security token, over
// libcurl (HTTPS only, certificate chain and host name verified against
// deployment.caBundle or the system store), OpenSSL for MD5, HMAC-SHA1 and
// Base64.
//
// A request goes to https://BUCKET.ENDPOINT/KEY (virtual-hosted style),
// ENDPOINT being "REGION.DOMAIN[:port]". It carries
//   Content-MD5:  Base64 of the MD5 of the body, so the storage checks it
//   Content-Type: application/octet-stream
//   Date:         the current time in the HTTP date form (GMT)
//   x-oss-security-token: the temporary token
//   Authorization: "OSS " + access key id + ":" + signature
// where signature = Base64(HMAC-SHA1(access key secret, StringToSign)) and
// StringToSign = VERB "\n" Content-MD5 "\n" Content-Type "\n" Date "\n"
// + every x-oss- header as "name:value\n" (lower-case names, sorted)
// + "/" BUCKET "/" KEY (the key not percent-encoded).
//
// The body is streamed from the descriptor, never read whole into memory:
// its size and MD5 are taken first (of the bytes present then, so a file
// that grows meanwhile is sent as it was), then exactly those bytes are
// sent; a file that shrinks meanwhile fails the upload. Time-outs:
// timings.storageConnectMs to connect, timings.storageRequestMs for the
// whole request. Nothing here logs secrets; the caller logs the outcome.
// Thread-safe: every PutObject uses its own handle.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

struct StorageCredentials {
  std::string accessKeyId;
  std::string accessKeySecret;  // secret: never logged, never sent
  std::string securityToken;    // secret: sent only in its header, never logged
};

struct PutObjectOutcome {
  bool ok = false;
  long httpStatus = 0;       // 0 when no answer arrived
  std::string errorCode;     // the storage's <Code>, or our own text for a local or transport failure
  std::string errorMessage;  // the storage's <Message>, or a description
  uint64_t bytes = 0;        // the body size sent (of a successful upload: the object's size)
};

class ObjectStorage {
 public:
  // endpoint: "REGION.DOMAIN" with an optional ":port".
  ObjectStorage(std::string endpoint, StorageCredentials credentials);

  // The library's once-per-process preparation (libcurl's global state).
  static void GlobalInit();

  // Stores the regular file open on `fd` (read with pread from offset 0;
  // the descriptor is not closed) as bucket/key.
  PutObjectOutcome PutObject(const std::string& bucket, const std::string& key, int fd) const;

 private:
  std::string endpoint_;
  StorageCredentials credentials_;
};

// --- the protocol pieces, pure functions ---

// The signed text (see above). `headers`: every header of the request as
// (name, value); only the x-oss- ones (any case) are taken.
std::string StorageStringToSign(std::string_view verb, std::string_view contentMd5, std::string_view contentType,
                                std::string_view date, const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view resource);
// Base64(HMAC-SHA1(secret, text)).
std::string StorageSignature(std::string_view secret, std::string_view text);
// "Sun, 06 Nov 1994 08:49:37 GMT", independent of the locale.
std::string HttpDate(time_t when);
// The key as a URL path: every byte but letters, digits, "-", ".", "_", "~"
// and "/" as %XY.
std::string EncodeObjectKey(std::string_view key);
// A bucket name: 3 to 63 of a-z, 0-9 and "-", not beginning or ending with "-".
bool IsValidBucketName(std::string_view bucket);
// An endpoint: dot-separated labels of a-z, 0-9 and "-" (each 1 to 63, not
// beginning or ending with "-"), optionally ":" and a port 1..65535.
bool IsValidEndpoint(std::string_view endpoint);
// Reads <Error><Code>..</Code><Message>..</Message></Error>; false when the
// text is not such a document.
bool ParseStorageError(std::string_view xml, std::string* code, std::string* message);

}  // namespace qel
