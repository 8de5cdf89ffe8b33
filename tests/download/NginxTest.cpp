// The segmented download against nginx from Debian on two loopback
// addresses: plain and https (with HTTP/2 offered, so the size probe must
// ask for HTTP/1.1), and a location that serves no byte ranges.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "download/CDownloadManager.h"
#include "download/MD5.h"
#include "tests/download/DownloadFixture.h"
#include "tests/support/NginxProcess.h"

namespace qel::test {
namespace {

// Runs a local nginx from a generated configuration and downloads the same bytes through
// CDownloadManager over http, over https and from a location without ranges. The folders and files
// come first, since Nginx::Start creates a single directory level below its folder. A hosts file
// then maps one name to both addresses, and the CA bundle is set before the first https request. A
// run counts as good when the finish result is 0, the MD5 matches and the expected log line is
// there.
constexpr int64_t kSize = 3 * 1048576 + 11;

// nginx serving `root` on 127.0.0.2 and 127.0.0.3, http and https (h2).
class Nginx {
 public:
  explicit Nginx(const std::string& folder) : folder_(folder) {
    // A port picked as free can be taken before nginx binds it, so a failed start is tried again,
    // up to five times. Each try picks new ports; http and https hold those of the last one.
    for (int attempt = 0; attempt < 5 && !process_.running(); ++attempt) Start();
  }
  bool ok() const { return process_.running(); }
  uint16_t http = 0, https = 0;

 private:
  void Start() {
    http = FreeLoopbackPort();
    https = FreeLoopbackPort();
    const std::string ca = BuildPath("testca");
    std::string listen;
    for (const char* a : {"127.0.0.2", "127.0.0.3"}) {
      listen += std::string("    listen ") + a + ":" + std::to_string(http) + ";\n";
      listen += std::string("    listen ") + a + ":" + std::to_string(https) + " ssl http2;\n";
    }
    // With no daemon and no master, the process that is started is the one that serves. The temp
    // paths stay inside the test folder, and max_ranges 0 makes nginx answer a Range request with
    // the whole file.
    const std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + folder_ +
                             "/nginx.pid;\nerror_log " + folder_ + "/error.log;\nevents { worker_connections 64; }\n"
                             "http {\n  access_log off;\n  client_body_temp_path " + folder_ + "/tmp;\n"
                             "  proxy_temp_path " + folder_ + "/tmp;\n  fastcgi_temp_path " + folder_ + "/tmp;\n"
                             "  uwsgi_temp_path " + folder_ + "/tmp;\n  scgi_temp_path " + folder_ + "/tmp;\n"
                             "  default_type application/octet-stream;\n  root " + folder_ + "/www;\n"
                             "  server {\n" + listen +
                             "    ssl_certificate " + ca + "/server.pem;\n    ssl_certificate_key " + ca +
                             "/server.key;\n    location /noranges/ { max_ranges 0; }\n  }\n}\n";
    // The result is ignored because a second attempt finds the directory already there.
    mkdir((folder_ + "/tmp").c_str(), 0755);
    std::string failure;
    process_.Start(folder_, conf, "127.0.0.3", {http, https}, &failure);
  }
  std::string folder_;
  NginxProcess process_;
};

class NginxTest : public DownloadFixture {};

TEST_F(NginxTest, Downloads) {
  const std::string www = box_.Path("nginx/www");
  RunShell("mkdir -p '" + www + "/pkg' '" + www + "/noranges'");
  std::string content(static_cast<size_t>(kSize), '\0');
  // Bytes depend on their position (index 0 gives 0, index 1 gives 187), so misplaced segments can
  // show up in the MD5.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  Sandbox::WriteFile(www + "/pkg/file.bin", content);
  Sandbox::WriteFile(www + "/noranges/file.bin", content);
  const std::string md5 = FileMd5(www + "/pkg/file.bin");
  Nginx nginx(box_.Path("nginx"));
  ASSERT_TRUE(nginx.ok()) << Sandbox::ReadFile(box_.Path("nginx/error.log"));
  Sandbox::WriteFile(box_.Path("hosts"), "127.0.0.2 www.qel.test\n127.0.0.3 www.qel.test\n");
  setenv("QEL_HOSTS", box_.Path("hosts").c_str(), 1);
  Settings::Mutable().deployment.caBundle = BuildPath("testca/ca.pem");

  const std::string http = "http://www.qel.test:" + std::to_string(nginx.http);
  const std::string https = "https://www.qel.test:" + std::to_string(nginx.https);
  EXPECT_EQ(ProbeContentLength(https + "/pkg/file.bin", ""), kSize);

  const struct {
    std::string url;
    const char* log;
  } cases[] = {
      {http + "/pkg/file.bin", "init host, vaild ip count=[2]"},
      {https + "/pkg/file.bin", "init host, vaild ip count=[2]"},
      {http + "/noranges/file.bin", "support resume=[0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    CSimpleLog::Close();
    CSimpleLog::Open("download.log");
    // The pool is shared by the whole process; emptied, it makes the https case look the host up
    // again and log its address count.
    HostAddressPool::Instance().Clear();
    const std::string dir = box_.Path("dl" + std::to_string(&c - cases));
    mkdir(dir.c_str(), 0755);
    RecordingObserver observer;
    CDownloadManager d;
    d.SetObserver(&observer);
    d.SetMd5Check(true);
    d.SetDigestList(md5);
    ASSERT_TRUE(d.Start(c.url, dir, "", 3, false));
    EXPECT_EQ(observer.WaitFinished(), 0);
    EXPECT_EQ(FileMd5(dir + "/file.bin"), md5);
    EXPECT_TRUE(LogHas(c.log));
    d.Stop();
  }
}

}  // namespace
}  // namespace qel::test
