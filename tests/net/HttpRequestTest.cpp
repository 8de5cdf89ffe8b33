/*
 * Drives CHttpRequest from URL to result and checks what it sends, where redirects lead it and
 * which log line a failure leaves. Most tests start a scripted server on a loopback port chosen at
 * run time, build the URL from that port, and then read the recorded requests; Request gives 0 for
 * success and -1 for failure. The server passes its script the connection's index, so a script can
 * redirect first and accept later. Strings that a script captures by reference must be declared
 * before the server, because its threads use them until it is destroyed.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "net/CHttpRequest.h"
#include "tests/net/LoopbackServer.h"
#include "tests/net/NetFixture.h"

using namespace std::string_literals;
using qel::test::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;

namespace {

// Part of the byte-for-byte comparisons below, so a change to the agent line in CHttpRequest has
// to be made here too.
const char kAgent[] = "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0)\r\n";
// The answer that ends a request with result 0; scripts send it once no further redirect is
// wanted.
const char kNoContent[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

class HttpRequestTest : public qel::test::NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    WriteHosts("127.0.0.1 host h h2\n");
  }
  // Without a CR LF, find gives npos and the whole text comes back, which shows up in the failure
  // message.
  static std::string FirstLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }
  static std::string Header(const std::string& request, const std::string& name) {
    size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    at += name.size() + 4;
    return request.substr(at, request.find("\r\n", at) - at);
  }
};

struct UrlExample {
  std::string url;
  bool ok;
  std::string host;
  int port;
  std::string path;
  std::string referer;
};

// Parsing and the request text, without any connection.
TEST_F(HttpRequestTest, UrlExamples) {
  const UrlExample cases[] = {
      {"http://host:8080/a/b?x=1 2", true, "host", 8080, "/a/b?x=1%202", "http://host:8080/a"},
      {"host/p", true, "host", 80, "/p", "host"},
      {"HTTP://Host/P", true, "host", 80, "/P", "HTTP://Host"},
      {"http://h/a%01b%C3%A9%20c", true, "h", 80, "/a%01b%C3%A9%20c", "http://h"},
      {"http://host", false, "", 0, "", ""},
      {"https://host/p", false, "", 0, "", ""},
      // escapes are sent as given, so they cannot break the request apart
      {"http://h/%0D%0AX-Injected:%201", true, "h", 80, "/%0D%0AX-Injected:%201", "http://h"},
      {"http://h/a%00b?s=a%2Bb%2F%3D", true, "h", 80, "/a%00b?s=a%2Bb%2F%3D", "http://h"},
      {"http://h%0D%0A/p", false, "", 0, "", ""},
  };
  for (const UrlExample& c : cases) {
    SCOPED_TRACE(c.url);
    CHttpRequest r;
    ASSERT_EQ(r.SetUrl(c.url), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.Host(), c.host);
    EXPECT_EQ(r.Port(), c.port);
    EXPECT_EQ(r.Path(), c.path);
    // The default port is left out of the Host line: port 80 gives "host", and 8080 gives
    // "host:8080".
    std::string hostLine = c.host + (c.port == 80 ? "" : ":" + std::to_string(c.port));
    // The method is passed in lower case and must come out in capitals. The body {"a":1} has 7
    // bytes, which is the Content-Length expected.
    EXPECT_EQ(r.BuildRequest("post", "application/json", "{\"a\":1}"),
              "POST " + c.path + " HTTP/1.1\r\nAccept: */*\r\nReferer: " + c.referer + "\r\n" + kAgent +
                  "Host: " + hostLine +
                  "\r\nContent-Type: application/json\r\nContent-Length: 7\r\nConnection: Close\r\n\r\n{\"a\":1}");
  }
  // With an empty type and body, both the Content-Type and the Content-Length line are left out,
  // not sent empty.
  CHttpRequest get;
  ASSERT_TRUE(get.SetUrl("http://h/x"));
  EXPECT_EQ(get.BuildRequest("get", "", ""),
            "GET /x HTTP/1.1\r\nAccept: */*\r\nReferer: http://h\r\n"s + kAgent + "Host: h\r\nConnection: Close\r\n\r\n");
}

