// The object-storage client: the signature pieces as pure functions, and
// PutObject against the simulator's storage, which checks every header,
// the signature, the token and Content-MD5.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <map>
#include <optional>

#include "net/CurlRequest.h"
#include "platform/ObjectStorage.h"
#include "tests/report/ReportFixture.h"

namespace qel::test {
namespace {

// Calls the helpers directly, without simulator or network, so a failure here points at how a
// piece is built or parsed and not at the transfer.
TEST(StorageSigning, Pieces) {
  // RFC 2202-style HMAC-SHA1 vector.
  EXPECT_EQ(StorageSignature("key", "The quick brown fox jumps over the lazy dog"), "3nybhbi3iqa8ino29wqQcBydtNk=");
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The headers go in unsorted and in mixed case. Content-Length is dropped, the x-oss- names come
  // out in lower case and sorted, and the resource keeps its blank: the signature covers the plain
  // key, not the percent-encoded one.
  EXPECT_EQ(StorageStringToSign("PUT", "MD5", "text/plain", "DATE",
                                {{"X-OSS-Meta-B", "2"}, {"Content-Length", "9"}, {"x-oss-security-token", "T"},
                                 {"x-oss-meta-a", "1"}},
                                "/bucket/a b.log"),
            "PUT\nMD5\ntext/plain\nDATE\nx-oss-meta-a:1\nx-oss-meta-b:2\nx-oss-security-token:T\n/bucket/a b.log");
  // The slash stays a separator, while the blank, "+" and "%" are encoded. The two bytes of the
  // last letter are encoded one by one, C3 BC giving %C3%BC.
  EXPECT_EQ(EncodeObjectKey("dir/a b+c%_~.log\xC3\xBC"), "dir/a%20b%2Bc%25_~.log%C3%BC");

  struct NameCase { const char* text; bool bucket; bool endpoint; };
  // The two rules differ: "ab" is too short for a bucket but valid as a host, and a dot or a port
  // is accepted only in an endpoint. Port 18443 passes, while 0, 99999 and an empty port do not.
  // "/" and "@" are refused in both, since inside a URL they would change which part is the host.
  const NameCase names[] = {
      {"qel-support", true, true},   {"ab", false, true},          {"-ab", false, false},  {"ab-", false, false},
      {"Upper", false, false},       {"a.b", false, true},         {"evil.com/x", false, false},
      {"r.oss.qel.test:18443", false, true}, {"r.oss.qel.test:0", false, false}, {"r.oss.qel.test:", false, false},
      {"r..test", false, false},     {"", false, false},           {"r.test:99999", false, false},
      {"a@b", false, false},
  };
  for (const NameCase& c : names) {
    EXPECT_EQ(IsValidBucketName(c.text), c.bucket) << c.text;
    EXPECT_EQ(IsValidEndpoint(c.text), c.endpoint) << c.text;
  }

  std::string code, message;
  // The message must come back with its XML entity resolved, "a &amp; b" as "a & b".
  EXPECT_TRUE(ParseStorageError(
      "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><Message>a &amp; b</Message></Error>", &code,
      &message));
  EXPECT_EQ(code, "SignatureDoesNotMatch");
  EXPECT_EQ(message, "a & b");
  // False is expected for empty text, an unclosed element, another root element, JSON, and an
  // error whose code is empty. A caller can therefore rely on a code being there when the result
  // is true.
  for (const char* bad : {"", "<Error>", "<Other><Code>x</Code></Other>", "{\"code\":1}", "<Error><Code/></Error>"}) {
    EXPECT_FALSE(ParseStorageError(bad, &code, &message)) << bad;
  }
}

// Helpers for tests that talk to storage. Credentials, Endpoint and Stored read settings that
// StartSim fills in, so StartSim has to run before them; File needs only the sandbox.
class ObjectStorageTest : public ReportTest {
 protected:
  // Credentials from the simulated support service.
  StorageCredentials Credentials() {
    const std::string base = Settings::Get().deployment.supportHost;
    const std::string body = std::string("{\"grant_type\":\"client_credentials\",\"app_secret\":\"") + kAppSecret + "\"}";
    const std::vector<std::string> headers = {"X-Client-Type: 1", "Content-Type: application/json",
                                              std::string("X-App-Key: ") + kAppKey, "X-Client-Sn: {S}",
                                              "X-Prod-Id: 41085", "X-Prod-Ver: 1.0.0.0"};
    // Two steps: the app secret buys an access token, and that token, sent as Bearer, buys the
    // storage credentials.
    JsonPtr token = ParseJson(CurlRequest(kCurlPost, base + "/v3/user/client/token", headers, true, false, body, nullptr));
    const std::string at = Text(cJSON_GetObjectItemCaseSensitive(token.get(), "data"), "access_token");
    JsonPtr cred = ParseJson(CurlRequest(kCurlGet, base + "/v1/support/oss/credential?op=w",
                                         {"Authorization: Bearer " + at}, true, false, "", nullptr));
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(cred.get(), "data");
    // A failed request does not stop here: Text turns a missing member into "<not a text>", which
    // then travels on as a credential.
    return {Text(data, "access_key_id"), Text(data, "access_key_secret"), Text(data, "security_token")};
  }

