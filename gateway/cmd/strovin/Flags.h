// Strovin's command line: single-dash flags (two dashes accepted), text flags taking the next word
// or "=value", yes/no flags true alone or "=true"/"=false", and a record of which were written.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace strovin {

struct Flags {
  std::string server;
  std::string fingerprint;
  bool install = false;
  bool uninstall = false;
  bool quiet = false;
  bool nosave = false;
  bool kz2 = false;
  bool kzc2 = false;
  std::set<std::string> written;  // names of the flags given on the command line, whatever their value

  // Presence: the flag was written, whatever value it was given.
  bool IsSet(const std::string& name) const { return written.count(name) != 0; }
};

struct FlagParse {
  Flags flags;
  int exitCode = -1;   // -1: go on; 0 after help, 2 after an error
  std::string output;  // for the error stream: the error and the usage text
};

// args without the program name. Parsing stops at the first word that is not a flag, or after "--".
FlagParse ParseFlags(const std::vector<std::string>& args);

std::string FlagUsage();

}  // namespace strovin
