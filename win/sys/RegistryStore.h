// Private: registry hives as folder trees under root/registry, one folder per key holding its original
// name (.name) and its record (.key); every change is an atomic file or folder rename under the hive's
// lock file (shared for reads, exclusive for changes), so other processes and crashes see whole states.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "win/sys/RegistryRecord.h"
#include "win/types.h"

namespace win::sys {

struct Hive {
  bool machine = false;   // HKEY_LOCAL_MACHINE; else HKEY_CURRENT_USER of `uid`
  std::uint32_t uid = 0;
  std::string dir;        // folder of the hive's root key
  std::string lockPath;
};

// HKLM, or HKCU of the calling thread's file-system uid; creates the hive's folders when allowed. A
// user's hive made new in the system folder takes over the account's earlier one (MoveAccountHive).
DWORD ResolveHive(bool machine, Hive& hive);

// Carries the account's hive kept in fromFolder (a registry/HKCU folder of its own root) into `to`, a
// hive of the same uid, and deletes the old one. 2 when there is none; 5 when it is not the account's.
DWORD MoveAccountHive(const std::string& fromFolder, const Hive& to);

// Whether the calling thread counts as SYSTEM or an Administrator (file-system uid 0).
bool IsPrivileged();

// A key below the hive root as encoded, case-folded folder names.
using KeyPath = std::vector<std::string>;

// A key with its sub-keys; a vector of the type itself (unlike a pair holding it) may be declared
// while the type is still incomplete.
struct KeyTree {
  std::string name;  // original name; unused at the root of a snapshot
  KeyRecord record;
  std::vector<KeyTree> children;
};

class RegistryStore {
 public:
  explicit RegistryStore(Hive hive) : hive_(std::move(hive)) {}

  bool MayWrite() const;

  // 0, 2 (missing), 5 (a protected key on the way), 1015 (a corrupt key on the way).
  DWORD Lookup(const KeyPath& path) const;
  // Creates the missing keys `names` (original case) below `base`; `path` gets the resulting key.
  DWORD Create(const KeyPath& base, const std::vector<std::string>& names, KeyPath& path, bool& created);
  DWORD Read(const KeyPath& path, KeyRecord& record) const;
  // Reads the record, lets `change` edit it and stores it unless `change` fails.
  DWORD Update(const KeyPath& path, const std::function<DWORD(KeyRecord&)>& change);
  DWORD ListSubkeys(const KeyPath& path, std::vector<std::string>& names) const;
  // Deletes the key; without `tree` a key with sub-keys is refused (5).
  DWORD Delete(const KeyPath& path, bool tree);
  // Deletes every sub-key and value of the key, keeping the key.
  DWORD DeleteContents(const KeyPath& path);
  DWORD Snapshot(const KeyPath& path, KeyTree& tree) const;
  // Merges the tree into the key: values overwrite same-named ones, sub-keys are created or merged.
  DWORD Apply(const KeyPath& path, const KeyTree& tree);
  DWORD SetProtected(const KeyPath& path, bool on);

 private:
  Hive hive_;
};

}  // namespace win::sys