  // storageDomain already holds the port, so the result has the form
  // "qel-east-1.oss.qel.test:PORT" and a bucket name can be put in front of it with a dot.
  std::string Endpoint() const { return "qel-east-1." + Settings::Get().deployment.storageDomain; }

  // The caller owns the descriptor and has to close it. Each call writes to the same path.
  int File(const std::string& content) {
    const std::string path = box_.Path("tmp/upload.bin");
    Sandbox::WriteFile(path, content);
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }

  // Reads the object back with a GET that carries no credentials. Only a transport failure gives
  // "<error>"; a refusal by the storage is returned as its XML text, which the NoSuchKey check
  // below depends on.
  std::string Stored(const std::string& key) {
    int error = -1;
    std::string body = CurlRequest(kCurlGet, "https://qel-support." + Endpoint() + "/" + EncodeObjectKey(key), {},
                                   false, false, "", &error);
    return error == 0 ? body : "<error>";
  }
};

TEST_F(ObjectStorageTest, PutObjectIsCheckedAndStored) {
  StartSim();
  const StorageCredentials cred = Credentials();
  ASSERT_FALSE(cred.securityToken.empty());
  std::string content;
  // The pattern repeats every 26 bytes, which does not divide the usual block sizes. Content
  // shifted by 16384 bytes would be 4 letters off (16384 = 630 * 26 + 4), so a lost or swapped
  // block shows in the comparison.
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  const int fd = File(content);
  ASSERT_GE(fd, 0);

  ObjectStorage client(Endpoint(), cred);
  // PutObject only borrows fd: the later uploads in this test pass the same descriptor, and the
  // test closes it at the end. The key is given unencoded.
  PutObjectOutcome ok = client.PutObject("qel-support", "qel/logs/a b\xC3\xBC.log", fd);
  EXPECT_TRUE(ok.ok) << ok.errorCode << " " << ok.errorMessage;
  EXPECT_EQ(ok.bytes, content.size());
  EXPECT_EQ(Stored("qel/logs/a b\xC3\xBC.log"), content);
  auto puts = sim_->Requests(1, "storage");
  // At least one and not exactly one, because the GET made by Stored may be recorded by now too.
  // The PUT was sent before it and so comes first.
  ASSERT_GE(puts.size(), 1u);
  ASSERT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].target, "/qel/logs/a%20b%C3%BC.log");
  EXPECT_EQ(puts[0].Header("Host"), "qel-support." + Endpoint());
  EXPECT_EQ(puts[0].Header("x-oss-security-token"), cred.securityToken);
  // Only the part up to the colon is compared. The signature after it depends on the Date of the
  // request and differs from run to run.
  EXPECT_EQ(puts[0].Header("Authorization").rfind("OSS " + cred.accessKeyId + ":", 0), 0u);
  // An MD5 digest has 16 bytes, which base64 turns into 6 groups of 4 characters, 24 in all.
  EXPECT_EQ(puts[0].Header("Content-MD5").size(), 24u);

