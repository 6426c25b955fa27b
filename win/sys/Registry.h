// The registry: HKEY_LOCAL_MACHINE (written only by root) and HKEY_CURRENT_USER (one hive per user: the
// calling thread's file-system uid, so a thread of root acting for a user reaches that user's hive).
// Functions return Windows codes: 0, 2 not found, 5 access denied, 234 more data, 259 no more items,
// 1015 corrupt, 1018 key deleted. Names compare without case (ASCII) and keep the case first written.
#pragma once

#include <cstdint>

#include "win/sys/SysErrors.h"
#include "win/types.h"

namespace win {

struct HKEY__;
using HKEY = HKEY__*;  // never dereferenced: a number in the process's key table
using REGSAM = DWORD;

inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002});

constexpr DWORD REG_NONE = 0, REG_SZ = 1, REG_EXPAND_SZ = 2, REG_BINARY = 3, REG_DWORD = 4, REG_MULTI_SZ = 7,
                REG_QWORD = 11;
constexpr DWORD REG_CREATED_NEW_KEY = 1, REG_OPENED_EXISTING_KEY = 2;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001, KEY_SET_VALUE = 0x0002, KEY_CREATE_SUB_KEY = 0x0004,
                 KEY_ENUMERATE_SUB_KEYS = 0x0008, KEY_NOTIFY = 0x0010, KEY_CREATE_LINK = 0x0020,
                 KEY_WOW64_64KEY = 0x0100, KEY_WOW64_32KEY = 0x0200;  // one view here: both ignored
constexpr REGSAM DELETE = 0x00010000, READ_CONTROL = 0x00020000, WRITE_DAC = 0x00040000, WRITE_OWNER = 0x00080000;
constexpr REGSAM KEY_READ = 0x20019, KEY_EXECUTE = 0x20019, KEY_WRITE = 0x20006, KEY_ALL_ACCESS = 0xF003F;
constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

// A write right asked of HKEY_LOCAL_MACHINE by anyone but root is refused at open (5).
LONG RegCreateKeyEx(HKEY key, const char* subKey, REGSAM sam, HKEY* result, DWORD* disposition = nullptr);
LONG RegOpenKeyEx(HKEY key, const char* subKey, REGSAM sam, HKEY* result);
LONG RegCloseKey(HKEY key);

// Data comes back as stored: a REG_SZ written without its terminator is read without one.
// data null: only the size; buffer too small: 234 with the size needed in *size.
LONG RegQueryValueEx(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueEx(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValue(HKEY key, const char* name);

// Sub-keys in name order; values in the order first written. *nameLen: the buffer's size in, the name's
// length (without terminator) out; 234 when the name and its terminator do not fit.
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameLen);
LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameLen, DWORD* type, BYTE* data, DWORD* dataLen);

// A key that still has sub-keys is refused (5).
LONG RegDeleteKey(HKEY key, const char* subKey);
LONG RegDeleteKeyEx(HKEY key, const char* subKey, REGSAM view);
// With a sub-key: deletes it and everything below; without (null or ""): deletes the key's sub-keys and values.
LONG RegDeleteTree(HKEY key, const char* subKey);
// Copies the values and sub-keys of key\subKey (or key) into dest, merging with what is there.
LONG RegCopyTree(HKEY key, const char* subKey, HKEY dest);

// Restricts a key of HKEY_LOCAL_MACHINE and its sub-keys to SYSTEM and Administrators (root): every other
// caller is refused with 5, even to read. Root only.
LONG RegSetKeyProtected(HKEY key, bool protect);

}  // namespace win