TEST_F(HttpRequestTest, RequestBytesOnTheWire) {
  ScriptedHttpServer server([](int, const std::string&) { return Reply{{kNoContent}}; });
  const std::string port = std::to_string(server.port());
  // The accented letter takes two bytes, so the body has 11 characters but 12 bytes;
  // Content-Length has to give the bytes.
  const std::string body = "{\"k\":\"v \xc3\xa9\"}";
  CHttpRequest r;
  EXPECT_EQ(r.Request("http://host:" + port + "/a/b?x=1 2", "application/json", body), 0);
  // The server stores a request before it answers, so once Request has returned 0 the entry is
  // there. The size is asserted first because the next line indexes the vector.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0], "POST /a/b?x=1%202 HTTP/1.1\r\nAccept: */*\r\nReferer: http://host:" + port +
                                      "/a\r\n" + kAgent + "Host: host:" + port +
                                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: Close\r\n\r\n" + body);
}

TEST_F(HttpRequestTest, RefusedUrlsMakeNoConnection) {
  ScriptedHttpServer server([](int, const std::string&) { return Reply{{kNoContent}}; });
  const std::string port = std::to_string(server.port());
  // No path, https, a raw line break and an escaped one in the host: each is refused before
  // connecting. All four use the same server, so a connection made by any of them would show in
  // the count after the loop.
  for (const std::string& url : {"http://h:" + port, "https://h:" + port + "/p", "http://h:" + port + "/a\r\nX: 1",
                                "http://h%0d%0a:" + port + "/p"}) {
    CHttpRequest r;
    EXPECT_EQ(r.Request(url, "text/plain", "x"), -1) << url;
  }
  EXPECT_EQ(server.connections(), 0);
  EXPECT_NE(Log().find("http request, parse url failed!"), std::string::npos);
}

// The port is not known until a server exists, so the table holds {P} in its place and the loop
// fills it in for each row.
struct RedirectCase {
  const char* status;     // status line of the first answer
  std::string location;   // its location header line ({P} = the server's port)
  std::string line;       // request line of the second request
  std::string host;       // its Host value
};

// The first answer redirects, the second succeeds: the second request goes
// where the location says, again as a POST with the same body and with the
// first URL's folder as Referer.
TEST_F(HttpRequestTest, RedirectsAreFollowed) {
  const RedirectCase cases[] = {
      {"HTTP/1.1 302 Found", "Location: ../c/d", "POST /a/c/d HTTP/1.1", "h:{P}"},
      {"HTTP/1.1 301 Moved Permanently", "Location: /z", "POST /z HTTP/1.1", "h:{P}"},
      {"HTTP/1.1 302 Found", "LOCATION: /upper", "POST /upper HTTP/1.1", "h:{P}"},
      {"HTTP/1.1 307 Temporary Redirect", "location:   f?q=1 2  ", "POST /a/b/f?q=1%202 HTTP/1.1", "h:{P}"},
      {"HTTP/1.1 302 Found", "Location: http://h2:{P}/abs", "POST /abs HTTP/1.1", "h2:{P}"},
      {"HTTP/1.1 302 Found", "Location: http%3A%2F%2Fh2%3A{P}%2Fenc%2Fpath", "POST /enc/path HTTP/1.1", "h2:{P}"},
      {"HTTP/1.1 302 Found", "Location: %2Fslash%2Fpath", "POST /slash/path HTTP/1.1", "h:{P}"},
      {"HTTP/1.1 303 See Other", "Location: /x\xc3\xa9", "POST /x%C3%A9 HTTP/1.1", "h:{P}"},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.location);
    // Empty until the server has been built. The script reads it through fill when the first
    // request arrives, and by then it has been set.
    std::string port;
    auto fill = [&](std::string text) {
      // Replaces one mark per pass until none is left; a port is digits only, so a replacement
      // never brings in a new mark.
      for (size_t at; (at = text.find("{P}")) != std::string::npos;) text.replace(at, 3, port);
      return text;
    };
    // Index 0 is the original request and gets the redirect; the followed one comes on a new
    // connection with index 1.
    ScriptedHttpServer server([&](int index, const std::string&) {
      if (index > 0) return Reply{{kNoContent}};
      return Reply{{std::string(c.status) + "\r\n" + fill(c.location) + "\r\nContent-Length: 0\r\n\r\n"}};
    });
    port = std::to_string(server.port());
    CHttpRequest r;
    ASSERT_EQ(r.Request("http://h:" + port + "/a/b/e", "text/plain", "payload"), 0);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(FirstLine(requests[1]), c.line);
    EXPECT_EQ(Header(requests[1], "Host"), fill(c.host));
    // The Referer names the URL that sent the redirect, even where the target is the other host
    // h2.
    EXPECT_EQ(Header(requests[1], "Referer"), "http://h:" + port + "/a/b");
    EXPECT_EQ(requests[1].substr(requests[1].size() - 7), "payload");
  }
}

