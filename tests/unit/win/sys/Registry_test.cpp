// Registry semantics in one process: value types, names without case, enumeration, deletion, tree copy,
// handles, access rights (HKLM and protected keys, checked from an unprivileged child) and corrupt files.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/win/sys/SysTestSupport.h"
#include "win/sys/RegKey.h"
#include "win/sys/RegistryRecord.h"
#include "win/sys/RegistryStore.h"
#include "win/sys/SysFiles.h"

namespace {

using namespace win;
using systest::InChild;
using systest::TempRoot;

// Tests the registry through both the raw calls and the RegKey wrapper, on files below a temporary
// root. Small helpers turn the size-then-read and enumeration calls into strings and lists, so a
// test compares whole results. The access tests prepare keys as root and repeat the calls in a
// child under another uid. The hive tests switch the root variable between two folders, and the
// damage tests rewrite a key file or hand crafted bytes to the decoder.
std::string Bytes(const void* p, std::size_t n) { return std::string(static_cast<const char*>(p), n); }

// Asks for the size with no buffer first, then reads into a string of that size. A failure comes
// back as a marker text, so it shows up in the caller's comparison. The result holds the stored
// bytes, including a terminator if one was stored.
std::string QueryRaw(HKEY key, const char* name, DWORD* type = nullptr) {
  DWORD size = 0;
  if (RegQueryValueEx(key, name, type, nullptr, &size) != 0) return "<missing>";
  std::string data(size, '\0');
  if (RegQueryValueEx(key, name, type, reinterpret_cast<BYTE*>(data.data()), &size) != 0) return "<failed>";
  data.resize(size);
  return data;
}

// Walks the indexes from 0 until the call reports no more items. The bound of 1000 ends the loop
// even if that report does not come.
std::vector<std::string> SubKeys(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0; i < 1000; ++i) {
    char name[256];
    // Set anew in each round, because the call replaces the buffer size with the length of the
    // name, without its terminator.
    DWORD len = sizeof name;
    const LONG rc = RegEnumKeyEx(key, i, name, &len);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != 0) return {"<error>"};
    names.emplace_back(name, len);
  }
  return names;
}

// The same walk over values. The null pointers leave out type and data, so large data cannot make
// it fail.
std::vector<std::string> ValueNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0; i < 1000; ++i) {
    char name[256];
    DWORD len = sizeof name;
    const LONG rc = RegEnumValue(key, i, name, &len, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != 0) return {"<error>"};
    names.emplace_back(name, len);
  }
  return names;
}

// The test framework builds a new fixture object for each test, so one test's root is gone before
// the next one begins.
class RegistryTest : public ::testing::Test {
 protected:
  TempRoot root_;
};

struct TypeCase {
  const char* label;
  const char* name;
  DWORD type;
  // The exact bytes to store. For strings this includes the terminator where the case has one.
  std::string data;
};

