// halvek-reg: reads or writes one value of the layer's registry, as a set-up script needs it.
//   halvek-reg set-dword HKCU|HKLM KEY NAME NUMBER
//   halvek-reg get HKCU|HKLM KEY NAME              (prints a number or a text)
// Exits 0 on success, 1 when the registry refuses, 2 on bad usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win/sys/RegKey.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: halvek-reg set-dword HKCU|HKLM KEY NAME NUMBER | halvek-reg get HKCU|HKLM KEY NAME\n");
  return 2;
}

bool Hive(const char* name, win::HKEY& hive) {
  if (std::strcmp(name, "HKCU") == 0) hive = win::HKEY_CURRENT_USER;
  else if (std::strcmp(name, "HKLM") == 0) hive = win::HKEY_LOCAL_MACHINE;
  else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return Usage();
  const std::string op = argv[1];
  win::HKEY hive{};
  if (!Hive(argv[2], hive)) return Usage();
  win::RegKey key;
  if (op == "set-dword" && argc == 6) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(argv[5], &end, 10);
    if (end == argv[5] || *end != '\0' || errno != 0 || value > 0xffffffffUL) return Usage();
    if (const win::LONG rc = key.Create(hive, argv[3]); rc != 0) {
      std::fprintf(stderr, "halvek-reg: cannot open %s (error %ld)\n", argv[3], static_cast<long>(rc));
      return 1;
    }
    if (const win::LONG rc = key.SetDword(argv[4], static_cast<win::DWORD>(value)); rc != 0) {
      std::fprintf(stderr, "halvek-reg: cannot write %s (error %ld)\n", argv[4], static_cast<long>(rc));
      return 1;
    }
    return 0;
  }
  if (op == "get" && argc == 5) {
    if (key.Open(hive, argv[3]) != 0) return 1;
    win::DWORD number = 0;
    if (key.QueryDword(argv[4], number) == 0) {
      std::printf("%lu\n", static_cast<unsigned long>(number));
      return 0;
    }
    std::string text;
    if (key.QueryString(argv[4], text) != 0) return 1;
    std::printf("%s\n", text.c_str());
    return 0;
  }
  return Usage();
}
