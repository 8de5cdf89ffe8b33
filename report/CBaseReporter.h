// One session with the vendor's support service: the client identity sent
// to it, the token request, the support API requests with their fallback
// host, the naming of uploaded files and the fixed order of a report's
// steps (token, storage credentials, uploads, ticket). The storage and
// ticket steps are the subclass's (CSupportReporter).
//
// A session lives on the stack of the thread that reports, for one report;
// every call blocks (CurlRequest's time-outs, the storage client's). Used
// from one thread. The access token and every secret stay in memory only:
// nothing here logs, writes or passes them on a command line.
#pragma once

#include <string>
#include <vector>

class CBaseReporter {
 public:
  CBaseReporter();
  virtual ~CBaseReporter();
  CBaseReporter(const CBaseReporter&) = delete;
  CBaseReporter& operator=(const CBaseReporter&) = delete;

  // true when storage credentials were obtained.
  virtual bool PrepareStorage() = 0;
  // true when the local file was stored under upload folder + objectName.
  virtual bool UploadFile(const std::string& localPath, const std::string& objectName) = 0;
  // true when the ticket naming the uploaded files was created.
  virtual bool SubmitReport(const std::vector<std::string>& uploadedPaths, const std::string& fileType) = 0;

  // One request to the support API: support host + path (a trailing "/"
  // of the host is not doubled), POST or GET, the header lines, forced
  // HTTP/1.0. When the answer's integer "code" is not 0 (a missing code or
  // an answer that is not JSON counts as -1) the same request goes once to
  // the fallback host, whose answer is the result whatever it holds.
  std::string ServiceRequest(const std::string& path, bool isPost, const std::vector<std::string>& headerLines,
                             const std::string& body);
  // The "access_token" of the token request's "data"; empty on failure.
  std::string GetAccessToken();
  // client sign + "_" + session time + "_" + fileName, every blank "_".
  std::string MakeObjectName(const std::string& fileName) const;
  // The whole report: token, credentials, QEL's log and the extra file (when
  // its path names an existing file; may be empty), ticket. true when the
  // ticket was created.
  bool SendLogFiles(const std::string& extraFile);

  void SetProductId(const std::string& id) { productId_ = id; }
  void SetProductVersion(const std::string& version) { productVersion_ = version; }
  const std::string& ClientSign() const { return clientSign_; }
  const std::string& SessionTime() const { return sessionTime_; }

  // The integer "code" of a JSON answer; -1 when the text is not a JSON
  // object or has no integral number "code".
  static int AnswerCode(const std::string& answer);
  // Base URL + path, one "/" between them.
  static std::string JoinUrl(const std::string& base, const std::string& path);
  // QEL's own log file in the user's temporary folder.
  static std::string QelLogPath();

 protected:
  const std::string serviceProductId_;  // "41085", sent as X-Prod-Id
  const std::string clientSign_;
  const std::string sessionTime_;       // seconds since 1970, decimal
  std::string productId_;
  std::string productVersion_;
  std::string accessToken_;             // secret
  std::string uploadFolder_;
  std::string accessKeyId_;
  std::string accessKeySecret_;         // secret
  std::string storageEndpoint_;         // "REGION.DOMAIN[:port]"
  std::string bucket_;
  std::string securityToken_;           // secret
  std::string region_;
  bool initialised_ = false;
};
