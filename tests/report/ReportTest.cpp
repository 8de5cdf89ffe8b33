// The whole error report against the simulator's support service and
// object storage: the requests in order with their headers and bodies, the
// fallback host, the uploads and the ticket, the refusals of the storage,
// bad answers of the service, the 10-second rule, and that no secret ends
// up in the log or in a file.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "report/ReportInstallFailure.h"
#include "telemetry/TrackRecord.h"
#include "tests/report/ReportFixture.h"
#include "tools/vendor-sim/SupportCredentials.h"

namespace qel::test {
namespace {

// What the hooks record during one report. They hold a pointer to it, so it has to outlive the
// ReportInstallFailure call.
struct Calls {
  std::vector<std::string> order;
  // The start value is one no test expects, so a hide hook that never ran cannot pass for "0
  // requests".
  size_t requestsWhenHidden = 999;
};

// Drives ReportInstallFailure as a whole and judges it by the hook calls, the tracking values, the
// log and what the simulator recorded. A test starts the simulator, sets the tracking values with
// Track, runs the report and then reads the records through Puts and Ticket.
class ReportFlowTest : public ReportTest {
 protected:
  // The hide hook also counts the requests recorded so far, which shows whether anything was sent
  // before it ran. It uses sim_, so StartSim has to come first.
  ReportInstallFailureHooks Hooks(Calls* c) {
    return {[c] { c->order.push_back("collect"); },
            [this, c] {
              c->order.push_back("hide");
              c->requestsWhenHidden = sim_->Requests().size();
            },
            [c] { c->order.push_back("tip"); }, [c] { c->order.push_back("exit"); }};
  }

  // The tracking values the report reads.
  void Track(const std::string& down, const std::string& install, const std::string& installerLog) {
    // The record is a single shared object whose values outlast a case, so each test sets them
    // again before its report.
    TrackRecord& r = TrackRecord::Get();
    r.SetValue("product_id", "846");
    r.SetValue("prodcutver", "");
    r.SetValue("xmlprodcutver", "5.6.7.8");
    r.SetValue("downcode", down);
    r.SetValue("installcode", install);
    r.SetInstallerLogPath(installerLog);
  }

  // The blank in the file name is deliberate: the object name is expected to end in
  // "_QEL_install.log".
  std::string InstallerLog(const std::string& content = "installer said: error 2\r\n") {
    const std::string path = box_.Path("tmp/QEL install.log");
    Sandbox::WriteFile(path, content);
    return path;
  }

  // Repeats the key and secret that StartSim uses, so the client is still accepted and a failure
  // comes from the extra keys. With no extra keys the comma is left out, which keeps the text
  // valid JSON.
  std::string SupportSection(const std::string& extra) const {
    return std::string("{\"support\": {\"app_key\": \"") + kAppKey + "\", \"app_secret\": \"" + kAppSecret + "\"" +
           (extra.empty() ? "" : ", " + extra) + "}}";
  }

  // A request is recorded once its answer has ended, which may be just after
  // the client saw it: wait for the records expected.
  std::vector<VendorSim::Request> Puts(size_t expected) const {
    // The number to wait for counts storage requests of any method; the filter for PUT is applied
    // afterwards.
    std::vector<VendorSim::Request> out;
    for (auto& r : sim_->Requests(expected, "storage")) {
      if (r.method == "PUT") out.push_back(r);
    }
    return out;
  }

