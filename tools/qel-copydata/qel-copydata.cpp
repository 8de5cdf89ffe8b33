// qel-copydata: sends a copy-data text to a window handle, as an installer
// does with the handle it was given on its command line (/QELWIN=).
//   qel-copydata [--dword N] HANDLE TEXT     send TEXT
//   qel-copydata [--dword N] HANDLE -        send standard input (at most 64 KiB)
// Prints the window's answer and exits 0 when the window answered, 1 when
// it is no window or did not answer, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/WindowHandles.h"
#include "sysenv/TextUtil.h"

namespace {

int Usage() {
  std::cerr << "usage: qel-copydata [--dword N] HANDLE TEXT|-\n";
  return 2;
}

bool ParseNumber(const std::string& text, long long low, long long high, long long* out) {
  return ParseDecimalStrict(text, out) && *out >= low && *out <= high;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  long long dword = 0;
  if (i + 1 < argc && std::string(argv[i]) == "--dword") {
    if (!ParseNumber(argv[i + 1], 0, 0xFFFFFFFFLL, &dword)) return Usage();
    i += 2;
  }
  if (argc - i != 2) return Usage();
  long long handle = 0;
  if (!ParseNumber(argv[i], 1, 0x7FFFFFFF, &handle)) return Usage();
  std::string text = argv[i + 1];
  if (text == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::optional<int64_t> answer =
      qel::SendCopyData(static_cast<qel::WindowHandle>(handle), static_cast<uint32_t>(dword), text);
  if (!answer) {
    std::cerr << "qel-copydata: window " << handle << " did not answer\n";
    return 1;
  }
  std::printf("%lld\n", static_cast<long long>(*answer));
  return 0;
}