TEST_F(RegistryTest, ValuesOfEveryTypeComeBackAsStored) {
  const DWORD number = 0xA1B2C3D4;
  // Data with zero bytes is built with an explicit length, since a plain literal would stop at the
  // first zero. For example, the path has 14 characters and its terminator makes 15.
  const std::vector<TypeCase> cases = {
      {"string with terminator", "AppPath", REG_SZ, std::string("C:\\Strovin.exe\0", 15)},
      {"string without terminator", "Version", REG_SZ, "0.4.0"},
      {"expandable string", "Path", REG_EXPAND_SZ, std::string("%ProgramData%\\Orvane\0", 21)},
      {"number", "UseGate", REG_DWORD, Bytes(&number, 4)},
      {"binary with zeros", "Password", REG_BINARY, std::string("\x00\xff\x10\x00\x7f\x80\x01\x00", 8)},
      {"empty binary", "Empty", REG_BINARY, ""},
      {"multi string", "List", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
      {"default value", "", REG_SZ, std::string("Bell\0", 5)},
  };
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, "Software\\Orvane"), 0);
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(RegSetValueEx(key.Get(), c.name, c.type, reinterpret_cast<const BYTE*>(c.data.data()),
                            static_cast<DWORD>(c.data.size())), 0);
  }
  // A second handle reads what the files hold, not what the first handle remembers.
  RegKey reader;
  ASSERT_EQ(reader.Open(HKEY_CURRENT_USER, "Software\\Orvane"), 0);
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.label);
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueEx(reader.Get(), c.name, &type, nullptr, &size), 0);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.data.size());
    EXPECT_EQ(QueryRaw(reader.Get(), c.name), c.data);
    if (!c.data.empty()) {
      // A buffer that is too small must report the full size needed. One byte is too small for
      // longer data, and data of a single byte would get a size of 0 instead.
      BYTE small[1];
      DWORD smallSize = c.data.size() > 1 ? 1 : 0;
      EXPECT_EQ(RegQueryValueEx(reader.Get(), c.name, nullptr, small, &smallSize), ERROR_MORE_DATA);
      EXPECT_EQ(smallSize, c.data.size());
    }
  }
  // The typed reader drops the stored terminator, so text saved with one and text saved without
  // one both come back plain.
  std::string text;
  EXPECT_EQ(reader.QueryString("AppPath", text), 0);
  EXPECT_EQ(text, "C:\\Strovin.exe");
  EXPECT_EQ(reader.QueryString("Version", text), 0);
  EXPECT_EQ(text, "0.4.0");
  DWORD value = 0;
  EXPECT_EQ(reader.QueryDword("UseGate", value), 0);
  EXPECT_EQ(value, number);
  // The typed readers go by the stored type and refuse another one instead of converting it.
  EXPECT_EQ(reader.QueryDword("Password", value), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(reader.QueryString("UseGate", text), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(reader.QueryString("Missing", text), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheFirstSpelling) {
  RegKey key;
  DWORD disposition = 0;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, "Software\\Orvane", KEY_ALL_ACCESS, &disposition), 0);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(key.SetDword("UseGate", 1), 0);
  // This reaches the value written just above. One value remains, holding 0 under the first
  // spelling.
  ASSERT_EQ(key.SetDword("USEGATE", 0), 0);

  RegKey again;
  ASSERT_EQ(again.Create(HKEY_CURRENT_USER, "SOFTWARE\\orvane", KEY_ALL_ACCESS, &disposition), 0);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // Starts at a number that was not stored, so a read that left it untouched would show.
  DWORD value = 7;
  EXPECT_EQ(again.QueryDword("usegate", value), 0);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(ValueNames(again.Get()), std::vector<std::string>{"UseGate"});

  RegKey software;
  ASSERT_EQ(software.Open(HKEY_CURRENT_USER, "software"), 0);
  EXPECT_EQ(SubKeys(software.Get()), std::vector<std::string>{"Orvane"});
  // Names with characters that are not plain in file names.
  RegKey odd;
  // Only a backslash separates keys, so the two dots are a key's name and not a step up, and the
  // slash and percent sign belong to one name. Opening the path again in other letter case must
  // lead to the same key.
  ASSERT_EQ(odd.Create(HKEY_CURRENT_USER, "Software\\Orvane\\..\\.current\\a/b%c"), 0);
  RegKey oddAgain;
  EXPECT_EQ(oddAgain.Open(HKEY_CURRENT_USER, "software\\ORVANE\\..\\.CURRENT\\A/B%C"), 0);
}

