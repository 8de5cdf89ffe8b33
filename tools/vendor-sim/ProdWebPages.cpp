/*
 * Builds small HTML pages whose scripts probe the embedding view and send their findings back as
 * requests to /web/record. AnswerProdWebPage picks a page by path, and Page wraps each one with
 * the shared record function, which the page scripts call. Nothing is stored here: the record
 * route just answers 204, and the findings travel in the query of the request.
 */
#include "tools/vendor-sim/ProdWebPages.h"

#include <string>

#include "tools/vendor-sim/Http.h"

namespace vsim {
namespace {

// Text is cut to 4096 characters, while "length" gives the full size, so a huge reply is still
// measurable. Escaped, that is at most 36864 bytes, which fits in kMaxHeadBytes. An undefined text
// is left out of the query altogether. The script must not contain a closing parenthesis followed
// by a double quote, which would end the raw literal.
constexpr const char* kRecordScript = R"(<script>
function record(what, text) {
  var q = '/web/record?what=' + encodeURIComponent(what);
  if (text !== undefined) q += '&text=' + encodeURIComponent(String(text).substring(0, 4096)) +
      '&length=' + String(text).length;
  fetch(q, {cache: 'no-store'});
}
</script>)";

// Title and body are inserted without escaping, so callers pass finished HTML. The record script
// sits in the head so that scripts in the body can call it at once.
std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title + "</title>" + kRecordScript +
         "</head><body style=\"margin:0;font-family:sans-serif\">" + body + "</body></html>";
}

std::string Banner(bool brokenImage) {
  // No route serves /web/missing.png, so the image request ends in the 404 branch of
  // AnswerProdWebPage.
  std::string img = brokenImage ? "<img src=\"/web/missing.png\" width=\"40\" height=\"40\">" : "";
  return Page("banner",
              "<div id=\"content\" style=\"width:100%;height:296px;background:linear-gradient(90deg,#1565c0,#26a69a);"
              "color:white;font-size:28px;display:flex;align-items:center;justify-content:center\">"
              "<span id=\"headline\">QEL banner</span>" + img + "</div>"
              "<script>"
              "record('external', typeof window.external + '/' + typeof window.external.ZXClientFunction + '/' +"
              " typeof window.external.ZXClientLabel);"
              "function ZXAppInvoke(text) { document.getElementById('headline').textContent = 'shown';"
              " record('invoke', text); return 'ignored'; }"
              "</script>");
}

// The filler after each heading puts the two anchors far apart and leaves text below the second
// one.
std::string License() {
  std::string filler;
  for (int i = 0; i < 40; ++i) filler += "<p>Paragraph " + std::to_string(i) + " of the terms.</p>";
  return Page("license", "<h2 id=\"license\">License agreement</h2>" + filler +
                             "<h2 id=\"privacy\">Privacy policy</h2>" + filler +
                             "<script>record('external', typeof window.external.ZXClientFunction);</script>");
}

std::string Bridge(const std::string& open) {
  // `open` is a URL from the test; it goes into a JS string literal.
  std::string safe;
  for (char c : open) {
    // These characters are dropped, not escaped: quotes and backslashes would break the JS or JSON
    // string, a newline the script line, and "<" could begin a closing script tag. "a'b" becomes
    // "ab".
    if (c == '\\' || c == '\'' || c == '<' || c == '\n' || c == '"') continue;
    safe += c;
  }
  // An exception from a table case is recorded as its reply and the loop goes on. The calls after
  // the loop are outside the try, so if one throws, "done" is not recorded.
  return Page("bridge",
              "<p id=\"state\">running</p><script>\n"
              "var pre = '{\"action\":\"ZX_APP_OPEN_BROWSER\",\"mode\":\"h5_to_app\",';\n"
              "var cases = [\n"
              " ['valid', pre + '\"url\":\"" + safe + "\"}'],\n"
              " ['app_no_resp', '{\"action\":\"ZX_APP_OPEN_BROWSER\",\"mode\":\"app_no_resp\",\"url\":\"" + safe +
                  "\"}'],\n"
              " ['no_url', '{\"action\":\"ZX_APP_OPEN_BROWSER\",\"mode\":\"h5_to_app\"}'],\n"
              " ['file_url', pre + '\"url\":\"file:///etc/hostname\"}'],\n"
              " ['program', pre + '\"url\":\"/usr/bin/id\"}'],\n"
              " ['javascript', pre + '\"url\":\"javascript:record(1)\"}'],\n"
              " ['big', pre + '\"url\":\"' + 'x'.repeat(1048576) + '\"}'],\n"
              "];\n"
              "for (var i = 0; i < cases.length; ++i) {\n"
              "  var reply;\n"
              "  try { reply = window.external.ZXClientFunction(cases[i][1]); } catch (e) { reply = 'threw ' + e; }\n"
              "  record(cases[i][0], reply);\n"
              "}\n"
              "record('no_argument', typeof window.external.ZXClientFunction());\n"
              "record('label', typeof window.external.ZXClientLabel('x'));\n"
              "document.getElementById('state').textContent = 'done';\n"
              "record('done');\n"
              "</script>");
}

// The attempts are spaced 300 ms apart so each can take effect before the next. A navigation that
// succeeds replaces the page along with its pending timers, so "done" with the current address
// shows that the page survived.
std::string Escape() {
  return Page("escape",
              "<a id=\"dl\" href=\"/web/file.bin\" download>file</a><script>\n"
              "var w = window.open('/web/opened.html');\n"
              "record('window_open', w === null ? 'null' : 'window');\n"
              "document.getElementById('dl').click();\n"
              "setTimeout(function() {\n"
              "  location.href = 'file:///etc/hostname';\n"
              "  setTimeout(function() { location.href = 'data:text/html,<p>data</p>'; \n"
              "    setTimeout(function() { record('done', location.href); }, 300); }, 300);\n"
              "}, 300);\n"
              "</script>");
}

}  // namespace

bool AnswerProdWebPage(Exchange& ex) {
  const HttpRequest& req = ex.request;
  // rfind with position 0 is a prefix test. On false nothing has been sent and the caller must
  // answer; on true the response is already given, even for an unknown page.
  if (req.path.rfind("/web/", 0) != 0) return false;
  const char* html = "text/html; charset=utf-8";
  if (req.path == "/web/banner.html") {
    ex.Respond(200, html, Banner(false));
  } else if (req.path == "/web/banner-image.html") {
    ex.Respond(200, html, Banner(true));
  } else if (req.path == "/web/license.html") {
    ex.Respond(200, html, License());
  } else if (req.path == "/web/bridge.html") {
    // QueryParam has already decoded the URL; without "open" the url in the page's first two cases
    // is empty.
    ex.Respond(200, html, Bridge(QueryParam(req.query, "open")));
  } else if (req.path == "/web/escape.html") {
    ex.Respond(200, html, Escape());
  } else if (req.path == "/web/opened.html") {
    ex.Respond(200, html, Page("opened", "<p>opened</p><script>record('opened');</script>"));
  } else if (req.path == "/web/file.bin") {
    ex.Respond(200, "application/octet-stream", std::string(4096, 'z'),
               {{"Content-Disposition", "attachment; filename=\"file.bin\""}});
  } else if (req.path == "/web/record") {
    ex.Respond(204, "text/plain", "");
  } else {
    ex.Respond(404, "text/plain", "no such page\n");
  }
  return true;
}

}  // namespace vsim
