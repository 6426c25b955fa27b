// The registry functions: the process's key table, access rights, and calls into the hive store.
#include "win/sys/Registry.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "win/sys/RegistryStore.h"
#include "win/sys/SysFiles.h"

namespace win {

namespace {

using sys::Hive;
using sys::KeyPath;
using sys::KeyRecord;
using sys::RegistryStore;

// Turns registry calls into operations on the hive store, keeping a table of open keys for the
// whole process. Each call that works on a key first resolves its handle to a copy of the hive,
// path and granted rights, then splits the sub-key path if it takes one, and then makes a
// RegistryStore for that hive. The table lock covers only the lookup, so store work runs without
// it. Rights are settled when a key is opened and kept with the handle, while the two root keys
// have no table entry and are worked out afresh on every call.
struct OpenKey {
  Hive hive;
  KeyPath path;
  // Fixed at open time for a table entry; later calls test these bits and do not ask again what
  // was requested.
  REGSAM granted = 0;
};

// READ_CONTROL is left out on purpose: KEY_READ (0x20019) contains it, so with that bit here every
// plain read of the machine hive by a normal user would be refused.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// Guards both g_table and g_nextHandle.
std::mutex g_tableLock;
// Never destroyed: a thread that ends the process (Xlib's exit on a display lost while being opened)
// runs the exit-time destructors while other threads still open and close keys.
std::unordered_map<std::uintptr_t, OpenKey>& g_table = *new std::unordered_map<std::uintptr_t, OpenKey>;
// Handles run 0x1000, 0x1004, 0x1008 and so on. They stay multiples of 4, so none can equal a root
// key, whose numbers end in 1 and 2.
std::uintptr_t g_nextHandle = 0x1000;

bool IsRoot(HKEY key) { return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER; }

// Hands out a copy, not a reference, so another thread may close the handle while the caller goes
// on working. A root key follows the calling thread's user at the moment of the call; an opened
// key keeps the hive it was opened in.
LONG Resolve(HKEY key, OpenKey& out) {
  if (IsRoot(key)) {
    out = OpenKey{};
    if (DWORD rc = sys::ResolveHive(key == HKEY_LOCAL_MACHINE, out.hive); rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
    // A root key is never opened with chosen rights, so it gets the widest set the caller may have
    // in that hive.
    out.granted = RegistryStore(out.hive).MayWrite() ? KEY_ALL_ACCESS : KEY_READ;
    return ERROR_SUCCESS;
  }
  std::lock_guard<std::mutex> guard(g_tableLock);
  auto it = g_table.find(reinterpret_cast<std::uintptr_t>(key));
  if (it == g_table.end()) return ERROR_INVALID_HANDLE;
  out = it->second;
  return ERROR_SUCCESS;
}

HKEY AddHandle(OpenKey key) {
  std::lock_guard<std::mutex> guard(g_tableLock);
  const std::uintptr_t id = g_nextHandle;
  g_nextHandle += 4;
  g_table.emplace(id, std::move(key));
  return reinterpret_cast<HKEY>(id);
}

// "a\b\c" into its names; a leading backslash or an empty name inside is a bad path (a trailing one is ignored).
LONG SplitPath(const char* subKey, std::vector<std::string>& names) {
  // Null or empty text gives no names and succeeds, which the callers take to mean the key itself.
  names.clear();
  if (!subKey || !*subKey) return ERROR_SUCCESS;
  if (*subKey == '\\') return ERROR_BAD_PATHNAME;
  std::string_view rest(subKey);
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\\');
    // Without a further backslash cut is npos and substr takes all that is left. For "a\b\" the
    // names are a and b, and the loop ends on the empty rest; for "a\\b" the second name is empty
    // and the path is refused.
    const std::string_view name = rest.substr(0, cut);
    if (name.empty()) return ERROR_BAD_PATHNAME;
    if (name.size() > sys::kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    names.emplace_back(name);
    if (names.size() > sys::kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return ERROR_SUCCESS;
}

// A KeyPath holds encoded folder names, not the names the caller typed. The encoding must be the
// one RegistryStore::Create uses, or an open would look in a different folder from the one
// created.
KeyPath Append(const KeyPath& base, const std::vector<std::string>& names) {
  KeyPath path = base;
  for (const std::string& n : names) path.push_back(sys::EncodeFileName(n, true));
  return path;
}

// The rights a new handle gets: a write right the caller may not have in this hive refuses the open.
LONG Grant(REGSAM sam, bool mayWrite, REGSAM& granted) {
  // The view bits are dropped first so that they never end up among the granted rights.
  sam &= ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  // This bit outranks the others in the request: it never fails, and for a normal user on the
  // machine hive it yields KEY_READ even if write rights were asked for as well.
  if (sam & MAXIMUM_ALLOWED) {
    granted = mayWrite ? KEY_ALL_ACCESS : KEY_READ;
    return ERROR_SUCCESS;
  }
  // KEY_WRITE (0x20006) shares 0x0006 with the write rights, so without write access to the hive
  // it gives 5; KEY_READ shares nothing and passes.
  if ((sam & kWriteRights) && !mayWrite) return ERROR_ACCESS_DENIED;
  granted = sam;
  return ERROR_SUCCESS;
}

// A record or key that vanished under an open handle reads as a deleted key.
LONG KeyGone(const OpenKey& key, DWORD rc) {
  // An empty path is the hive root. A hive that was never made is not a deleted key, so there the
  // code stays 2 and does not become 1018.
  return rc == ERROR_FILE_NOT_FOUND && !key.path.empty() ? ERROR_KEY_DELETED : static_cast<LONG>(rc);
}

LONG CheckValueName(const char* name) {
  if (name && std::strlen(name) > sys::kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

}  // namespace

// Opens the key if it exists and creates each missing name on the way if not. With no names it
// gives a second, independent handle to the same key.
LONG RegCreateKeyEx(HKEY key, const char* subKey, REGSAM sam, HKEY* result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  OpenKey base;
  if (LONG rc = Resolve(key, base); rc != ERROR_SUCCESS) return rc;
  std::vector<std::string> names;
  if (LONG rc = SplitPath(subKey, names); rc != ERROR_SUCCESS) return rc;
  RegistryStore store(base.hive);
  OpenKey opened;
  opened.hive = base.hive;
  // Must come before the store call, so that a request refused for its rights creates nothing.
  if (LONG rc = Grant(sam, store.MayWrite(), opened.granted); rc != ERROR_SUCCESS) return rc;
  bool created = false;
  // Missing sub-keys are created, so "not found" from here concerns the base key and is reported
  // as such.
  if (DWORD rc = store.Create(base.path, names, opened.path, created); rc != ERROR_SUCCESS) return KeyGone(base, rc);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = AddHandle(std::move(opened));
  return ERROR_SUCCESS;
}

LONG RegOpenKeyEx(HKEY key, const char* subKey, REGSAM sam, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  OpenKey base;
  if (LONG rc = Resolve(key, base); rc != ERROR_SUCCESS) return rc;
  std::vector<std::string> names;
  if (LONG rc = SplitPath(subKey, names); rc != ERROR_SUCCESS) return rc;
  RegistryStore store(base.hive);
  OpenKey opened;
  opened.hive = base.hive;
  opened.path = Append(base.path, names);
  // Rights are judged before existence: a normal user asking to write to a missing machine key
  // gets 5, not 2.
  if (LONG rc = Grant(sam, store.MayWrite(), opened.granted); rc != ERROR_SUCCESS) return rc;
  if (DWORD rc = store.Lookup(opened.path); rc != ERROR_SUCCESS) {
    // Tells two cases apart with a second lookup: if the base key is still there, only the sub-key
    // is missing (2); if the base is gone too, the handle refers to a deleted key (1018).
    if (rc == ERROR_FILE_NOT_FOUND && !base.path.empty() && store.Lookup(base.path) == ERROR_FILE_NOT_FOUND) {
      return ERROR_KEY_DELETED;
    }
    return static_cast<LONG>(rc);
  }
  *result = AddHandle(std::move(opened));
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (IsRoot(key)) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> guard(g_tableLock);
  // Numbers are not handed out again, so closing a handle twice gives an invalid handle error and
  // cannot close someone else's key.
  return g_table.erase(reinterpret_cast<std::uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueEx(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size) {
  OpenKey k;
  if (LONG rc = Resolve(key, k); rc != ERROR_SUCCESS) return rc;
  if (!(k.granted & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  KeyRecord record;
  if (DWORD rc = RegistryStore(k.hive).Read(k.path, record); rc != ERROR_SUCCESS) return KeyGone(k, rc);
  const sys::RegValue* v = record.Find(name ? name : "");
  if (!v) return ERROR_FILE_NOT_FOUND;
  // Written before the size check, so the caller learns the type even when the buffer is too
  // small.
  if (type) *type = v->type;
  if (!size) return ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(v->data.size());
  // With 10 bytes stored and *size 4, nothing is copied, *size becomes 10 and the result is 234. A
  // null data pointer skips this test and just reports the size with success.
  if (data && *size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (data && needed) std::memcpy(data, v->data.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

LONG RegSetValueEx(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size) {
  OpenKey k;
  if (LONG rc = Resolve(key, k); rc != ERROR_SUCCESS) return rc;
  if (!(k.granted & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (LONG rc = CheckValueName(name); rc != ERROR_SUCCESS) return rc;
  // Null data is accepted only with size 0, which stores an empty value.
  if ((size && !data) || size > sys::kMaxValueDataSize) return ERROR_INVALID_PARAMETER;
  const std::string valueName = name ? name : "";
  const std::string bytes(reinterpret_cast<const char*>(data), data ? size : 0);
  // Update runs this between reading and writing the record under one exclusive lock, so two
  // callers setting different values of a key do not undo each other.
  const DWORD rc = RegistryStore(k.hive).Update(k.path, [&](KeyRecord& record) -> DWORD {
    // An existing value keeps its place and its first spelling: setting "PATH" over "Path" changes
    // type and data, and the name stays "Path".
    if (sys::RegValue* v = record.Find(valueName)) {
      v->type = type;
      v->data = bytes;
    } else {
      record.values.push_back(sys::RegValue{valueName, type, bytes});
    }
    return ERROR_SUCCESS;
  });
  return KeyGone(k, rc);
}

LONG RegDeleteValue(HKEY key, const char* name) {
  OpenKey k;
  if (LONG rc = Resolve(key, k); rc != ERROR_SUCCESS) return rc;
  if (!(k.granted & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  const std::string valueName = name ? name : "";
  bool found = false;
  const DWORD rc = RegistryStore(k.hive).Update(k.path, [&](KeyRecord& record) -> DWORD {
    for (auto it = record.values.begin(); it != record.values.end(); ++it) {
      if (EqualsIgnoreCaseAscii(it->name, valueName)) {
        record.values.erase(it);
        found = true;
        return ERROR_SUCCESS;
      }
    }
    // An error from the callback makes Update return before it writes, so the record file is left
    // untouched.
    return ERROR_FILE_NOT_FOUND;  // nothing to store
  });
  if (rc == ERROR_FILE_NOT_FOUND && !found) {
    // Either the value or the key itself is missing.
    KeyRecord record;
    // Update gives the same code for both cases, so reading the key again decides: readable means
    // the value is missing (2), otherwise the key's own error is returned.
    const DWORD read = RegistryStore(k.hive).Read(k.path, record);
    return read == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : KeyGone(k, read);
  }
  return KeyGone(k, rc);
}

LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameLen) {
  OpenKey k;
  if (LONG rc = Resolve(key, k); rc != ERROR_SUCCESS) return rc;
  if (!(k.granted & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  if (!name || !nameLen) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> names;
  // The list is built anew on each call, so an index holds only while the sub-keys stay the same.
  // After deleting the sub-key at index 0, the former index 1 is found at 0.
  if (DWORD rc = RegistryStore(k.hive).ListSubkeys(k.path, names); rc != ERROR_SUCCESS) return KeyGone(k, rc);
  if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
  const std::string& n = names[index];
  // The terminator counts here but not in the length returned: "abc" needs *nameLen of at least 4
  // and gives back 3.
  if (n.size() + 1 > *nameLen) return ERROR_MORE_DATA;
  std::memcpy(name, n.c_str(), n.size() + 1);
  *nameLen = static_cast<DWORD>(n.size());
  return ERROR_SUCCESS;
}

LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameLen, DWORD* type, BYTE* data, DWORD* dataLen) {
  OpenKey k;
  if (LONG rc = Resolve(key, k); rc != ERROR_SUCCESS) return rc;
  if (!(k.granted & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (!name || !nameLen || (data && !dataLen)) return ERROR_INVALID_PARAMETER;
  KeyRecord record;
  if (DWORD rc = RegistryStore(k.hive).Read(k.path, record); rc != ERROR_SUCCESS) return KeyGone(k, rc);
  if (index >= record.values.size()) return ERROR_NO_MORE_ITEMS;
  const sys::RegValue& v = record.values[index];
  if (v.name.size() + 1 > *nameLen) return ERROR_MORE_DATA;
  std::memcpy(name, v.name.c_str(), v.name.size() + 1);
  *nameLen = static_cast<DWORD>(v.name.size());
  if (type) *type = v.type;
  if (dataLen) {
    const DWORD needed = static_cast<DWORD>(v.data.size());
    if (data && *dataLen < needed) {
      *dataLen = needed;
      // By now name, *nameLen and type are already filled in. Before trying again with a larger
      // data buffer the caller must set *nameLen back to its buffer size, since it now holds the
      // name's length.
      return ERROR_MORE_DATA;
    }
    if (data && needed) std::memcpy(data, v.data.data(), needed);
    *dataLen = needed;
  }
  return ERROR_SUCCESS;
}

LONG RegDeleteKey(HKEY key, const char* subKey) {
  OpenKey k;
  if (LONG rc = Resolve(key, k); rc != ERROR_SUCCESS) return rc;
  std::vector<std::string> names;
  if (LONG rc = SplitPath(subKey, names); rc != ERROR_SUCCESS) return rc;
  // The handle's granted rights play no part here; the store decides by hive and protection. It
  // also refuses an empty path, so a root key cannot be deleted.
  return static_cast<LONG>(RegistryStore(k.hive).Delete(Append(k.path, names), false));
}

LONG RegDeleteKeyEx(HKEY key, const char* subKey, REGSAM /*view: one view here*/) { return RegDeleteKey(key, subKey); }

LONG RegDeleteTree(HKEY key, const char* subKey) {
  OpenKey k;
  if (LONG rc = Resolve(key, k); rc != ERROR_SUCCESS) return rc;
  std::vector<std::string> names;
  if (LONG rc = SplitPath(subKey, names); rc != ERROR_SUCCESS) return rc;
  RegistryStore store(k.hive);
  // Without a sub-key the key itself stays, with its handle still usable, and only its contents
  // go.
  if (names.empty()) {
    if (!(k.granted & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return KeyGone(k, store.DeleteContents(k.path));
  }
  return static_cast<LONG>(store.Delete(Append(k.path, names), true));
}

LONG RegCopyTree(HKEY key, const char* subKey, HKEY dest) {
  OpenKey src, dst;
  if (LONG rc = Resolve(key, src); rc != ERROR_SUCCESS) return rc;
  if (LONG rc = Resolve(dest, dst); rc != ERROR_SUCCESS) return rc;
  if (!(src.granted & KEY_QUERY_VALUE) || !(dst.granted & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
  std::vector<std::string> names;
  if (LONG rc = SplitPath(subKey, names); rc != ERROR_SUCCESS) return rc;
  // The whole source is read first, so copying a key into its own sub-key ends.
  sys::KeyTree tree;
  if (DWORD rc = RegistryStore(src.hive).Snapshot(Append(src.path, names), tree); rc != ERROR_SUCCESS) {
    // With a sub-key given, a missing source is an ordinary "not found"; without one the handle's
    // own key has vanished.
    return names.empty() ? KeyGone(src, rc) : static_cast<LONG>(rc);
  }
  return KeyGone(dst, RegistryStore(dst.hive).Apply(dst.path, tree));
}

LONG RegSetKeyProtected(HKEY key, bool protect) {
  OpenKey k;
  if (LONG rc = Resolve(key, k); rc != ERROR_SUCCESS) return rc;
  // Protection exists only in the machine hive. That the caller is root is checked in
  // SetProtected.
  if (!k.hive.machine) return ERROR_INVALID_PARAMETER;
  return KeyGone(k, RegistryStore(k.hive).SetProtected(k.path, protect));
}

}  // namespace win
