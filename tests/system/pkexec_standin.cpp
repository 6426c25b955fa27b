// A stand-in of pkexec for tests, installed setuid root in a folder of the test's own: it becomes root
// as pkexec does once the person agreed, clears the environment but for what pkexec keeps (and the
// test's service-manager choice), names the asking account in PKEXEC_UID and runs the program. The
// file "answer" beside it saying "refuse" makes it end with 126, pkexec's code of a dismissed prompt.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '/') return 127;
  const uid_t asking = getuid();
  std::string self = argv[0];
  char resolved[4096];
  const ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
  if (n > 0) self.assign(resolved, static_cast<std::size_t>(n));
  std::ifstream answerFile(self.substr(0, self.rfind('/')) + "/answer");
  std::string answer;
  std::getline(answerFile, answer);
  if (answer == "refuse") return 126;
  if (setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) return 127;
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root", "LOGNAME=root",
                                  "PKEXEC_UID=" + std::to_string(asking)};
  for (const char* kept : {"LANG", "LANGUAGE", "HALVEK_SERVICE_MANAGER", "HALVEK_SERVICE_STDERR",
                           "DBUS_SYSTEM_BUS_ADDRESS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(kept)) env.push_back(std::string(kept) + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  execve(argv[1], argv + 1, envp.data());
  std::perror("pkexec stand-in");
  return 127;
}