  // The default of 3 fits a report that stays on the first host: token, credentials, ticket. The
  // result is null when no ticket was sent or its body is not JSON, so callers check it before
  // use.
  JsonPtr Ticket(size_t supportRequests = 3) const {
    for (auto& r : sim_->Requests(supportRequests, "support")) {
      if (r.path == "/v1/support/tickets") return ParseJson(r.body);
    }
    // The deleter has to be named even for null, because this pointer type holds a function
    // pointer and has no default constructor.
    return JsonPtr(nullptr, cJSON_Delete);
  }
};

// Returns the names in the order they stand in the text, so comparing the result pins the order of
// the members too. Null gives an empty list. Pass an object, not an array, whose elements carry no
// names.
std::vector<std::string> Names(const cJSON* object) {
  std::vector<std::string> out;
  for (const cJSON* m = object ? object->child : nullptr; m; m = m->next) out.push_back(m->string);
  return out;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  // The length test comes first: with a shorter s the subtraction would wrap around.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every file under the folder that contains the text.
std::vector<std::string> FilesHolding(const std::string& folder, const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms keep the walk from throwing when a folder cannot be read or an entry
  // disappears meanwhile.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec)) continue;
    if (Sandbox::ReadFile(it->path().string()).find(text) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

TEST_F(ReportFlowTest, WholeReportAfterFailedInstallAndFailedDownload) {
  StartSim();
  struct Case {
    const char* what;
    std::string down, install, contact;
    const char* contactType;
    size_t attachments;
  };
  // Track gets an installer log in each case, yet the failed download expects one attachment: with
  // down "7" and an empty install code the installer's log stays out. A contact made of digits
  // goes out as "mobile", the other two as "email".
  const Case cases[] = {
      {"failed installer", "0", "2", "someone@example.com", "email", 2},
      {"failed download", "7", "", "13800138000", "mobile", 1},
      {"contact with quotes, line breaks and emoji", "0", "1", "a \"quoted\" name@x.test\r\nline 2 \\ \xF0\x9F\x98\x80",
       "email", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the records of the case before, so the exact counts below start from zero.
    ASSERT_TRUE(sim_->Reset());
    // The text differs per case, so a file left over from an earlier case could not satisfy the
    // body check.
    const std::string installerContent = std::string("installer log of ") + c.what + "\r\n";
    Track(c.down, c.install, InstallerLog(installerContent));
    Calls calls;
    ASSERT_TRUE(ReportInstallFailure(c.contact, "It failed.\r\nTwice.", Hooks(&calls)));
    // The tip comes before the exit because this report finishes within its time limit.
    EXPECT_EQ(calls.order, (std::vector<std::string>{"collect", "hide", "tip", "exit"}));
    EXPECT_EQ(calls.requestsWhenHidden, 0u);
    EXPECT_EQ(TrackRecord::Get().GetValue("closetype"), "10");

    // Token, credentials, ticket: all on the first host, its code being 0.
    auto support = sim_->Requests(3, "support");
    // The wait returns once 3 have arrived; the exact count also rules out a repeat on the second
    // host.
    ASSERT_EQ(support.size(), 3u);
    for (const auto& r : support) {
      EXPECT_EQ(r.address, "127.0.0.13") << r.path;
      EXPECT_EQ(r.version, "HTTP/1.0") << r.path;
    }
    const auto& token = support[0];
    EXPECT_EQ(token.method, "POST");
    EXPECT_EQ(token.target, "/v3/user/client/token");
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& [n, v] : token.headers) {
      // Keeps only the headers the report sets itself, in the order sent; what the HTTP library
      // adds is ignored.
      if (n.rfind("X-", 0) == 0 || n == "Content-Type") ours.emplace_back(n, v);
    }
    // The value cannot be known beforehand, so only its length is checked. It is used again below,
    // as the start of each attachment's name.
    const std::string sign = token.Header("X-Client-Sn");
    EXPECT_EQ(sign.size(), 39u);
    const std::vector<std::pair<std::string, std::string>> expectedHeaders = {
        {"X-Client-Type", "1"},  {"Content-Type", "application/json"}, {"X-App-Key", kAppKey},
        {"X-Client-Sn", sign},   {"X-Prod-Id", "41085"},               {"X-Prod-Ver", "3.0.7.4"}};
    EXPECT_EQ(ours, expectedHeaders);
    EXPECT_EQ(token.body, std::string("{\"grant_type\":\"client_credentials\",\"app_secret\":\"") + kAppSecret + "\"}");
    EXPECT_EQ(support[1].method, "GET");
    EXPECT_EQ(support[1].target, "/v1/support/oss/credential?op=w");
    EXPECT_EQ(support[1].Header("Authorization").rfind("Bearer at.", 0), 0u);
    // One token serves both calls; the ticket does not fetch a new one.
    EXPECT_EQ(support[2].Header("Authorization"), support[1].Header("Authorization"));
    EXPECT_EQ(support[2].Header("Content-Type"), "application/json");

    // The uploads: QEL's log first, then the installer's (blanks made "_").
    auto puts = Puts(c.attachments);
    ASSERT_EQ(puts.size(), c.attachments);
    EXPECT_TRUE(EndsWith(puts[0].path, "_zxQEL.log")) << puts[0].path;
    if (c.attachments == 2) {
      EXPECT_TRUE(EndsWith(puts[1].path, "_QEL_install.log")) << puts[1].path;
      EXPECT_EQ(puts[1].body, installerContent);
    }
    for (const auto& p : puts) EXPECT_EQ(p.status, 200) << p.path;

    // The ticket, member by member.
    JsonPtr ticket = Ticket();
    ASSERT_TRUE(ticket) << "the ticket is not JSON";
    // The fourth member's name is itself the contact type, so it reads "email" or "mobile"
    // depending on the case.
    EXPECT_EQ(Names(ticket.get()), (std::vector<std::string>{"title", "contents", "contact_type", c.contactType,
                                                              "product_id", "product_version", "ticket_form_id",
                                                              "attachment"}));
    EXPECT_EQ(Text(ticket.get(), "title"), "QEL Install Failed");
    // Empty codes keep their brackets: the failed download, with down "7" and no install code,
    // gives "download error_code=[ 7 ];install  error_code=[  ].". The two blanks after "install"
    // are part of the expected text.
    EXPECT_EQ(Text(ticket.get(), "contents"), "download error_code=[ " + c.down + " ];install  error_code=[ " +
                                                  c.install + " ].\r\n\r\nIt failed.\r\nTwice.\r\n\r\n");
    EXPECT_EQ(Text(ticket.get(), "contact_type"), c.contactType);
    // The parsed text has to equal the contact exactly, which proves that quotes, line breaks, the
    // backslash and the emoji were escaped properly.
    EXPECT_EQ(Text(ticket.get(), c.contactType), c.contact);
    const cJSON* pid = cJSON_GetObjectItemCaseSensitive(ticket.get(), "product_id");
    // Track stored the id as the text "846", but the ticket has to send it as a JSON number.
    ASSERT_TRUE(cJSON_IsNumber(pid));
    EXPECT_EQ(pid->valuedouble, 846);
    EXPECT_EQ(Text(ticket.get(), "product_version"), "5.6.7.8");
    const cJSON* form = cJSON_GetObjectItemCaseSensitive(ticket.get(), "ticket_form_id");
    ASSERT_TRUE(cJSON_IsNumber(form));
    // Read as a double because the value does not fit the 32-bit integer that cJSON also keeps. It
    // is below 2^53, so the double is exact.
    EXPECT_EQ(form->valuedouble, 10310875932697.0);
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(ticket.get(), "attachment");
    ASSERT_EQ(cJSON_GetArraySize(list), static_cast<int>(c.attachments));
    for (size_t i = 0; i < c.attachments; ++i) {
      const cJSON* a = cJSON_GetArrayItem(list, static_cast<int>(i));
      EXPECT_EQ(Names(a), (std::vector<std::string>{"path", "file_name", "file_size", "file_type", "region", "bucket"}));
      const std::string name = Text(a, "file_name");
      // The name is the X-Client-Sn value, "_" and the file's own name with blanks replaced, for
      // example "..._QEL_install.log".
      EXPECT_EQ(name.rfind(sign + "_", 0), 0u) << name;
      EXPECT_EQ(name.find(' '), std::string::npos) << name;
      EXPECT_EQ(Text(a, "path"), "qel/logs/" + name);
      // The list follows the order of the uploads, so entry i belongs to PUT i. The request path
      // has a leading slash that the ticket's path lacks.
      EXPECT_EQ("/" + Text(a, "path"), puts[i].path);
      const cJSON* size = cJSON_GetObjectItemCaseSensitive(a, "file_size");
      ASSERT_TRUE(cJSON_IsNumber(size));
      // Compared with the stored body and not with the file on disk, since QEL's log can go on
      // growing after its upload.
      EXPECT_EQ(static_cast<size_t>(size->valuedouble), puts[i].body.size()) << "size of the object as stored";
      EXPECT_EQ(Text(a, "file_type"), "log");
      EXPECT_EQ(Text(a, "region"), "qel-east-1");
      EXPECT_EQ(Text(a, "bucket"), "qel-support");
    }
    EXPECT_TRUE(EndsWith(Text(cJSON_GetArrayItem(list, 0), "file_name"), "_zxQEL.log"));
    EXPECT_TRUE(LogHas("[INFO] ")) << "log lines";
    EXPECT_TRUE(LogHas("contact: " + c.contact));
    EXPECT_TRUE(LogHas("content: download error_code=[ " + c.down + " ];"));
    EXPECT_TRUE(LogHas("report support."));

    // No secret in the log or in any file of the user's folders.
    const std::string id = puts[0].Header("Authorization").substr(4, puts[0].Header("Authorization").find(':') - 4);
    std::string keySecret;
    int64_t expiry = 0;
    // The key secret is used for signing but not sent, so it cannot be read from a request; the
    // simulator's own function gives it for the id.
    ASSERT_TRUE(vsim::SecretOf(id, &keySecret, &expiry));
    // substr(7) removes "Bearer ", so the token itself is searched for and not just the whole
    // header.
    const std::string secrets[] = {kAppSecret, kAppKey, support[1].Header("Authorization").substr(7),
                                   puts[0].Header("x-oss-security-token"), keySecret};
    for (const std::string& s : secrets) {
      // Guards the search: a piece cut out wrongly and too short could match harmless text by
      // chance.
      ASSERT_GE(s.size(), 20u);
      EXPECT_FALSE(LogHas(s)) << s;
      for (const std::string& file : FilesHolding(box_.root(), s)) {
        EXPECT_EQ(file.rfind(sim_->Folder() + "/", 0), 0u) << file << " holds " << s;  // only the simulator's own
      }
    }
  }
}

TEST_F(ReportFlowTest, FallbackHostAfterNonZeroCode) {
  // The first host answers each of the three calls with code 401, so each has to be repeated on
  // the second.
  StartSim("\"host_codes\": {\"support.qel.test\": 401}");
  Settings::Mutable().deployment.supportHost += "/";  // tolerated, never doubled
  Track("0", "2", InstallerLog());
  Calls calls;
  ASSERT_TRUE(ReportInstallFailure("someone@example.com", "", Hooks(&calls)));
  auto support = sim_->Requests(6, "support");
  ASSERT_EQ(support.size(), 6u);
  const char* paths[] = {"/v3/user/client/token", "/v1/support/oss/credential", "/v1/support/tickets"};
  // Even requests go to the first host and odd ones to the second, two for each path: request 3 is
  // the second host's credentials call, paths[3 / 2] = paths[1].
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(support[i].address, i % 2 ? "127.0.0.14" : "127.0.0.13") << i;
    EXPECT_EQ(support[i].path, paths[i / 2]) << i;
    // The target is what was sent on the wire; a doubled slash would make it start with "//" and
    // fail here.
    EXPECT_EQ(support[i].target.rfind(paths[i / 2], 0), 0u) << support[i].target;
  }
  // The second host has to get the same body as the first, for the token as well as for the
  // ticket.
  EXPECT_EQ(support[0].body, support[1].body);
  EXPECT_EQ(support[4].body, support[5].body);
  const std::string log = Log();
  size_t switches = 0;
  for (size_t at = 0; (at = log.find("[WARN] ", at)) != std::string::npos; ++at) {
    // Looks at the text after the first " - " that follows the level, 22 characters being the
    // length of the phrase. Other warnings add 0.
    switches += log.compare(log.find(" - ", at), 22, " - switch host domain.") == 0;
  }
  // One switch for each of the three calls: the report tries the first host again each time and
  // does not stay on the second.
  EXPECT_EQ(switches, 3u);
  EXPECT_EQ(Puts(2).size(), 2u);
}

TEST_F(ReportFlowTest, WithoutTokenNothingIsUploaded) {
  StartSim();
  // Only the client's secret changes; the simulator keeps the one from StartSim and so refuses the
  // token.
  Settings::Mutable().deployment.supportAppSecret = "WrongSecretWrongSecretWrongSecret1";
  Track("0", "2", InstallerLog());
  Calls calls;
  EXPECT_FALSE(ReportInstallFailure("someone@example.com", "", Hooks(&calls)));
  // There is no tip, as nothing was reported, but the exit hook still has to run.
  EXPECT_EQ(calls.order, (std::vector<std::string>{"collect", "hide", "exit"}));
  EXPECT_EQ(TrackRecord::Get().GetValue("closetype"), "10");
  auto support = sim_->Requests(2, "support");
  ASSERT_EQ(support.size(), 2u) << "the token request on both hosts, nothing more";
  EXPECT_TRUE(sim_->Requests(0, "storage").empty());
  const std::string log = Log();
  const size_t a = log.find("[ERROR] "), b = log.find(" - request token failed!");
  EXPECT_NE(a, std::string::npos);
  EXPECT_NE(b, std::string::npos);
  const size_t c = log.find(" - send file failed! not init.");
  // The lines have to follow the order of the steps: token, files, whole report. If the middle
  // line is missing, c is npos, the largest value, and the next comparison fails.
  EXPECT_LT(b, c);
  EXPECT_LT(c, log.find(" - report error log failed!"));
}

// A refused or broken upload leaves that file out; the ticket names the other.
TEST_F(ReportFlowTest, StorageRefusalLeavesTheOtherFile) {
  StartSim();
  struct Case {
    const char* storage;   // the storage section
    const char* failed;    // which upload fails
    const char* code;      // the error code in the log line
  };
  // The faults pick an upload by its key. The rules match both uploads but act once, so they hit
  // the first PUT, which is QEL's own log, and let the installer's through. A cut connection is
  // logged as RequestError, a bare status 500 as HttpStatus500.
  const Case cases[] = {
      {R"({"faults": [{"key": "*_QEL_install.log", "fault": "corrupt_body"}]})", "_QEL_install.log", "BadDigest"},
      {R"({"faults": [{"key": "*_QEL_install.log", "fault": "rotated_secret"}]})", "_QEL_install.log",
       "SignatureDoesNotMatch"},
      {R"({"faults": [{"key": "*_QEL_install.log", "fault": "clock_ahead"}]})", "_QEL_install.log",
       "SecurityTokenExpired"},
      {R"({"faults": [{"key": "*_zxQEL.log", "fault": "clock_ahead"}]})", "_zxQEL.log", "SecurityTokenExpired"},
      {R"({"rules": [{"method": "PUT", "path": "/qel/logs/*", "status": 500, "times": 1}]})", "_zxQEL.log",
       "HttpStatus500"},
      {R"({"rules": [{"method": "PUT", "path": "/qel/logs/*", "fault": "close", "times": 1}]})", "_zxQEL.log",
       "RequestError"},
      {R"({"rules": [{"method": "PUT", "path": "/qel/logs/*", "fault": "reset", "times": 1}]})", "_zxQEL.log",
       "RequestError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storage);
    std::string error;
    ASSERT_TRUE(sim_->SetScenario(std::string("{\"storage\": ") + c.storage + "}", &error)) << error;
    ASSERT_TRUE(sim_->Reset());
    Track("0", "2", InstallerLog());
    Calls calls;
    // One failed upload does not fail the report: the result is still true and the ticket is sent.
    ASSERT_TRUE(ReportInstallFailure("someone@example.com", "", Hooks(&calls)));
    JsonPtr ticket = Ticket();
    ASSERT_TRUE(ticket);
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(ticket.get(), "attachment");
    ASSERT_EQ(cJSON_GetArraySize(list), 1);
    const std::string kept = Text(cJSON_GetArrayItem(list, 0), "file_name");
    EXPECT_FALSE(EndsWith(kept, c.failed)) << kept;
    const std::string log = Log();
    // The log grows over the cases, so the last such line is the one of this case.
    const size_t line = log.rfind("send file failed! path=[qel/logs/");
    ASSERT_NE(line, std::string::npos);
    // Cuts out that single line, so that name and code are matched within it and not across lines.
    const std::string text = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(text.find(std::string(c.failed) + "], code=[" + c.code + "]["), std::string::npos) << text;
  }
}

// Bad answers of the support service: the report fails with the right line,
// never crashes or hangs, and the run still ends (close type 10).
TEST_F(ReportFlowTest, BadServiceAnswers) {
  StartSim();
  // Ends each request after 0.8 s, so the last two cases do not wait for an answer that stalls or
  // comes after 60 s.
  Settings::Mutable().timings.curlTotalMs = 800;
  // 1024 * 17000 is 17,408,000 bytes, above the limit of 16,777,216.
  const std::string blanks(1024, ' ');  // 17,000 times: past the 16 MiB an answer may have
  struct Case {
    const char* what;
    std::string support;   // extra keys of the support section
    const char* line;      // expected in the log
  };
  // The cases go through the token, the credentials and the ticket in turn, and the line shows
  // where the report stopped. -1 stands for an answer that is missing or not JSON; 401 and 500 are
  // the service's own codes. With the code as text "0", the token "at.fake" is still taken, and
  // only the credentials call refuses it.
  const Case cases[] = {
      {"token not JSON", R"("answers": {"/v3/user/client/token": "<html>no</html>"})", "request token failed!"},
      {"token without data", R"("answers": {"/v3/user/client/token": "{\"code\":0}"})", "request token failed!"},
      {"data not an object", R"("answers": {"/v3/user/client/token": "{\"code\":0,\"data\":\"at.x\"}"})",
       "request token failed!"},
      {"token not a text", R"("answers": {"/v3/user/client/token": "{\"code\":0,\"data\":{\"access_token\":42}}"})",
       "request token failed!"},
      {"code a text, token not the service's",
       R"("answers": {"/v3/user/client/token": "{\"code\":\"0\",\"data\":{\"access_token\":\"at.fake\"}}"})",
       "get oss auth failed! code=[401]."},
      {"token answer of 16 MiB", "\"answers\": {\"/v3/user/client/token\": \"" + blanks + "\"}, \"repeat\": 17000",
       "request token failed!"},
      {"credentials not JSON", R"("answers": {"/v1/support/oss/credential": "garbage"})",
       "get oss auth failed! code=[-1]."},
      {"credentials of the wrong types",
       R"("answers": {"/v1/support/oss/credential": "{\"code\":0,\"data\":{\"bucket\":1,\"region\":[],\"access_key_id\":{},\"access_key_secret\":null,\"security_token\":true,\"upload_dir\":2}}"})",
       "code=[InvalidBucketName]"},
      {"ticket not JSON", R"("answers": {"/v1/support/tickets": "oops"})", "report support failed! code=[-1]."},
      {"ticket refused", R"("answers": {"/v1/support/tickets": "{\"code\":500,\"msg\":\"no\"}"})",
       "report support failed! code=[500]."},
      {"credentials never end", R"("rules": [{"path": "/v1/support/oss/credential", "stall_after": 0}])",
       "get oss auth failed! code=[-1]."},
      {"token never answered", R"("rules": [{"path": "/v3/user/client/token", "delay_ms": 60000}])",
       "request token failed!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    ASSERT_TRUE(sim_->SetScenario(SupportSection(c.support), &error)) << error;
    ASSERT_TRUE(sim_->Reset());
    Track("0", "2", InstallerLog());
    Calls calls;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReportInstallFailure("someone@example.com", "", Hooks(&calls)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // Only the last hook is checked, because exit has to end the run whichever step failed.
    EXPECT_EQ(calls.order.back(), "exit");
    EXPECT_EQ(TrackRecord::Get().GetValue("closetype"), "10");
    const std::string log = Log();
    const size_t failed = log.rfind("report error log failed!");
    ASSERT_NE(failed, std::string::npos);
    // This case's part of the log starts at its contact line. Searching onward from there ignores
    // lines of earlier cases, and a missing line gives npos, which is not below failed.
    const size_t contact = log.rfind("contact: someone@example.com");
    const size_t line = log.find(c.line, contact);
    EXPECT_LT(line, failed) << c.line;
  }
}

TEST_F(ReportFlowTest, SlowReportIsConfirmedOnlyInTheLog) {
  StartSim(R"("rules": [{"path": "/v1/support/tickets", "delay_ms": 2200}])");
  // The limit is 1 second and the ticket takes at least 2.2, so the report succeeds too late for
  // the tip.
  Settings::Mutable().timings.reportTipSeconds = 1;
  Track("7", "", InstallerLog());
  Calls calls;
  ASSERT_TRUE(ReportInstallFailure("13800138000", "slow", Hooks(&calls)));
  EXPECT_EQ(calls.order, (std::vector<std::string>{"collect", "hide", "exit"}));
  EXPECT_TRUE(LogHas("[WARN] "));
  // The text says 10 seconds even with the limit set to 1: the wording is fixed and does not
  // follow the setting.
  EXPECT_TRUE(LogHas("report error log, takes more than 10 seconds."));
  EXPECT_EQ(TrackRecord::Get().GetValue("closetype"), "10");
}

// The installer's log as it is when the report runs: gone, a link, or growing.
TEST_F(ReportFlowTest, InstallerLogGoneOrALink) {
  StartSim();
  // This path is never created, so the first round has no file to open. The second finds a link to
  // a file that must not be uploaded.
  const std::string gone = box_.Path("tmp/gone.log");
  const std::string target = box_.Path("home/private.txt");
  Sandbox::WriteFile(target, "not for upload");
  const std::string link = box_.Path("tmp/QEL install.log");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  for (const std::string& path : {gone, link}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(sim_->Reset());
    Track("0", "2", path);
    Calls calls;
    // An installer log that cannot be used is left out without failing the report; QEL's own log
    // is still sent.
    ASSERT_TRUE(ReportInstallFailure("someone@example.com", "", Hooks(&calls)));
    auto puts = Puts(1);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_TRUE(EndsWith(puts[0].path, "_zxQEL.log"));
    for (const auto& p : puts) EXPECT_EQ(p.body.find("not for upload"), std::string::npos);
    JsonPtr ticket = Ticket();
    ASSERT_TRUE(ticket);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(ticket.get(), "attachment")), 1);
  }
  // The name belongs to the link; the missing file would be logged as "_gone.log". The link was
  // therefore refused when it was opened, before any of its target was read.
  EXPECT_TRUE(LogHas("_QEL_install.log], code=[OpenError]"));
}

TEST_F(ReportFlowTest, InstallerLogGrowingDuringTheUpload) {
  StartSim();
  // 4 MiB give the writer time to append while the file is being digested and sent.
  const std::string path = InstallerLog(std::string(4 << 20, 'a'));
  Track("0", "2", path);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    while (!stop.load()) {
      out << "appended line\n";
      // Each line is flushed at once, so the file really grows on disk about every 200
      // microseconds and not in rare large blocks.
      out.flush();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  Calls calls;
  const bool ok = ReportInstallFailure("someone@example.com", "", Hooks(&calls));
  // Stop and join come before the first assertion: a failed ASSERT returns from the test, and
  // destroying a thread that is still running would end the whole program. It also means the file
  // no longer changes when it is read below.
  stop = true;
  writer.join();
  ASSERT_TRUE(ok);
  auto puts = Puts(2);
  ASSERT_EQ(puts.size(), 2u);
  const std::string now = Sandbox::ReadFile(path);
  ASSERT_EQ(puts[1].status, 200) << "the digest covers exactly the bytes sent";
  ASSERT_GE(puts[1].body.size(), size_t{4 << 20});
  // The stored bytes have to be the beginning of the final file. Lines may have been added after
  // them, but nothing in between may be missing.
  EXPECT_EQ(now.compare(0, puts[1].body.size(), puts[1].body), 0) << "the object is the file as it was";
  JsonPtr ticket = Ticket();
  ASSERT_TRUE(ticket);
  // Entry 1 is the installer's log, as QEL's own is uploaded first.
  const cJSON* a = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(ticket.get(), "attachment"), 1);
  ASSERT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(a, "file_size")));
  // Makes sure the file outgrew what was sent; without that the test would say nothing about a
  // growing file.
  EXPECT_GT(now.size(), puts[1].body.size()) << "the file grew during the report";
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(a, "file_size")->valuedouble, static_cast<double>(puts[1].body.size()));
}

}  // namespace
}  // namespace qel::test
