/*
 * Runs CurlRequest against real sockets on loopback addresses and checks both the text it returns
 * and the curl code it stores. One test uses nginx for TLS, HEAD and redirects; the others mostly
 * script a server's replies, so that they can inspect the exact request or provoke a certain
 * failure. Host names come from an override file written by WriteHosts, and the CA bundle and the
 * overall time limit from the mutable Settings, so both have to be in place before the request
 * they affect. Server ports are known only once a server object exists, which is why URLs are
 * built after it.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>

#include "net/CurlRequest.h"
#include "tests/net/LoopbackServer.h"
#include "tests/net/NetFixture.h"

using namespace std::string_literals;
using qel::test::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;

namespace {

class CurlRequestTest : public qel::test::NetFixture {
 protected:
  // The length is taken from the body, so CR LF pairs and NUL bytes in it are counted as sent.
  static std::string Ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

TEST_F(CurlRequestTest, AgainstNginx) {
  qel::test::NginxServer nginx(box_.Path("nginx"));
  ASSERT_TRUE(nginx.ok()) << nginx.failure;
  // Both names lead to the same nginx ports, but only the first is one the test certificate is
  // accepted for. The second must be reachable, or the request below would end with a connection
  // error instead of a failed verification.
  WriteHosts("127.0.0.1 www.qel.test\n127.0.0.4 wrong.qel.test\n");
  qel::Settings::Mutable().deployment.caBundle = CaFile("ca.pem");
  const std::string http = "http://www.qel.test:" + std::to_string(nginx.httpPort);
  const std::string https = "https://www.qel.test:" + std::to_string(nginx.httpsPort);
  // Starts at a value that is not a curl code, so a 0 afterwards must have been stored by the
  // call.
  int code = -1;

  // The body loses its CR LF pairs.
  EXPECT_EQ(CurlRequest(kCurlGet, http + "/crlf.txt", {}, true, false, "", &code), "ab");
  EXPECT_EQ(code, 0);

  // HEAD with the headers in front, unaltered.
  std::string head = CurlRequest(kCurlHead, http + "/crlf.txt", {"connection: close", "Cache-Control: no-cache"},
                                 false, true, "", &code);
  EXPECT_EQ(code, 0);
  // The status line with its CR LF is 17 characters long.
  EXPECT_EQ(head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  // The file has 6 bytes: the two letters that GET returned above and two CR LF pairs. HEAD thus
  // reports the length before any pairs are removed.
  EXPECT_TRUE(Has(head, "\r\nContent-Length: 6\r\n"));
  // Ending on the blank line shows that no body follows the headers.
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");

  // A relative redirect of nginx followed to its 204; POST as well.
  EXPECT_EQ(CurlRequest(kCurlPost, http + "/a/b/e", {}, true, false, "{}", &code), "");
  EXPECT_EQ(code, 0);

  // https, verified against the test CA and the URL's host name.
  EXPECT_EQ(CurlRequest(kCurlGet, https + "/crlf.txt", {}, false, false, "", &code), "ab");
  EXPECT_EQ(code, 0);
  const std::string wrong = "https://wrong.qel.test:" + std::to_string(nginx.httpsPort) + "/crlf.txt";
  EXPECT_EQ(CurlRequest(kCurlGet, wrong, {}, false, false, "", &code), "");
  EXPECT_EQ(code, CURLE_PEER_FAILED_VERIFICATION);
  // https never goes on to plain http: nginx's /abs redirects there.
  EXPECT_EQ(CurlRequest(kCurlGet, https + "/abs", {}, false, false, "", &code), "");
  EXPECT_EQ(code, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_TRUE(Has(Log(), "curl request, redirect from https to http refused! url=[http://127.0.0.1:"));
  // Clearing the bundle in the middle of the test works only because the setting is looked up for
  // each request; a bundle kept from the earlier calls would let this one succeed.
  qel::Settings::Mutable().deployment.caBundle.clear();  // system store: the test CA is unknown
  EXPECT_EQ(CurlRequest(kCurlGet, https + "/crlf.txt", {}, false, false, "", &code), "");
  EXPECT_EQ(code, CURLE_PEER_FAILED_VERIFICATION);
  // 60 is the numeric value of CURLE_PEER_FAILED_VERIFICATION.
  EXPECT_TRUE(Has(Log(), "curl request, curl easy perform failed, code=[60]."));
}

TEST_F(CurlRequestTest, RequestAsSent) {
  // Only whole CR LF pairs are dropped from the reply: the lone LF after c stays, which gives
  // "abc\n".
  ScriptedHttpServer server([](int, const std::string&) { return Reply{{Ok("a\r\nb\r\nc\n")}}; });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/p?q=1";
  // The s suffix makes a std::string of the full literal; a plain C string would end at the NUL.
  const std::string body = "{\"x\":\0\"y\"}"s;
  int code = -1;
  EXPECT_EQ(CurlRequest(kCurlPost, url, {"X-Token: t1", "Host: svc.example"}, true, false, body, &code), "abc\n");
  EXPECT_EQ(code, 0);
  // Has to be an ASSERT, since the next line reads element 0.
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string req = server.Requests()[0];
  // The first of the two flags is true here and the request goes out as HTTP/1.0; with false, as
  // in the redirect test below, it is HTTP/1.1.
  EXPECT_EQ(req.substr(0, req.find("\r\n")), "POST /p?q=1 HTTP/1.0");
  EXPECT_TRUE(Has(req, "\r\nX-Token: t1\r\n"));
  EXPECT_TRUE(Has(req, "\r\nHost: svc.example\r\n"));
  EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), body);  // the exact bytes, NUL included
}

// Redirect targets are resolved through QEL_HOSTS as well, every response's
// header lines are captured, and origin-bound lines stay with their origin.
TEST_F(CurlRequestTest, RedirectsResolveThroughTheOverrideFile) {
  WriteHosts("127.0.0.1 first.qel.test\n127.0.0.9 second.qel.test\n");
  ScriptedHttpServer second([](int, const std::string&) { return Reply{{Ok("done")}}; }, "127.0.0.9");
  const std::string target = "http://second.qel.test:" + std::to_string(second.port()) + "/final";
  // The script holds target by reference, so target must be declared before this server and
  // outlive it. Request 0 gets a relative redirect within the same origin, the next one an
  // absolute redirect to the other host.
  ScriptedHttpServer first([&](int index, const std::string&) {
    if (index == 0) return Reply{{"HTTP/1.1 302 Found\r\nLocation: /hop\r\nConnection: close\r\n\r\nredirect body"}};
    return Reply{{"HTTP/1.1 301 Moved\r\nLocation: " + target + "\r\nConnection: close\r\n\r\n"}};
  });
  const std::string url = "http://first.qel.test:" + std::to_string(first.port()) + "/start";
  int code = -1;
  std::string text = CurlRequest(kCurlGet, url, {"Authorization: Bearer secret", "X-Keep: 1"}, false, true, "", &code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Has(text, "HTTP/1.1 302 Found\r\n"));
  EXPECT_TRUE(Has(text, "HTTP/1.1 301 Moved\r\n"));
  EXPECT_TRUE(Has(text, "HTTP/1.1 200 OK\r\n"));
  // Had the 302 body been kept, the text would end in "redirect bodydone" and these 8 characters
  // would be "bodydone".
  EXPECT_EQ(text.substr(text.size() - 8), "\r\n\r\ndone");  // only the final body

  ASSERT_EQ(first.Requests().size(), 2u);
  EXPECT_TRUE(Has(first.Requests()[1], "GET /hop HTTP/1.1"));
  EXPECT_TRUE(Has(first.Requests()[1], "Authorization: Bearer secret"));  // same origin
  ASSERT_EQ(second.Requests().size(), 1u);
  EXPECT_TRUE(Has(second.Requests()[0], "GET /final HTTP/1.1"));
  EXPECT_TRUE(Has(second.Requests()[0], "X-Keep: 1"));
  // The host differs from the one the caller addressed, so the credentials are dropped while
  // X-Keep above is passed on.
  EXPECT_FALSE(Has(second.Requests()[0], "Authorization"));
}

TEST_F(CurlRequestTest, PostTurnsIntoGetOn302) {
  // The script answers by request number and not by method, so the method of the second request is
  // checked from the recorded text.
  ScriptedHttpServer server([](int index, const std::string&) {
    if (index == 0) return Reply{{"HTTP/1.1 302 Found\r\nLocation: /next\r\nConnection: close\r\n\r\n"}};
    return Reply{{Ok("ok")}};
  });
  int code = -1;
  EXPECT_EQ(CurlRequest(kCurlPost, "http://127.0.0.1:" + std::to_string(server.port()) + "/", {}, false, false,
                        "data", &code),
            "ok");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[1].substr(0, 14), "GET /next HTTP");
}

// The script is called for each request, so a single reply is enough for the endless redirect
// loop.
struct Failure {
  std::string name;
  std::function<Reply(int, const std::string&)> script;
  int code;
};

TEST_F(CurlRequestTest, FailuresGiveTheirCode) {
  // Room for the 17 MiB body to reach its limit on a loaded machine under
  // ThreadSanitizer before the overall bound ends the request.
  qel::Settings::Mutable().timings.curlTotalMs = 3000;
  // Garbage ends with the same code as a refused scheme because libcurl takes a reply without a
  // status line for HTTP/0.9, which it does not accept by default.
  const Failure cases[] = {
      {"redirect loop", [](int, const std::string&) { return Reply{{"HTTP/1.1 302 Found\r\nLocation: /l\r\nConnection: close\r\n\r\n"}}; },
       CURLE_TOO_MANY_REDIRECTS},
      {"silent server", [](int, const std::string&) { return Reply{{}, true}; }, CURLE_OPERATION_TIMEDOUT},
      {"garbage", [](int, const std::string&) { return Reply{{"\x01\x02garbage\r\n\r\n"}}; }, CURLE_UNSUPPORTED_PROTOCOL},
      {"redirect to another scheme",
       [](int, const std::string&) { return Reply{{"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\n\r\n"}}; },
       CURLE_UNSUPPORTED_PROTOCOL},
      {"body beyond the limit",
       [](int, const std::string&) {
         // 17 << 20 is 17825792 bytes, and there is no Content-Length, so the size shows only as
         // data arrives. curl reports a write error when its write callback takes less than it was
         // given.
         return Reply{{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(17 << 20, 'x')}};
       },
       CURLE_WRITE_ERROR},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps late requests of one case away from the script of the next.
    ScriptedHttpServer server(c.script);
    int code = -1;
    auto start = std::chrono::steady_clock::now();
    CurlRequest(kCurlGet, "http://127.0.0.1:" + std::to_string(server.port()) + "/", {}, false, false, "", &code);
    EXPECT_EQ(code, c.code);
    // Leaves two seconds above the 3000 ms bound, which the silent server is expected to use up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST_F(CurlRequestTest, RefusedBeforeAnyTransfer) {
  ScriptedHttpServer server([](int, const std::string&) { return Reply{{Ok("x")}}; });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  int code = -1;
  // The CR LF inside the string would turn one header into two on the wire, so the whole request
  // is refused and not just this line.
  EXPECT_EQ(CurlRequest(kCurlGet, url, {"X-Evil: 1\r\nX-Injected: 2"}, false, false, "", &code), "");
  EXPECT_EQ(code, CURLE_BAD_FUNCTION_ARGUMENT);
  // A host label may not begin with a hyphen, and the name is reported as one that cannot be
  // resolved.
  EXPECT_EQ(CurlRequest(kCurlGet, "http://-bad.invalid/", {}, false, false, "", &code), "");
  EXPECT_EQ(code, CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_EQ(CurlRequest(kCurlGet, "ftp://127.0.0.1/", {}, false, false, "", &code), "");
  EXPECT_EQ(code, CURLE_UNSUPPORTED_PROTOCOL);
  // Counts connections and not requests, so even one that was opened and closed without sending
  // anything would be noticed.
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(Has(Log(), "curl request, header line invalid."));
}

TEST_F(CurlRequestTest, UnreachableHostFailsFast) {
  int code = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CurlRequest(kCurlGet, "http://127.0.0.1:" + std::to_string(qel::test::RefusedPort()) + "/", {}, true,
                        false, "", &code),
            "");
  EXPECT_EQ(code, CURLE_COULDNT_CONNECT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A server trickling its answer a byte at a time, each well within any
// single wait, is cut off at the one bound for the whole call.
TEST_F(CurlRequestTest, TricklingServerMeetsTheOverallBound) {
  // The reply has 140 bytes, 40 of header and 100 of body. The case works only while sending them
  // takes longer than this bound, that is, more than about 6 ms for each byte.
  qel::Settings::Mutable().timings.curlTotalMs = 800;
  qel::test::LoopbackServer server([](int fd, int) {
    qel::test::TrickleReply(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'), 100);
  });
  int code = -1;
  const auto start = std::chrono::steady_clock::now();
  CurlRequest(kCurlGet, "http://127.0.0.1:" + std::to_string(server.port()) + "/", {}, false, false, "", &code);
  EXPECT_EQ(code, CURLE_OPERATION_TIMEDOUT);
  // Well above the 800 ms bound to allow for a slow machine, yet low enough to show that the call
  // did not wait for the server to finish at its own pace.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

}  // namespace