  struct Case {
    const char* what;
    StorageCredentials cred;
    long status;
    const char* code;
  };
  // Each row spoils one part of credentials that were just accepted, so the expected code belongs
  // to that part alone. An empty token is refused with the same code as a foreign one.
  const Case refused[] = {
      {"wrong secret", {cred.accessKeyId, cred.accessKeySecret + "x", cred.securityToken}, 403,
       "SignatureDoesNotMatch"},
      {"foreign token", {cred.accessKeyId, cred.accessKeySecret, "tok.0000"}, 403, "InvalidSecurityToken"},
      {"no token", {cred.accessKeyId, cred.accessKeySecret, ""}, 403, "InvalidSecurityToken"},
      {"unknown key id", {"STS.unknown", cred.accessKeySecret, cred.securityToken}, 403, "InvalidAccessKeyId"},
  };
  for (const Case& c : refused) {
    PutObjectOutcome o = ObjectStorage(Endpoint(), c.cred).PutObject("qel-support", "qel/logs/x.log", fd);
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_EQ(o.httpStatus, c.status) << c.what;
    EXPECT_EQ(o.errorCode, c.code) << c.what;
    EXPECT_FALSE(o.errorMessage.empty()) << c.what;
  }
  // The four refused uploads used this key, and none of them may have left an object behind.
  EXPECT_NE(Stored("qel/logs/x.log").find("<Code>NoSuchKey</Code>"), std::string::npos);

  // Names that would lead the upload elsewhere are refused before any request.
  const size_t before = sim_->Requests(7, "storage").size();  // the requests above, recorded
  // The 7 awaited above are the accepted PUT and its GET, the four refused PUTs and the GET after
  // them. Waiting for them first keeps a late record from being taken for a request made by the
  // calls below.
  for (const char* bucket : {"evil.example/x", "Upper", ""}) {
    PutObjectOutcome o = client.PutObject(bucket, "k", fd);
    EXPECT_EQ(o.errorCode, "InvalidBucketName") << bucket;
  }
  // The bucket is valid here, so the refusal comes from the slash in the endpoint: what follows it
  // would become part of the URL's path.
  EXPECT_EQ(ObjectStorage("qel-east-1.oss.qel.test/evil", cred).PutObject("qel-support", "k", fd).errorCode,
            "InvalidEndpoint");
  EXPECT_EQ(sim_->Requests(0, "storage").size(), before);
  close(fd);
}

TEST_F(ObjectStorageTest, ExpiredTokenAndSlowStorage) {
  // The negative lifetime makes the credentials expired as soon as they are issued, while key,
  // secret and signature still belong together.
  StartSim("\"expires_in_s\": -5");
  const int fd = File("log text\n");
  PutObjectOutcome o = ObjectStorage(Endpoint(), Credentials()).PutObject("qel-support", "qel/logs/x.log", fd);
  EXPECT_EQ(o.errorCode, "SecurityTokenExpired");
  EXPECT_EQ(o.httpStatus, 403);

  // A storage that never answers: the request time-out ends the upload.
  std::string error;
  ASSERT_TRUE(sim_->SetScenario(R"({"storage": {"rules": [{"method": "PUT", "stall_after": 0}]}})", &error)) << error;
  Settings::Mutable().timings.storageRequestMs = 700;
  const auto start = std::chrono::steady_clock::now();
  // Made-up credentials are enough, as this storage sends no answer that could judge them.
  o = ObjectStorage(Endpoint(), {"STS.x", "s", "t"}).PutObject("qel-support", "qel/logs/x.log", fd);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.errorCode, "RequestError");
  // The bound is far above the 700 ms limit, to allow for a slow machine, yet still catches a
  // client that ignores the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  close(fd);
}