TEST_F(RegistryTest, EnumerationOrdersAndReportsSmallBuffers) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, "Software\\Orvane\\MRU"), 0);
  for (const char* sub : {"beta", "Alpha", "gamma"}) {
    RegKey child;
    ASSERT_EQ(child.Create(key.Get(), sub), 0);
  }
  for (const char* v : {"index", "C", "A", "B"}) ASSERT_EQ(key.SetString(v, std::string("host-") + v), 0);
  // Sub-keys are listed in alphabetical order without regard to case, while values keep the order
  // in which they were first written.
  EXPECT_EQ(SubKeys(key.Get()), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(ValueNames(key.Get()), (std::vector<std::string>{"index", "C", "A", "B"}));

  char name[5];
  DWORD len = sizeof name;  // "Alpha" needs 6 with its terminator
  EXPECT_EQ(RegEnumKeyEx(key.Get(), 0, name, &len), ERROR_MORE_DATA);
  // The failed call may have changed the length, so it is reset. Next, beta and its terminator
  // fill the five bytes exactly, and the reported length is 4.
  len = sizeof name;
  EXPECT_EQ(RegEnumKeyEx(key.Get(), 1, name, &len), 0);
  EXPECT_STREQ(name, "beta");
  EXPECT_EQ(len, 4u);
  // Three sub-keys have the indexes 0 to 2, so 3 is the first one past the end.
  len = sizeof name;
  EXPECT_EQ(RegEnumKeyEx(key.Get(), 3, name, &len), ERROR_NO_MORE_ITEMS);

  char vname[16];
  // The name fits here but the two data bytes do not, so the call must still report how much data
  // there is.
  DWORD vlen = sizeof vname, type = 0, dataLen = 2;
  BYTE data[2];
  EXPECT_EQ(RegEnumValue(key.Get(), 1, vname, &vlen, &type, data, &dataLen), ERROR_MORE_DATA);
  EXPECT_EQ(dataLen, 7u);  // "host-C" and its terminator
  std::string full(7, '\0');
  // Both sizes are set again before the retry, as the call uses them for input and output. Index 1
  // is C, the second value written.
  vlen = sizeof vname;
  dataLen = 7;
  EXPECT_EQ(RegEnumValue(key.Get(), 1, vname, &vlen, &type, reinterpret_cast<BYTE*>(full.data()), &dataLen), 0);
  EXPECT_STREQ(vname, "C");
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(full, std::string("host-C\0", 7));
  vlen = sizeof vname;
  EXPECT_EQ(RegEnumValue(key.Get(), 4, vname, &vlen, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, DeletionRules) {
  RegKey top;
  ASSERT_EQ(top.Create(HKEY_CURRENT_USER, "Software\\Quorvel"), 0);
  ASSERT_EQ(top.SetString("Keep", "x"), 0);
  RegKey router;
  ASSERT_EQ(router.Create(HKEY_CURRENT_USER, "Software\\Quorvel\\Router\\Deep"), 0);
  ASSERT_EQ(router.SetString("v", "1"), 0);

  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, "Software\\Quorvel"), ERROR_ACCESS_DENIED);  // has sub-keys
  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, "Software\\Quorvel\\Router"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, "Software\\Quorvel\\Router\\Deep"), 0);
  // The open handle now names a deleted key.
  std::string text;
  EXPECT_EQ(router.QueryString("v", text), ERROR_KEY_DELETED);
  EXPECT_EQ(router.SetString("v", "2"), ERROR_KEY_DELETED);
  // With Deep gone, Router has no sub-keys and can be deleted. The view flag leads to the same
  // key, as the next call no longer finds it.
  EXPECT_EQ(RegDeleteKeyEx(HKEY_CURRENT_USER, "Software\\Quorvel\\Router", KEY_WOW64_32KEY), 0);
  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, "Software\\Quorvel\\Router"), ERROR_FILE_NOT_FOUND);

  RegKey again;
  ASSERT_EQ(again.Create(HKEY_CURRENT_USER, "Software\\Quorvel\\A\\B\\C"), 0);
  // A named sub-key goes together with all below it, so the handle to the innermost key turns into
  // one of a deleted key.
  EXPECT_EQ(RegDeleteTree(top.Get(), "A"), 0);
  EXPECT_EQ(SubKeys(top.Get()), std::vector<std::string>{});
  EXPECT_EQ(again.QueryString("x", text), ERROR_KEY_DELETED);

  // The wrapper still held the deleted key; creating another through it replaces that handle.
  ASSERT_EQ(again.Create(HKEY_CURRENT_USER, "Software\\Quorvel\\Z"), 0);
  EXPECT_EQ(RegDeleteTree(top.Get(), nullptr), 0);  // contents only
  EXPECT_EQ(SubKeys(top.Get()), std::vector<std::string>{});
  EXPECT_EQ(ValueNames(top.Get()), std::vector<std::string>{});
  RegKey still;
  EXPECT_EQ(still.Open(HKEY_CURRENT_USER, "Software\\Quorvel"), 0);

  // The value went with the contents above, so there is nothing to delete until it is written
  // again.
  EXPECT_EQ(top.DeleteValue("Keep"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(top.SetString("Keep", "y"), 0);
  EXPECT_EQ(top.DeleteValue("KEEP"), 0);
  EXPECT_EQ(top.QueryString("Keep", text), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED);  // the hive's root stays
}

TEST_F(RegistryTest, CopyTreeMergesValuesAndSubKeys) {
  RegKey old;
  ASSERT_EQ(old.Create(HKEY_CURRENT_USER, "Software\\FennikRemote"), 0);
  ASSERT_EQ(old.SetDword("UseGate", 0), 0);
  ASSERT_EQ(old.SetString("Language", "es"), 0);
  RegKey mru;
  ASSERT_EQ(mru.Create(HKEY_CURRENT_USER, "Software\\FennikRemote\\MRU\\Deep"), 0);
  ASSERT_EQ(mru.SetString("A", "10.0.0.1"), 0);

  RegKey target;
  ASSERT_EQ(target.Create(HKEY_CURRENT_USER, "Software\\Orvane"), 0);
  ASSERT_EQ(target.SetDword("UseGate", 1), 0);
  ASSERT_EQ(target.SetString("Only", "here"), 0);
  // Values of the same name take the source's data, so UseGate goes from 1 to 0. Values that only
  // the target has stay.
  ASSERT_EQ(RegCopyTree(HKEY_CURRENT_USER, "Software\\FennikRemote", target.Get()), 0);

  DWORD value = 9;
  std::string text;
  EXPECT_EQ(target.QueryDword("UseGate", value), 0);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(target.QueryString("Language", text), 0);
  EXPECT_EQ(text, "es");
  EXPECT_EQ(target.QueryString("Only", text), 0);
  RegKey copied;
  ASSERT_EQ(copied.Open(HKEY_CURRENT_USER, "Software\\Orvane\\MRU\\Deep"), 0);
  EXPECT_EQ(copied.QueryString("A", text), 0);
  EXPECT_EQ(text, "10.0.0.1");
  // A copy leaves its source in place.
  RegKey oldStill;
  EXPECT_EQ(oldStill.Open(HKEY_CURRENT_USER, "Software\\FennikRemote\\MRU"), 0);

  // Into its own sub-key: the source is taken whole first, so the copy ends.
  RegKey inner;
  ASSERT_EQ(inner.Create(HKEY_CURRENT_USER, "Software\\FennikRemote\\Copy"), 0);
  ASSERT_EQ(RegCopyTree(old.Get(), nullptr, inner.Get()), 0);
  // The snapshot held MRU and a still empty Copy. The result therefore has one nested Copy, and
  // the path with a third one does not exist.
  EXPECT_EQ(SubKeys(inner.Get()), (std::vector<std::string>{"Copy", "MRU"}));
  RegKey nested;
  EXPECT_EQ(nested.Open(HKEY_CURRENT_USER, "Software\\FennikRemote\\Copy\\Copy\\Copy"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCopyTree(HKEY_CURRENT_USER, "Software\\Missing", target.Get()), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, HandlesPathsAndRights) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, "Software\\Orvane\\"), 0);  // a trailing backslash is ignored
  // Keeps the bare handle beyond the wrapper's close, to show that a closed handle is refused both
  // for closing again and for reading.
  HKEY raw = key.Get();
  key.Close();
  EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueEx(raw, "x", nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  // Closing a predefined root succeeds and changes nothing: the calls below go on using it.
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), 0);

  HKEY out = nullptr;
  // Unlike a trailing backslash, a leading or doubled one leaves an empty name in the path and is
  // refused.
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "\\Software", KEY_READ, &out), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\\\Orvane", KEY_ALL_ACCESS, &out), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Nothing", KEY_READ, &out), ERROR_FILE_NOT_FOUND);
  // The failed opens and creations have left the output handle untouched.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, std::string(256, 'k').c_str(), KEY_ALL_ACCESS, &out),
            ERROR_INVALID_PARAMETER);

  RegKey readOnly;
  ASSERT_EQ(readOnly.Open(HKEY_CURRENT_USER, "Software\\Orvane", KEY_READ), 0);
  EXPECT_EQ(readOnly.SetDword("x", 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(readOnly.DeleteValue("x"), ERROR_ACCESS_DENIED);
  // Rights belong to the handle and not to the key: this one may write the value that it may not
  // read back.
  RegKey writeOnly;
  ASSERT_EQ(writeOnly.Open(HKEY_CURRENT_USER, "Software\\Orvane", KEY_SET_VALUE), 0);
  EXPECT_EQ(writeOnly.SetDword("x", 1), 0);
  DWORD value = 0;
  EXPECT_EQ(writeOnly.QueryDword("x", value), ERROR_ACCESS_DENIED);

  // One byte above the limit. The handle has the right to write, so the refusal is about size.
  const std::string big(sys::kMaxValueDataSize + 1, 'b');
  EXPECT_EQ(writeOnly.SetBinary("big", big.data(), static_cast<DWORD>(big.size())), ERROR_INVALID_PARAMETER);
}

// What an unprivileged account may do with HKLM: read what root wrote there, write nothing.
int UnprivilegedMachineAccess(bool gateWritten) {
  // The result is 0, or the number of the first check that failed, which the parent sees as the
  // exit code. The argument tells whether root has written the key beforehand.
  HKEY k = nullptr;
  // Write access to a machine key is refused at open, as is creating one.
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Gate", KEY_WRITE, &k) != ERROR_ACCESS_DENIED) return 1;
  // Asking for read access alone does not help, since creating the key is itself a write to the
  // machine hive.
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", KEY_READ, &k) != ERROR_ACCESS_DENIED) return 2;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Gate", KEY_ALL_ACCESS, &k) != ERROR_ACCESS_DENIED) return 3;
  const BYTE one[4] = {1, 0, 0, 0};
  // The predefined handle is used directly here, so the refusal cannot come from an earlier open.
  if (RegSetValueEx(HKEY_LOCAL_MACHINE, "x", REG_DWORD, one, 4) != ERROR_ACCESS_DENIED) return 4;
  if (RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Gate") != ERROR_ACCESS_DENIED) return 5;
  RegKey read;
  std::string text;
  const DWORD opened = static_cast<DWORD>(read.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Gate"));
  // Without the key, a read must report it as not found and not as denied.
  if (opened != (gateWritten ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND)) return 6;
  if (gateWritten && (read.QueryString("AppPath", text) != 0 || text != "/opt/halvek/Strovin")) return 7;
  // The account's own hive is its own to write.
  RegKey own;
  if (own.Create(HKEY_CURRENT_USER, "Software\\Orvane") != 0 || own.SetDword("UseGate", 1) != 0) return 8;
  return 0;
}

TEST_F(RegistryTest, MachineHiveIsWritableOnlyByRoot) {
  if (!systest::IsRoot()) {
    // Nobody has written the machine key in this case, so the reading part expects it to be
    // missing.
    EXPECT_EQ(UnprivilegedMachineAccess(false), 0);  // this process is the unprivileged account
    return;
  }
  RegKey gate;
  ASSERT_EQ(gate.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Gate"), 0);
  ASSERT_EQ(gate.SetString("AppPath", "/opt/halvek/Strovin"), 0);
  EXPECT_EQ(InChild([] { return UnprivilegedMachineAccess(true); }, true), 0);
  // Each account has a hive of its own.
  RegKey mine;
  // The child has just created this path in its own hive, so finding it here would mean that two
  // accounts share one.
  EXPECT_EQ(mine.Open(HKEY_CURRENT_USER, "Software\\Orvane"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ProtectedKeyRefusesEveryoneButRoot) {
  if (!systest::IsRoot()) GTEST_SKIP() << "needs root to protect a key and to drop to another uid";
  RegKey secure;
  ASSERT_EQ(secure.Create(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Secure"), 0);
  const BYTE password[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(secure.SetBinary("Password", password, 8), 0);
  RegKey sub;
  // Sub exists before the protection and Later is created after it. The child must be refused at
  // both.
  ASSERT_EQ(sub.Create(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Secure\\Sub"), 0);
  ASSERT_EQ(RegSetKeyProtected(secure.Get(), true), 0);
  // A root of the account's own hive is no valid key to protect.
  EXPECT_EQ(RegSetKeyProtected(HKEY_CURRENT_USER, true), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(QueryRaw(secure.Get(), "Password"), Bytes(password, 8));  // root still reads it
  RegKey created;
  EXPECT_EQ(created.Create(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Secure\\Later"), 0);

  // Folder names on disk are in lower case, and the key's values are in the .key file. The path is
  // built here, before the uid changes, and captured by value.
  const std::string keyFile = sys::RootPath() + "/registry/HKLM/software/orvane/secure/.key";
  auto unprivileged = [keyFile] {
    HKEY k = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Secure", KEY_READ, &k) != ERROR_ACCESS_DENIED) return 1;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Secure\\Sub", KEY_READ, &k) != ERROR_ACCESS_DENIED) return 2;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Secure\\Later", KEY_READ, &k) != ERROR_ACCESS_DENIED) return 3;
    RegKey parent;
    if (parent.Open(HKEY_LOCAL_MACHINE, "Software\\Orvane") != 0) return 4;
    // The protected key still shows up by name in its parent's list; only its contents are closed.
    if (SubKeys(parent.Get()).size() != 1) return 5;
    // Copying the key into the account's own hive would be another way to read it, so it is
    // refused as well.
    if (RegCopyTree(parent.Get(), "Secure", HKEY_CURRENT_USER) != ERROR_ACCESS_DENIED) return 6;
    // Nor can the file be read around the registry.
    if (open(keyFile.c_str(), O_RDONLY) >= 0 || errno != EACCES) return 7;
    RegKey top;
    if (top.Open(HKEY_LOCAL_MACHINE, "") != 0 || RegSetKeyProtected(top.Get(), false) != ERROR_ACCESS_DENIED) return 8;
    return 0;
  };
  EXPECT_EQ(InChild(unprivileged, true), 0);

  // Lifting the protection must also open the sub-key again, which is why the child tries Sub as
  // well as the key itself.
  ASSERT_EQ(RegSetKeyProtected(secure.Get(), false), 0);
  EXPECT_EQ(InChild(
                [] {
                  RegKey k;
                  std::vector<BYTE> data;
                  DWORD type = 0;
                  if (k.Open(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Secure\\Sub") != 0) return 1;
                  if (k.Open(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Secure") != 0) return 2;
                  return k.QueryValue("Password", type, data) == 0 && data.size() == 8 ? 0 : 3;
                },
                true),
            0);
}

// An account's hive from the folder it kept while the machine had no system folder, carried over once.
TEST_F(RegistryTest, AnAccountsEarlierHiveMovesOnce) {
  // Two roots below the test's own one: the hive is made in the first and carried to the second by
  // switching the variable.
  const std::string own = root_.Path() + "/own", shared = root_.Path() + "/shared";
  setenv("HALVEK_ROOT", own.c_str(), 1);
  {
    RegKey key;
    ASSERT_EQ(key.Create(HKEY_CURRENT_USER, "Software\\Orvane"), 0);
    const BYTE password[8] = {9, 0, 8, 0, 7, 0, 6, 0};
    ASSERT_EQ(key.SetBinary("Password", password, 8), 0);
    ASSERT_EQ(key.SetDword("UseHostMode", 1), 0);
    RegKey recent;
    ASSERT_EQ(recent.Create(HKEY_CURRENT_USER, "Software\\Orvane\\Recent"), 0);
    ASSERT_EQ(recent.SetString("0", "192.168.1.20"), 0);
  }
  setenv("HALVEK_ROOT", shared.c_str(), 1);
  sys::Hive hive;
  // Resolved after the switch, so the destination lies below the shared root.
  ASSERT_EQ(sys::ResolveHive(false, hive), 0u);
  const std::string from = own + "/registry/HKCU";
  ASSERT_EQ(sys::MoveAccountHive(from, hive), 0u);
  RegKey key;
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, "Software\\Orvane"), 0);
  DWORD mode = 0;
  EXPECT_EQ(key.QueryDword("UseHostMode", mode), 0);
  EXPECT_EQ(mode, 1u);
  // The length is given because the data holds zero bytes, which must survive the move.
  EXPECT_EQ(QueryRaw(key.Get(), "Password"), Bytes("\x09\0\x08\0\x07\0\x06\0", 8));
  RegKey recent;
  ASSERT_EQ(recent.Open(HKEY_CURRENT_USER, "Software\\Orvane\\Recent"), 0);
  // Twelve characters and the terminator that the string was stored with make 13 bytes.
  EXPECT_EQ(QueryRaw(recent.Get(), "0"), std::string("192.168.1.20", 13));
  // Moved, not copied: nothing is left to carry over again.
  const std::string leaf = std::to_string(sys::FsUid());
  EXPECT_FALSE(std::filesystem::exists(from + "/" + leaf));
  EXPECT_FALSE(std::filesystem::exists(from + "/" + leaf + ".lock"));
  EXPECT_EQ(sys::MoveAccountHive(from, hive), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, AHiveOfAnotherAccountIsNotCarriedOver) {
  if (!systest::IsRoot()) GTEST_SKIP() << "needs root to give a hive to another account";
  const std::string own = root_.Path() + "/own";
  setenv("HALVEK_ROOT", own.c_str(), 1);
  {
    RegKey key;
    ASSERT_EQ(key.Create(HKEY_CURRENT_USER, "Software\\Orvane"), 0);
    ASSERT_EQ(key.SetDword("UseHostMode", 1), 0);
  }
  // The test runs as root, so the hive's folder is named 0.
  const std::string planted = own + "/registry/HKCU/0";
  // Only the top folder changes hands; the files inside keep their owner, and that alone must stop
  // the move.
  ASSERT_EQ(chown(planted.c_str(), systest::kNobody, systest::kNobody), 0);
  setenv("HALVEK_ROOT", (root_.Path() + "/shared").c_str(), 1);
  sys::Hive hive;
  ASSERT_EQ(sys::ResolveHive(false, hive), 0u);
  EXPECT_EQ(sys::MoveAccountHive(own + "/registry/HKCU", hive), ERROR_ACCESS_DENIED);
  RegKey key;
  // The refusal must leave no partial hive at the destination, and the source stays where it was.
  EXPECT_EQ(key.Open(HKEY_CURRENT_USER, "Software\\Orvane"), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(std::filesystem::exists(planted));
}

TEST_F(RegistryTest, CorruptKeyFileIsRefusedAndCanBeDeleted) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, "Software\\Orvane\\Broken"), 0);
  ASSERT_EQ(key.SetString("a", "b"), 0);
  RegKey sibling;
  ASSERT_EQ(sibling.Create(HKEY_CURRENT_USER, "Software\\Orvane\\Fine"), 0);
  // Closed before the file is damaged, so the wrapper has to open the key anew and meet the
  // changed bytes.
  key.Close();
  const std::string file = sys::RootPath() + "/registry/HKCU/" + std::to_string(getuid()) + "/software/orvane/broken/.key";
  std::string good;
  ASSERT_EQ(sys::ReadFileBounded(file, 1 << 20, good), 0);

  // The flipped byte keeps the file's size, so a check of lengths alone need not notice it. The
  // other cases change how much there is or replace the record altogether.
  const std::vector<std::pair<const char*, std::string>> damages = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"flipped byte", [&] { std::string s = good; s[s.size() / 2] ^= 0x20; return s; }()},
      {"garbage", std::string(300, '\xAB')},
  };
  for (const auto& [label, bytes] : damages) {
    SCOPED_TRACE(label);
    // The stream is a temporary, closed at the end of the statement, so the bytes are written out
    // before the next open.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(key.Open(HKEY_CURRENT_USER, "Software\\Orvane\\Broken"), ERROR_REGISTRY_CORRUPT);
    RegKey child;
    // Nothing can be created below a key whose own record cannot be read.
    EXPECT_EQ(child.Create(HKEY_CURRENT_USER, "Software\\Orvane\\Broken\\Child"), ERROR_REGISTRY_CORRUPT);
    RegKey parent;
    ASSERT_EQ(parent.Open(HKEY_CURRENT_USER, "Software\\Orvane"), 0);
    // The parent's list still names the damaged key, so it can be found and deleted.
    EXPECT_EQ(SubKeys(parent.Get()), (std::vector<std::string>{"Broken", "Fine"}));
  }
  // Deletion works although the record is unreadable, and a key created again under the name
  // starts without values.
  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, "Software\\Orvane\\Broken"), 0);
  EXPECT_EQ(key.Create(HKEY_CURRENT_USER, "Software\\Orvane\\Broken"), 0);
  EXPECT_EQ(ValueNames(key.Get()), std::vector<std::string>{});
}

// Crafted records with a valid checksum whose fields lie.
TEST(RegistryRecordTest, DecodingChecksEveryLength) {
  sys::KeyRecord record;
  record.values.push_back({"Name", REG_SZ, "value"});
  const std::string good = sys::EncodeKeyRecord(record);
  sys::KeyRecord out;
  ASSERT_EQ(sys::DecodeKeyRecord(good, out), 0);
  ASSERT_EQ(out.values.size(), 1u);
  EXPECT_EQ(out.values[0].data, "value");

  // Appends the checksum of the body, lowest byte first. With it correct, a crafted record is not
  // turned away for its checksum and the length checks have to catch it.
  auto withChecksum = [](std::string body) {
    const std::uint32_t crc = sys::Crc32(body);
    for (int i = 0; i < 4; ++i) body += static_cast<char>((crc >> (8 * i)) & 0xFF);
    return body;
  };
  // Writes four bytes, lowest first: 1000 is 0x3E8 and becomes E8 03 00 00.
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  const std::string magic = "HVKREG1\n";
  // After the value count, a value is laid out as name length, name, type, data length and data.
  // The third case claims 0xFFFFFFF0 bytes of data but holds one; adding such a length to an
  // offset in 32 bits would wrap around. In the fourth, a and A count as the same name.
  const std::vector<std::pair<const char*, std::string>> lies = {
      {"huge count", withChecksum(magic + u32(0) + u32(0x7FFFFFFF))},
      {"name past the end", withChecksum(magic + u32(0) + u32(1) + u32(1000) + "abc")},
      {"data past the end", withChecksum(magic + u32(0) + u32(1) + u32(1) + "a" + u32(1) + u32(0xFFFFFFF0) + "x")},
      {"duplicate names", withChecksum(magic + u32(0) + u32(2) + u32(1) + "a" + u32(1) + u32(0) + u32(1) + "A" +
                                       u32(1) + u32(0))},
      {"bytes after the values", withChecksum(magic + u32(0) + u32(0) + "junk")},
  };
  for (const auto& [label, bytes] : lies) {
    SCOPED_TRACE(label);
    EXPECT_EQ(sys::DecodeKeyRecord(bytes, out), ERROR_REGISTRY_CORRUPT);
    // The record still held the value from the good decode, so a failed one must clear it.
    EXPECT_TRUE(out.values.empty());
  }
}

}  // namespace
