// Registry hives as folder trees: lookups, atomic key creation and deletion, records, tree copies.
#include "win/sys/RegistryStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "win/core/RootFolder.h"
#include "win/sys/FolderTree.h"
#include "win/sys/SysErrors.h"
#include "win/sys/SysFiles.h"

namespace win::sys {

namespace fs = std::filesystem;

namespace {

// Keeps each registry key as a folder whose ".key" file holds its record and ".name" its original
// name, with sub-keys as folders inside. ResolveHive finds or makes the hive of the machine or the
// calling user. RegistryStore methods then lock the hive, shared for reading and exclusive for
// changing, walk from the root to the key to check existence and protection, and only then act.
// The helpers that work on folders take no lock themselves and rely on the caller holding it.
// Protection passes down to everything below a key and shows in the file modes too.
constexpr std::size_t kMaxNameFile = 4096;
constexpr std::size_t kMaxSnapshotBytes = 64u << 20;
constexpr std::size_t kMaxSnapshotKeys = 100000;

// Takes the first count names only: 0 gives the hive root, path.size() the key itself.
std::string Folder(const Hive& hive, const KeyPath& path, std::size_t count) {
  std::string folder = hive.dir;
  for (std::size_t i = 0; i < count && i < path.size(); ++i) folder += "/" + path[i];
  return folder;
}

std::string Folder(const Hive& hive, const KeyPath& path) { return Folder(hive, path, path.size()); }

// A user's hive is closed to other accounts throughout (0700). The machine hive is readable by
// everyone (0755) except at and below a protected key.
unsigned DirMode(const Hive& hive, bool prot) { return hive.machine && !prot ? 0755 : 0700; }
unsigned FileMode(const Hive& hive, bool prot) { return hive.machine && !prot ? 0644 : 0600; }

DWORD ReadRecordAt(const std::string& folder, KeyRecord& record) {
  std::string bytes;
  DWORD rc = ReadFileBounded(folder + "/.key", kMaxKeyRecordSize, bytes);
  // A missing folder and a folder without its ".key" file both mean that there is no such key, so
  // callers test for one code only.
  if (rc == ERROR_PATH_NOT_FOUND) rc = ERROR_FILE_NOT_FOUND;
  if (rc != ERROR_SUCCESS) return rc;
  return DecodeKeyRecord(bytes, record);
}

DWORD WriteRecordAt(const std::string& folder, const KeyRecord& record, unsigned mode) {
  const std::string bytes = EncodeKeyRecord(record);
  // Decoding refuses anything larger, so a bigger record must not be written: the key could not be
  // read again.
  if (bytes.size() > kMaxKeyRecordSize) return ERROR_NOT_ENOUGH_MEMORY;
  return WriteFileAtomic(folder, ".key", bytes, mode);
}

// Walks from the hive root to the key: every key must be there and whole, and below a protected key
// only a privileged caller may go.
DWORD CheckChain(const Hive& hive, const KeyPath& path, bool& prot, KeyRecord* last = nullptr) {
  prot = false;
  const bool privileged = IsPrivileged();
  // Runs once more than there are names, because the hive root has a record too: for a\b the
  // records of the root, a and b are read.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    KeyRecord record;
    if (DWORD rc = ReadRecordAt(Folder(hive, path, i), record); rc != ERROR_SUCCESS) return rc;
    // Never reset on the way down, so one protected ancestor covers the key at the end.
    if (record.flags & kKeyProtected) prot = true;
    if (prot && !privileged) return ERROR_ACCESS_DENIED;
    // Only the final key's record is handed over, which spares the caller a second read.
    if (i == path.size() && last) *last = std::move(record);
  }
  return ERROR_SUCCESS;
}

// A new key is made complete in a temporary folder and renamed into place, so it appears whole or not at all.
DWORD MakeKey(const Hive& hive, const std::string& parent, const std::string& encoded, const std::string& name,
              bool prot) {
  const std::string temp = parent + "/.new-" + encoded;
  std::error_code ec;
  // Clears what an interrupted creation left behind, as mkdir fails on an existing folder. The
  // leading dot keeps such folders out of ListChildren.
  fs::remove_all(temp, ec);
  if (mkdir(temp.c_str(), 0700) != 0) return ErrorFromErrno(errno);
  DWORD rc = WriteFileAtomic(temp, ".name", name, FileMode(hive, false));
  if (rc == ERROR_SUCCESS) rc = WriteRecordAt(temp, KeyRecord{}, FileMode(hive, prot));
  // Set before the rename, so the key is never visible with the wrong mode; chmod, unlike mkdir,
  // is not narrowed by the umask.
  if (rc == ERROR_SUCCESS && chmod(temp.c_str(), DirMode(hive, prot)) != 0) rc = ErrorFromErrno(errno);
  if (rc == ERROR_SUCCESS && rename(temp.c_str(), (parent + "/" + encoded).c_str()) != 0) rc = ErrorFromErrno(errno);
  if (rc != ERROR_SUCCESS) {
    fs::remove_all(temp, ec);
    return rc;
  }
  return SyncFolder(parent);
}

// Renaming first makes the key and everything below it vanish in one step, however long removing
// the files then takes.
DWORD RemoveKeyFolder(const std::string& parent, const std::string& encoded) {
  const std::string trash = parent + "/.del-" + encoded;
  std::error_code ec;
  // Leftovers must go first, because a folder cannot be renamed onto one that is not empty.
  fs::remove_all(trash, ec);
  if (rename((parent + "/" + encoded).c_str(), trash.c_str()) != 0) return ErrorFromErrno(errno);
  DWORD rc = SyncFolder(parent);
  fs::remove_all(trash, ec);  // the key is gone already; leftovers are cleared by the next delete
  return rc;
}

// Sub-keys of a key folder as (encoded, original name), ordered by name without case.
DWORD ListChildren(const std::string& folder, std::vector<std::pair<std::string, std::string>>& out) {
  out.clear();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ErrorFromErrno(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string encoded = it->path().filename().string();
    // Skips ".key" and ".name" as well as unfinished ".new-" and ".del-" folders.
    if (encoded.empty() || encoded[0] == '.') continue;
    std::error_code sec;
    // Asks about the entry itself and not its target, so a link to a folder is not taken for a
    // sub-key.
    if (!fs::is_directory(it->symlink_status(sec))) continue;
    std::string name;
    // A protected key's folder may be closed to the caller; its name then shows folded.
    if (ReadFileBounded(folder + "/" + encoded + "/.name", kMaxNameFile, name) != ERROR_SUCCESS || name.empty() ||
        !EqualsIgnoreCaseAscii(EncodeFileName(name, true), encoded)) {
      // Reached when ".name" is unreadable, empty or does not encode to this folder's name. Using
      // a name that did not match would list a key that could not be opened under it.
      if (!DecodeFileName(encoded, name)) continue;
    }
    out.emplace_back(encoded, std::move(name));
  }
  // A failed increment also ends the loop, so the error has to be checked here or a partial list
  // would pass as complete.
  if (ec) return ErrorFromErrno(ec.value());
  // Directory order is arbitrary; sorting gives RegEnumKeyEx indexes that mean the same from call
  // to call while the keys are unchanged.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return FoldCaseAscii(a.second) < FoldCaseAscii(b.second); });
  return ERROR_SUCCESS;
}

DWORD LockHive(const Hive& hive, FileLock& lock, bool exclusive) {
  // Only a caller who may write to the hive may create its lock file; others can merely use one
  // that exists.
  const bool create = !hive.machine || IsPrivileged();
  DWORD rc = lock.Lock(hive.lockPath, exclusive, create, hive.machine ? 0644 : 0600);
  // No lock file and no right to make one: the hive was never created, and lookups find nothing.
  if (rc == ERROR_FILE_NOT_FOUND && !create) return ERROR_SUCCESS;
  return rc;
}

// One budget is shared by the whole recursion, so the limits apply to the tree in total and not to
// each branch.
struct Budget {
  std::size_t bytes = 0;
  std::size_t keys = 0;
};

DWORD SnapshotAt(const std::string& folder, KeyTree& tree, Budget& budget, std::size_t depth) {
  // Depth counts from the hive root, as Snapshot starts it at path.size().
  if (depth > kMaxKeyDepth || ++budget.keys > kMaxSnapshotKeys) return ERROR_NOT_ENOUGH_MEMORY;
  if (DWORD rc = ReadRecordAt(folder, tree.record); rc != ERROR_SUCCESS) return rc;
  // The caller checked protection only down to the top of the copied tree, so keys below it are
  // checked here. One refused key fails the whole snapshot.
  if ((tree.record.flags & kKeyProtected) && !IsPrivileged()) return ERROR_ACCESS_DENIED;
  // The 12 bytes are the three length and type fields each value takes in a stored record.
  for (const RegValue& v : tree.record.values) budget.bytes += v.name.size() + v.data.size() + 12;
  if (budget.bytes > kMaxSnapshotBytes) return ERROR_NOT_ENOUGH_MEMORY;
  std::vector<std::pair<std::string, std::string>> children;
  if (DWORD rc = ListChildren(folder, children); rc != ERROR_SUCCESS) return rc;
  for (const auto& [encoded, name] : children) {
    KeyTree child;
    child.name = name;
    if (DWORD rc = SnapshotAt(folder + "/" + encoded, child, budget, depth + 1); rc != ERROR_SUCCESS) return rc;
    tree.children.push_back(std::move(child));
  }
  return ERROR_SUCCESS;
}

DWORD ApplyAt(const Hive& hive, const std::string& folder, const KeyTree& tree, bool prot) {
  KeyRecord record;
  if (DWORD rc = ReadRecordAt(folder, record); rc != ERROR_SUCCESS) return rc;
  // Protection comes from the destination's own flags and those above it; the flags in the tree
  // are not used.
  prot = prot || (record.flags & kKeyProtected);
  // A key that brings no values is not rewritten.
  if (!tree.record.values.empty()) {
    for (const RegValue& v : tree.record.values) {
      // Merging replaces type and data of a value with the same name and leaves the destination's
      // other values alone.
      if (RegValue* existing = record.Find(v.name)) {
        existing->type = v.type;
        existing->data = v.data;
      } else {
        record.values.push_back(v);
      }
    }
    if (DWORD rc = WriteRecordAt(folder, record, FileMode(hive, prot)); rc != ERROR_SUCCESS) return rc;
  }
  for (const KeyTree& child : tree.children) {
    const std::string& name = child.name;
    const std::string encoded = EncodeFileName(name, true);
    struct stat st {};
    // The ".key" file is what makes a folder a key. An existing key is merged into; a missing one
    // is made first, so the recursive call finds a record to read.
    if (stat((folder + "/" + encoded + "/.key").c_str(), &st) != 0) {
      if (DWORD rc = MakeKey(hive, folder, encoded, name, prot); rc != ERROR_SUCCESS) return rc;
    }
    if (DWORD rc = ApplyAt(hive, folder + "/" + encoded, child, prot); rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

// Brings folder and file modes in line with the flags already stored, so new flags must be written
// before the call. A sub-key with its own protected flag stays at 0700 when its parent is opened
// up. Errors are not reported, and a branch whose record cannot be read is left as it is.
void ApplyModes(const Hive& hive, const std::string& folder, bool inherited, std::size_t depth) {
  KeyRecord record;
  if (depth > kMaxKeyDepth || ReadRecordAt(folder, record) != ERROR_SUCCESS) return;
  const bool prot = inherited || (record.flags & kKeyProtected);
  chmod(folder.c_str(), DirMode(hive, prot));
  chmod((folder + "/.key").c_str(), FileMode(hive, prot));
  std::vector<std::pair<std::string, std::string>> children;
  if (ListChildren(folder, children) != ERROR_SUCCESS) return;
  for (const auto& child : children) ApplyModes(hive, folder + "/" + child.first, prot, depth + 1);
}

}  // namespace

// Goes by the file-system uid, so a root thread acting for a user counts as that user and not as
// root.
bool IsPrivileged() { return FsUid() == 0; }

DWORD ResolveHive(bool machine, Hive& hive) {
  const std::string registry = RootPath() + "/registry";
  hive.machine = machine;
  // For uid 1000 this leads to the folder registry/HKCU/1000 and the lock file 1000.lock beside
  // it. The lock lies outside the hive folder, so it can be taken before the hive exists.
  hive.uid = machine ? 0 : FsUid();
  const std::string leaf = machine ? "HKLM" : std::to_string(hive.uid);
  const std::string parent = machine ? registry : registry + "/HKCU";
  hive.dir = parent + "/" + leaf;
  hive.lockPath = parent + "/" + leaf + ".lock";
  // Succeeds even if the machine hive does not exist; later lookups then report "not found".
  if (machine && !IsPrivileged()) return ERROR_SUCCESS;  // read-only: nothing to create

  if (DWORD rc = EnsureFolder(registry, 0755); rc != ERROR_SUCCESS) return rc;
  // For the machine hive a failure here does not matter, since that hive does not lie in this
  // folder.
  if (DWORD rc = EnsureSharedFolder(registry + "/HKCU"); rc != ERROR_SUCCESS && !machine) return rc;
  struct stat st {};
  // lstat sees a link as a link, so one in place of the hive folder fails the directory test
  // below.
  if (lstat(hive.dir.c_str(), &st) == 0) {
    // In the shared folder another account could have planted a hive for this uid.
    if (!S_ISDIR(st.st_mode) || (st.st_uid != hive.uid && st.st_uid != 0)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
  }
  {
    // The lock lasts only for this block. It must be free again before MoveAccountHive, whose
    // Apply locks the same hive.
    FileLock lock;
    if (DWORD rc = LockHive(hive, lock, true); rc != ERROR_SUCCESS) return rc;
    // Another process may have made the hive between the first check and getting the lock.
    if (lstat(hive.dir.c_str(), &st) == 0) return ERROR_SUCCESS;
    if (DWORD rc = MakeKey(hive, parent, leaf, machine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER", false);
        rc != ERROR_SUCCESS) {
      return rc;
    }
  }
  // A user's first hive in the system folder takes over the one the account kept in its own folder.
  if (!machine && UsesSystemFolder()) {
    for (const std::filesystem::path& own : AccountRootFolders(hive.uid)) {
      // The first folder that yields a hive wins. Failures are passed over, as the user then
      // simply starts with the empty hive just made.
      if (MoveAccountHive((own / "registry" / "HKCU").string(), hive) == ERROR_SUCCESS) break;
    }
  }
  return ERROR_SUCCESS;
}

DWORD MoveAccountHive(const std::string& fromFolder, const Hive& to) {
  const std::string leaf = std::to_string(to.uid);
  Hive from{false, to.uid, fromFolder + "/" + leaf, fromFolder + "/" + leaf + ".lock"};
  struct stat st {};
  // Only the account's own hive, never one another account planted or a link.
  if (lstat(from.dir.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  if (!S_ISDIR(st.st_mode) || st.st_uid != to.uid) return ERROR_ACCESS_DENIED;
  KeyTree tree;
  // Both steps must succeed before anything is removed, so a failed move leaves the old hive where
  // it was.
  if (DWORD rc = RegistryStore(from).Snapshot({}, tree); rc != ERROR_SUCCESS) return rc;
  if (DWORD rc = RegistryStore(to).Apply({}, tree); rc != ERROR_SUCCESS) return rc;
  // Moved: the old hive goes, so it is carried over once and never read again.
  const DWORD removed = win::RemoveFolderTree(fromFolder, leaf);
  unlink(from.lockPath.c_str());
  return removed;
}

bool RegistryStore::MayWrite() const { return !hive_.machine || IsPrivileged(); }

// Checks every key on the way and not just the last, so a protected ancestor gives 5 to a normal
// user.
DWORD RegistryStore::Lookup(const KeyPath& path) const {
  FileLock lock;
  if (DWORD rc = LockHive(hive_, lock, false); rc != ERROR_SUCCESS) return rc;
  bool prot = false;
  return CheckChain(hive_, path, prot);
}

DWORD RegistryStore::Create(const KeyPath& base, const std::vector<std::string>& names, KeyPath& path,
                            bool& created) {
  created = false;
  FileLock lock;
  if (DWORD rc = LockHive(hive_, lock, true); rc != ERROR_SUCCESS) return rc;
  bool prot = false;
  if (DWORD rc = CheckChain(hive_, base, prot); rc != ERROR_SUCCESS) {
    // A machine hive never made yet: creating in it is still a question of rights.
    return rc == ERROR_FILE_NOT_FOUND && base.empty() && !MayWrite() ? ERROR_ACCESS_DENIED : rc;
  }
  path = base;
  // Each name is opened or made inside the one before, and path grows along. With b present and c
  // missing, b\c opens b, makes c and reports created as true; the answer always concerns the last
  // name. If a later name fails, keys made before it remain.
  for (const std::string& name : names) {
    const std::string encoded = EncodeFileName(name, true);
    const std::string parent = Folder(hive_, path);
    KeyRecord record;
    DWORD rc = ReadRecordAt(parent + "/" + encoded, record);
    if (rc == ERROR_SUCCESS) {
      // Carried along so that a new key below a protected one gets the closed modes from the
      // start.
      prot = prot || (record.flags & kKeyProtected);
      if (prot && !IsPrivileged()) return ERROR_ACCESS_DENIED;
      created = false;
    } else if (rc == ERROR_FILE_NOT_FOUND) {
      if (!MayWrite()) return ERROR_ACCESS_DENIED;
      if (rc = MakeKey(hive_, parent, encoded, name, prot); rc != ERROR_SUCCESS) return rc;
      created = true;
    } else {
      return rc;
    }
    path.push_back(encoded);
  }
  return ERROR_SUCCESS;
}

DWORD RegistryStore::Read(const KeyPath& path, KeyRecord& record) const {
  FileLock lock;
  if (DWORD rc = LockHive(hive_, lock, false); rc != ERROR_SUCCESS) return rc;
  bool prot = false;
  return CheckChain(hive_, path, prot, &record);
}

DWORD RegistryStore::Update(const KeyPath& path, const std::function<DWORD(KeyRecord&)>& change) {
  if (!MayWrite()) return ERROR_ACCESS_DENIED;
  FileLock lock;
  if (DWORD rc = LockHive(hive_, lock, true); rc != ERROR_SUCCESS) return rc;
  bool prot = false;
  KeyRecord record;
  if (DWORD rc = CheckChain(hive_, path, prot, &record); rc != ERROR_SUCCESS) return rc;
  // Runs with the exclusive lock held, on a record just read; an error here leaves the stored one
  // unchanged.
  if (DWORD rc = change(record); rc != ERROR_SUCCESS) return rc;
  // Passing on the protection found along the chain keeps a rewritten file as closed as it was.
  return WriteRecordAt(Folder(hive_, path), record, FileMode(hive_, prot));
}

DWORD RegistryStore::ListSubkeys(const KeyPath& path, std::vector<std::string>& names) const {
  names.clear();
  FileLock lock;
  if (DWORD rc = LockHive(hive_, lock, false); rc != ERROR_SUCCESS) return rc;
  bool prot = false;
  if (DWORD rc = CheckChain(hive_, path, prot); rc != ERROR_SUCCESS) return rc;
  std::vector<std::pair<std::string, std::string>> children;
  if (DWORD rc = ListChildren(Folder(hive_, path), children); rc != ERROR_SUCCESS) return rc;
  for (auto& child : children) names.push_back(std::move(child.second));
  return ERROR_SUCCESS;
}

DWORD RegistryStore::Delete(const KeyPath& path, bool tree) {
  // The hive root has no parent to be removed from, and the code below relies on at least one
  // name.
  if (path.empty() || !MayWrite()) return ERROR_ACCESS_DENIED;
  FileLock lock;
  if (DWORD rc = LockHive(hive_, lock, true); rc != ERROR_SUCCESS) return rc;
  bool prot = false;
  const KeyPath parent(path.begin(), path.end() - 1);
  // The walk stops at the parent, because CheckChain would fail on a corrupt record in the key to
  // be deleted.
  if (DWORD rc = CheckChain(hive_, parent, prot); rc != ERROR_SUCCESS) return rc;
  // A corrupt key may still be deleted: that is how it is got rid of.
  KeyRecord record;
  const DWORD read = ReadRecordAt(Folder(hive_, path), record);
  if (read != ERROR_SUCCESS && read != ERROR_REGISTRY_CORRUPT) return read;
  if ((prot || (record.flags & kKeyProtected)) && !IsPrivileged()) return ERROR_ACCESS_DENIED;
  if (!tree) {
    std::vector<std::pair<std::string, std::string>> children;
    if (DWORD rc = ListChildren(Folder(hive_, path), children); rc != ERROR_SUCCESS) return rc;
    // Without tree set, a key with sub-keys is kept and the call gives 5.
    if (!children.empty()) return ERROR_ACCESS_DENIED;
  }
  return RemoveKeyFolder(Folder(hive_, path, path.size() - 1), path.back());
}

DWORD RegistryStore::DeleteContents(const KeyPath& path) {
  if (!MayWrite()) return ERROR_ACCESS_DENIED;
  FileLock lock;
  if (DWORD rc = LockHive(hive_, lock, true); rc != ERROR_SUCCESS) return rc;
  bool prot = false;
  KeyRecord record;
  if (DWORD rc = CheckChain(hive_, path, prot, &record); rc != ERROR_SUCCESS) return rc;
  const std::string folder = Folder(hive_, path);
  std::vector<std::pair<std::string, std::string>> children;
  if (DWORD rc = ListChildren(folder, children); rc != ERROR_SUCCESS) return rc;
  // Sub-keys go before the values. An error stops the loop, with the sub-keys already removed
  // staying removed and the values untouched.
  for (const auto& child : children) {
    if (DWORD rc = RemoveKeyFolder(folder, child.first); rc != ERROR_SUCCESS) return rc;
  }
  // Only the values are cleared; the flags stay, so a protected key remains protected.
  record.values.clear();
  return WriteRecordAt(folder, record, FileMode(hive_, prot));
}

DWORD RegistryStore::Snapshot(const KeyPath& path, KeyTree& tree) const {
  FileLock lock;
  if (DWORD rc = LockHive(hive_, lock, false); rc != ERROR_SUCCESS) return rc;
  bool prot = false;
  if (DWORD rc = CheckChain(hive_, path, prot); rc != ERROR_SUCCESS) return rc;
  Budget budget;
  return SnapshotAt(Folder(hive_, path), tree, budget, path.size());
}

DWORD RegistryStore::Apply(const KeyPath& path, const KeyTree& tree) {
  if (!MayWrite()) return ERROR_ACCESS_DENIED;
  FileLock lock;
  if (DWORD rc = LockHive(hive_, lock, true); rc != ERROR_SUCCESS) return rc;
  bool prot = false;
  if (DWORD rc = CheckChain(hive_, path, prot); rc != ERROR_SUCCESS) return rc;
  // Only values and sub-keys are copied; protection stays with the source.
  return ApplyAt(hive_, Folder(hive_, path), tree, prot);
}

DWORD RegistryStore::SetProtected(const KeyPath& path, bool on) {
  if (!IsPrivileged()) return ERROR_ACCESS_DENIED;
  FileLock lock;
  if (DWORD rc = LockHive(hive_, lock, true); rc != ERROR_SUCCESS) return rc;
  bool inherited = false;
  // Walks to the parent only, since the key's own flag is about to change and must not count as
  // inherited.
  if (path.size() > 0) {
    KeyPath parent(path.begin(), path.end() - 1);
    if (DWORD rc = CheckChain(hive_, parent, inherited); rc != ERROR_SUCCESS) return rc;
  }
  KeyRecord record;
  const std::string folder = Folder(hive_, path);
  if (DWORD rc = ReadRecordAt(folder, record); rc != ERROR_SUCCESS) return rc;
  // Changes the one bit and keeps any other flags.
  record.flags = on ? (record.flags | kKeyProtected) : (record.flags & ~kKeyProtected);
  // Taking the flag off a key below a protected one still leaves its file at 0600, because
  // inherited stays true.
  if (DWORD rc = WriteRecordAt(folder, record, FileMode(hive_, inherited || on)); rc != ERROR_SUCCESS) return rc;
  // Keep the files as closed as the keys, so the values cannot be read around the registry.
  ApplyModes(hive_, folder, inherited, path.size());
  return ERROR_SUCCESS;
}

}  // namespace win::sys