// The storage checks each header: a correctly signed request, then the same
// with one thing changed, sent with libcurl directly.
TEST_F(ObjectStorageTest, StorageChecksEveryHeader) {
  StartSim();
  const StorageCredentials cred = Credentials();
  const std::string body = "the log\n";
  const std::string bodyMd5 = "e9ToyZaPNChkjtKPHEt/WA==";  // MD5 of "the log\n"
  const std::string url = "https://qel-support." + Endpoint() + "/qel/logs/h.log";

  // The two ways to alter a request act at different moments: signedMd5 goes in before signing, so
  // the signature still fits, while change is applied afterwards, so the signature no longer
  // covers what is sent.
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> change;  // header -> new value (nullopt: left out)
    bool chunked;
    const char* signedMd5;  // signed and sent instead of the body's MD5 when not null
    long status;
    const char* code;
  };
  const std::string date = HttpDate(time(nullptr));
  // The codes also pin the order of the storage's checks. A late Date or a missing Content-MD5
  // breaks the signature as well, yet its own code is expected, so those checks come first. The
  // same foreign digest gives SignatureDoesNotMatch when swapped in after signing, but BadDigest
  // when signed.
  const Case cases[] = {
      {"as signed", {}, false, nullptr, 200, ""},
      {"no Date", {{"Date", std::nullopt}}, false, nullptr, 403, "AccessDenied"},
      {"Date an hour late", {{"Date", HttpDate(time(nullptr) - 3600)}}, false, nullptr, 403, "RequestTimeTooSkewed"},
      {"no Content-MD5", {{"Content-MD5", std::nullopt}}, false, nullptr, 400, "InvalidArgument"},
      {"Content-MD5 not the one signed", {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}, false, nullptr, 403,
       "SignatureDoesNotMatch"},
      {"Content-MD5 of other bytes, signed", {}, false, "1B2M2Y8AsgTpgAmY7PhCfg==", 400, "BadDigest"},
      {"Content-MD5 not a digest, signed", {}, false, "bm8=", 400, "InvalidDigest"},
      {"Content-Type other than signed", {{"Content-Type", "text/plain"}}, false, nullptr, 403, "SignatureDoesNotMatch"},
      {"no Authorization", {{"Authorization", std::nullopt}}, false, nullptr, 403, "AccessDenied"},
      {"chunked body", {}, true, nullptr, 411, "MissingContentLength"},
  };
  for (const Case& c : cases) {
    const std::string md5 = c.signedMd5 ? c.signedMd5 : bodyMd5;
    std::map<std::string, std::optional<std::string>> h = {
        {"Content-MD5", md5}, {"Content-Type", "application/octet-stream"}, {"Date", date},
        {"x-oss-security-token", cred.securityToken}};
    // The signed resource starts with the bucket, although the URL carries the bucket in the host
    // name and not in the path.
    const std::string toSign = StorageStringToSign("PUT", md5, "application/octet-stream", date,
                                                   {{"x-oss-security-token", cred.securityToken}}, "/qel-support/qel/logs/h.log");
    h["Authorization"] = "OSS " + cred.accessKeyId + ":" + StorageSignature(cred.accessKeySecret, toSign);
    // A nullopt keeps the name in the map without a value; the loop below turns that into a header
    // left out.
    for (const auto& [name, value] : c.change) h[name] = value;

    CURL* curl = curl_easy_init();
    // An empty "Expect:" stops libcurl from adding that header itself and waiting for an interim
    // answer before it sends the body.
    curl_slist* lines = curl_slist_append(nullptr, "Expect:");
    for (const auto& [name, value] : h) {
      // "Name:" with nothing after it tells libcurl not to send that header, even one it would add
      // by itself. The list copies the text, so the temporary string may go.
      lines = curl_slist_append(lines, (value ? name + ": " + *value : name + ":").c_str());
    }
    if (c.chunked) lines = curl_slist_append(lines, "Transfer-Encoding: chunked");
    // libcurl expects HOST:PORT:ADDRESS here. Endpoint ends in the port, so appending the address
    // completes the entry, and the certificate is still checked against the host name.
    const std::string resolve = "qel-support." + Endpoint() + ":127.0.0.15";
    curl_slist* res = curl_slist_append(nullptr, resolve.c_str());
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, res);
    curl_easy_setopt(curl, CURLOPT_CAINFO, sim_->CaFile().c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    // libcurl keeps this pointer without copying, so body has to outlive the transfer. The option
    // alone would make a POST; the custom request above changes the method name to PUT.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    if (!c.chunked) curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines);
    // The plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning anything other than s * n would make libcurl abort the transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    // An HTTP refusal still counts as CURLE_OK, so this checks the transport alone and the status
    // is compared separately.
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << c.what;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The handle refers to both lists without copying them, so they are freed only after it is
    // gone.
    curl_easy_cleanup(curl);
    curl_slist_free_all(lines);
    curl_slist_free_all(res);
    EXPECT_EQ(status, c.status) << c.what << "\n" << answer;
    std::string code, message;
    if (c.status != 200) {
      EXPECT_TRUE(ParseStorageError(answer, &code, &message)) << c.what;
      EXPECT_EQ(code, c.code) << c.what;
    }
  }
  EXPECT_EQ(Stored("qel/logs/h.log"), body);
}