// After an absolute redirect, a relative one resolves against the new URL.
TEST_F(HttpRequestTest, RedirectChainResolvesAgainstTheCurrentUrl) {
  std::string port;
  ScriptedHttpServer server([&](int index, const std::string&) {
    if (index == 0) return Reply{{"HTTP/1.1 302 Found\r\nLocation: http://h2:" + port + "/x/y\r\n\r\n"}};
    // "z" tells the two bases apart: against the current /x/y it gives /x/z, against the original
    // /a/b it would give /a/z.
    if (index == 1) return Reply{{"HTTP/1.1 302 Found\r\nLocation: z\r\n\r\n"}};
    return Reply{{kNoContent}};
  });
  port = std::to_string(server.port());
  CHttpRequest r;
  ASSERT_EQ(r.Request("http://h:" + port + "/a/b", "text/plain", "p"), 0);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(FirstLine(requests[2]), "POST /x/z HTTP/1.1");
  EXPECT_EQ(Header(requests[2], "Host"), "h2:" + port);
  EXPECT_EQ(Header(requests[2], "Referer"), "http://h2:" + port + "/x");
}

// The response arrives in pieces cut inside the status code, inside a
// header name and between the CR and LF of the blank line.
TEST_F(HttpRequestTest, ResponsesSplitAtAwkwardPlaces) {
  ScriptedHttpServer server([](int index, const std::string&) {
    // Joined, the pieces read "HTTP/1.1 302 Found", "Location: /z", a blank line and "body". A
    // client that judged the first piece alone would see the status code 3.
    if (index == 0) return Reply{{"HTTP/1.1 3", "02 Found\r\nLoca", "tion: /z\r", "\n\r", "\nbody"}};
    return Reply{{"HTTP/1.1 20", "4 No Content\r\n\r", "\n"}};
  });
  CHttpRequest r;
  EXPECT_EQ(r.Request("http://h:" + std::to_string(server.port()) + "/a", "text/plain", "p"), 0);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(FirstLine(server.Requests()[1]), "POST /z HTTP/1.1");
}

// Empty chunks mean that the server reads the request and then ends the stream without a byte.
// logged is searched for as a part of the log, not compared with all of it.
struct BadResponse {
  std::string name;
  std::vector<std::string> chunks;
  std::string logged;
};

