// download_driver: downloads one URL with CDownloadManager, for the tests
// that need a process of its own (killed mid-download, then run again).
//
//   download_driver [--threads N] [--digests LIST] [--verbose] URL FOLDER
//
// Settings come from QEL_SETTINGS, name lookups from QEL_HOSTS; the log is
// "driver.log" in the temporary folder. Every notification is printed as
// "notify TYPE INDEX A B C TEXT" (progress and per-connection counts only
// with --verbose). Exit status: the download's result code; 100 for a usage
// error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app/log/CSimpleLog.h"
#include "download/CDownloadManager.h"
#include "platform/base/Event.h"

namespace {

class PrintingObserver : public ns_ZOR::IObserver {
 public:
  explicit PrintingObserver(bool verbose) : verbose_(verbose) {}
  void Notify(std::unique_ptr<ns_ZOR::NotifyRecord> r, int) override {
    const bool chatty = r->type == ns_ZOR::kNotifyProgress || r->type == ns_ZOR::kNotifyConnectionBytes ||
                        r->type == ns_ZOR::kNotifyBuffered || r->type == ns_ZOR::kNotifySegmentLength;
    if (verbose_ || !chatty) {
      std::lock_guard<std::mutex> lock(mu_);
      std::printf("notify %d %d %lld %lld %lld %s\n", r->type, r->index, static_cast<long long>(r->a),
                  static_cast<long long>(r->b), static_cast<long long>(r->c), r->text.c_str());
      std::fflush(stdout);
    }
    if (r->type == ns_ZOR::kNotifyFinished) {
      result_ = static_cast<int>(r->a);
      done_.Set();
    }
  }
  int Wait() {
    done_.Wait();
    return result_;
  }

 private:
  const bool verbose_;
  std::mutex mu_;
  qel::Event done_;
  int result_ = -1;  // written before done_ is set
};

}  // namespace

int main(int argc, char** argv) {
  int threads = CDownloadManager::DefaultThreadCount();
  std::string digests;
  bool verbose = false;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--digests") == 0 && i + 1 < argc) {
      digests = argv[++i];
    } else if (std::strcmp(argv[i], "--verbose") == 0) {
      verbose = true;
    } else {
      i = argc;
    }
  }
  if (argc - i != 2) {
    std::fprintf(stderr, "usage: download_driver [--threads N] [--digests LIST] [--verbose] URL FOLDER\n");
    return 100;
  }
  qel::CSimpleLog::Open("driver.log");
  PrintingObserver observer(verbose);
  CDownloadManager download;
  download.SetObserver(&observer);
  download.SetMd5Check(true);
  download.SetDigestList(digests);
  if (!download.SetThreadCount(threads)) return 100;
  download.Start(argv[i], argv[i + 1], "", 1, false);
  const int result = observer.Wait();
  download.Stop();
  std::printf("result %d %s\n", result, download.TargetPath().c_str());
  qel::CSimpleLog::Close();
  return result;
}