// A storage that takes the TLS handshake and part of the upload, then drops
// the connection: the upload fails promptly with a transport error. (The
// simulator reads a whole request before answering, so this peer is a plain
// TLS socket with the test certificate.)
TEST_F(ObjectStorageTest, StorageClosingMidUpload) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_TRUE(ctx);
  // The peer shows the simulator's kind of certificate, which the client verifies against the CA
  // file set below.
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, BuildPath("testca/server.pem").c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, BuildPath("testca/server.key").c_str(), SSL_FILETYPE_PEM), 1);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x7F000010);  // 127.0.0.16
  socklen_t len = sizeof addr;
  // The port is still 0 from the zeroed struct, so the system picks a free one; getsockname then
  // reads it back for the endpoint.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  const std::string hosts = box_.Path("tmp/hosts");
  Sandbox::WriteFile(hosts, "127.0.0.16 qel-support.qel-east-1.oss.qel.test\n");
  // StartSim is not used here, so the name lookup and the CA file are set by hand. TearDown
  // removes the variable again.
  setenv("QEL_HOSTS", hosts.c_str(), 1);
  Settings::Mutable().deployment.caBundle = BuildPath("testca/ca.pem");

  // Two endings: a plain close, then one that forces a connection reset.
  for (bool reset : {false, true}) {
    std::atomic<size_t> received{0};
    // The thread uses locals by reference, so it has to be joined before this round ends. The
    // socket is already listening, so a connection made before the thread polls simply waits in
    // the queue.
    std::thread peer([&] {
      pollfd p{listener, POLLIN, 0};
      // The limit lets the thread end, and the join below return, even if the client never
      // connects.
      if (poll(&p, 1, 10000) != 1) return;
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      char buf[16384];
      if (SSL_accept(ssl) == 1) {
        // Stops at the first read that brings the total to 262144 bytes or more, request headers
        // included. The file is 32 times that size, so most of it is still unsent.
        while (received < 256 * 1024) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          received += static_cast<size_t>(n);
        }
      }
      if (reset) {
        // Lingering switched on with a time of 0 makes close send a reset. It has to be set before
        // the close.
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      // No TLS shutdown is sent first, so the client sees the stream cut off. SSL_free leaves the
      // socket open, hence the separate close.
      SSL_free(ssl);
      close(fd);
    });
    const int fd = File(std::string(8 << 20, 'z'));
    const auto start = std::chrono::steady_clock::now();
    PutObjectOutcome o = ObjectStorage("qel-east-1.oss.qel.test:" + std::to_string(port), {"STS.x", "s", "t"})
                             .PutObject("qel-support", "qel/logs/big.log", fd);
    peer.join();
    close(fd);
    EXPECT_FALSE(o.ok) << (reset ? "reset" : "close");
    EXPECT_EQ(o.errorCode, "RequestError") << o.errorMessage;
    // 0 means that no HTTP answer arrived.
    EXPECT_EQ(o.httpStatus, 0);
    // A failed handshake would give RequestError as well; the byte count proves that the failure
    // came during the upload.
    EXPECT_GE(received.load(), size_t{256 * 1024}) << "the upload had begun";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  close(listener);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace qel::test