TEST_F(HttpRequestTest, BadResponsesFailWithTheirLogLine) {
  // The rows follow the order in which an answer can fail: no status code, an error status, a
  // header without its end, a bad length, then a bad redirect target. The length is checked even
  // for a 204, which would otherwise succeed. A location that resolves but cannot be used fails in
  // the URL parser, hence the same log line for https, a bare CR and port 99999.
  const BadResponse cases[] = {
      {"nothing", {}, "http request, response code=[0]."},
      {"no status line", {"garbage\r\n\r\n"}, "http request, response code=[0]."},
      {"binary", {"\x00\xff\x13\x37\r\n\r\n\x80"s}, "http request, response code=[0]."},
      {"status 0", {"HTTP/1.1 0 Zero\r\n\r\n"}, "http request, response code=[0]."},
      {"404", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, "http request, response code=[404]."},
      {"500", {"HTTP/1.1 500 Oops\r\n\r\n"}, "http request, response code=[500]."},
      {"header never ends", {"HTTP/1.1 200 OK\r\nX: y"}, "http request, response header incomplete."},
      {"header beyond the buffer", {"HTTP/1.1 200 OK\r\nX: " + std::string(300000, 'a')},
       "http request, response header incomplete."},
      {"negative length", {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"},
       "http request, response content length invalid."},
      {"huge length", {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
       "http request, response content length invalid."},
      {"length not a number", {"HTTP/1.1 204 OK\r\nContent-Length: ten\r\n\r\n"},
       "http request, response content length invalid."},
      {"redirect without location", {"HTTP/1.1 302 Found\r\n\r\n"}, "http request, redirect location invalid."},
      {"redirect to https", {"HTTP/1.1 302 Found\r\nLocation: https://h/p\r\n\r\n"}, "http request, parse url failed!"},
      {"location with a bare CR", {"HTTP/1.1 302 Found\r\nLocation: /a\rX: 1\r\n\r\n"},
       "http request, parse url failed!"},
      {"location with a bad port", {"HTTP/1.1 302 Found\r\nLocation: http://h:99999/p\r\n\r\n"},
       "http request, parse url failed!"},
  };
  for (const BadResponse& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server([&](int, const std::string&) { return Reply{c.chunks}; });
    CHttpRequest r;
    EXPECT_EQ(r.Request("http://h:" + std::to_string(server.port()) + "/p", "text/plain", "x"), -1);
    // One connection shows that a failed answer is not tried again and that a refused redirect
    // target is not contacted.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_NE(Log().find(c.logged), std::string::npos);
  }
}

TEST_F(HttpRequestTest, RedirectLoopEndsAtTheBound) {
  ScriptedHttpServer server([](int, const std::string&) { return Reply{{"HTTP/1.1 302 Found\r\nLocation: /loop\r\n\r\n"}}; });
  CHttpRequest r;
  EXPECT_EQ(r.Request("http://h:" + std::to_string(server.port()) + "/loop", "text/plain", "x"), -1);
  // Redirects 1 to 16 are followed, which makes 17 requests; the answer to the last one is the
  // 17th redirect, and that is the number logged.
  EXPECT_EQ(server.connections(), 17);  // the first request and 16 redirects
  EXPECT_NE(Log().find("http request, too many redirects=[17]."), std::string::npos);
}

TEST_F(HttpRequestTest, SilentServerFailsAtTheReceiveWait) {
  // Shortens the wait so that the test takes a fraction of a second.
  qel::Settings::Mutable().timings.socketReceiveMs = 200;
  // The true keeps the connection open without sending. If the server ended the stream instead,
  // the client would report response code 0 and not a receive failure.
  ScriptedHttpServer server([](int, const std::string&) { return Reply{{}, true}; });
  CHttpRequest r;
  EXPECT_EQ(r.Request("http://h:" + std::to_string(server.port()) + "/p", "text/plain", "x"), -1);
  EXPECT_NE(Log().find("http request receive failed!"), std::string::npos);
}

// Each byte of the answer comes well within the receive wait, the whole
// never: the request ends at its overall bound.
TEST_F(HttpRequestTest, TricklingServerMeetsTheOverallBound) {
  qel::Settings::Mutable().timings.httpRequestTotalMs = 800;
  // A plain LoopbackServer, because ScriptedHttpServer sends its chunks without a chosen pace. The
  // answer has 137 bytes at one per 100 ms, so it would need over 13 seconds against a bound of
  // 800 ms.
  qel::test::LoopbackServer server([](int fd, int) {
    qel::test::TrickleReply(fd, "HTTP/1.1 204 No Content\r\nX-Slow: " + std::string(100, 'x') + "\r\n\r\n", 100);
  });
  CHttpRequest r;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(r.Request("http://h:" + std::to_string(server.port()) + "/p", "text/plain", "x"), -1);
  // Four seconds leave room for a slow machine and are still far below the time the full answer
  // takes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_NE(Log().find("http request, no answer within 800 ms."), std::string::npos);
}

TEST_F(HttpRequestTest, RefusedConnectFails) {
  CHttpRequest r;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(r.Request("http://h:" + std::to_string(qel::test::RefusedPort()) + "/p", "text/plain", "x"), -1);
  // A refused connect has to be reported promptly; this bound would catch a client that sits out a
  // long timeout instead.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// nginx as a server none of us wrote: its 204, its absolute and relative
// redirects, its 404 and a redirect loop.
TEST_F(HttpRequestTest, AgainstNginx) {
  qel::test::NginxServer nginx(box_.Path("nginx"));
  ASSERT_TRUE(nginx.ok()) << nginx.failure;
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.httpPort);
  // /abs leads to /post by a full URL and /a/b/e to /a/c/d by "../c/d"; both targets answer 204.
  // /index.html is a plain file, for which nginx does not accept a POST.
  const std::pair<const char*, int> cases[] = {
      {"/post", 0}, {"/abs", 0}, {"/a/b/e", 0}, {"/missing", -1}, {"/loop", -1}, {"/index.html", -1},
  };
  for (const auto& [path, result] : cases) {
    CHttpRequest r;
    EXPECT_EQ(r.Request(base + path, "application/json", "{}"), result) << path;
  }
  // Read once after all the requests, so it holds the lines of each failure together.
  const std::string log = Log();
  EXPECT_NE(log.find("http request, response code=[404]."), std::string::npos);
  EXPECT_NE(log.find("http request, response code=[405]."), std::string::npos);  // POST to a file
  EXPECT_NE(log.find("http request, too many redirects=[17]."), std::string::npos);
}

}  // namespace
