// Test child for the process tests. What it does comes from the environment,
// so that every argument is data:
//   QEL_CHILD_MODE  argv   write argv[0..] to QEL_CHILD_OUT, each ended by NUL
//                   exit N exit with code argv[1]
//                   signal raise signal argv[1]
//                   hang   wait until killed
//                   fds    write the open descriptor numbers, one per line
//                   ids    write uid, gid, groups and HOME/USER lines
//                   cwd    write the working folder
//   (unset)         exit 0
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void WriteOut(const std::string& text) {
  const char* path = std::getenv("QEL_CHILD_OUT");
  if (!path) return;
  FILE* f = std::fopen(path, "wb");
  if (!f) std::exit(90);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

int main(int argc, char** argv) {
  const char* m = std::getenv("QEL_CHILD_MODE");
  std::string mode = m ? m : "";
  int number = argc > 1 ? std::atoi(argv[1]) : 0;
  if (mode == "argv") {
    std::string text;
    for (int i = 0; i < argc; ++i) text.append(argv[i], std::strlen(argv[i]) + 1);
    WriteOut(text);
  } else if (mode == "exit") {
    return number;
  } else if (mode == "signal") {
    signal(number, SIG_DFL);
    raise(number);
    return 99;
  } else if (mode == "hang") {
    for (;;) pause();
  } else if (mode == "fds") {
    std::string text;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 91;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(d)) continue;
      text += std::string(e->d_name) + "\n";
    }
    closedir(d);
    WriteOut(text);
  } else if (mode == "ids") {
    std::string text = "uid=" + std::to_string(getuid()) + " euid=" + std::to_string(geteuid()) +
                       " gid=" + std::to_string(getgid()) + " egid=" + std::to_string(getegid()) + "\ngroups=";
    gid_t groups[256];
    int n = getgroups(256, groups);
    for (int i = 0; i < n; ++i) text += (i ? "," : "") + std::to_string(groups[i]);
    const char* home = std::getenv("HOME");
    const char* user = std::getenv("USER");
    text += std::string("\nHOME=") + (home ? home : "") + "\nUSER=" + (user ? user : "") + "\n";
    WriteOut(text);
  } else if (mode == "cwd") {
    char buf[4096];
    WriteOut(getcwd(buf, sizeof buf) ? buf : "");
  }
  return 0;
}
