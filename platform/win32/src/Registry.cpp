// advapi32's registry functions over the machine's hive. A key handle is the
// full path of an existing key; every access goes to the hive through the
// system calls, so a key deleted meanwhile is seen as gone.
#include "UserState.h"

#include <sim/Win32Services.h>

#include <memory>
#include <set>
#include <string>

namespace {

using sim::user::Narrow;
using sim::user::Widen;

// The address of a record is the HKEY given to programs. It holds no hive object, only the path,
// which does not change after NewHandle.
struct OpenKey {
    std::u16string path;
};

// The keys now open. A handle is looked up here by address before it is followed, so a closed or
// invented one is recognised. Access it only under StateLock().
std::set<OpenKey*>& OpenKeys() {
    static std::set<OpenKey*> keys;
    return keys;
}

// The path behind a handle; false for a handle that is not an open key.
bool PathOf(HKEY key, std::u16string* path) {
    // The predefined roots have fixed paths and no record in OpenKeys(). HKEY_CLASSES_ROOT is a
    // view of a branch under HKEY_LOCAL_MACHINE, so both ways lead to the same keys.
    if (key == HKEY_CLASSES_ROOT)
        *path = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes";
    else if (key == HKEY_CURRENT_USER)
        *path = u"HKEY_CURRENT_USER";
    else if (key == HKEY_LOCAL_MACHINE)
        *path = u"HKEY_LOCAL_MACHINE";
    else if (key == HKEY_USERS)
        *path = u"HKEY_USERS";
    else {
        // The path is copied under the lock because RegCloseKey on another thread could delete the
        // record right after.
        std::lock_guard guard(sim::user::StateLock());
        auto* open = reinterpret_cast<OpenKey*>(key);
        if (!OpenKeys().contains(open))
            return false;
        *path = open->path;
    }
    return true;
}

// The key's path with the sub-key appended; an absolute sub-key (leading
// backslash) is refused as Windows refuses it.
LONG Join(HKEY key, LPCSTR subKey, std::u16string* path) {
    if (!PathOf(key, path))
        return ERROR_INVALID_HANDLE;
    // HKEY_LOCAL_MACHINE with SOFTWARE\X gives HKEY_LOCAL_MACHINE\SOFTWARE\X. A null or empty
    // sub-key leaves the path of the key itself, which the value functions use to resolve a handle
    // alone. Whether the path exists is left to the hive.
    if (subKey && *subKey) {
        if (*subKey == '\\')
            return ERROR_BAD_FORMAT;
        *path += u"\\" + Widen(subKey);
    }
    return ERROR_SUCCESS;
}

// Makes a new record each time, even for a path already open, so every handle is closed on its
// own. RegCloseKey deletes the record.
HKEY NewHandle(std::u16string path) {
    auto* key = new OpenKey{std::move(path)};
    std::lock_guard guard(sim::user::StateLock());
    OpenKeys().insert(key);
    return reinterpret_cast<HKEY>(key);
}

// The types whose data the hive keeps in two bytes per character while the callers of these
// functions use one. RegSetValueExA and RegQueryValueExA must agree on this list, or data would
// not read back as written.
bool IsString(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

sim::Win32Services& Services() {
    return sim::Services("the registry");
}

} // namespace

extern "C" {

// The result is cleared first, so a failed open leaves null rather than an old handle. The
// requested access is not used.
LSTATUS WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM, PHKEY result) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::u16string path;
    if (LONG error = Join(key, subKey, &path))
        return error;
    // Checked before a handle is made, so a handle starts out naming an existing key.
    if (!Services().RegKeyExists(path))
        return ERROR_FILE_NOT_FOUND;
    *result = NewHandle(std::move(path));
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
    return RegOpenKeyExA(key, subKey, 0, KEY_ALL_ACCESS, result);
}

LSTATUS WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD options, REGSAM,
                               LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::u16string path;
    if (LONG error = Join(key, subKey, &path))
        return error;
    bool created = false;
    // The hive either makes the key or finds it, and created tells which. Errors come back as
    // return values in this file; the thread's last error is not set.
    if (LONG error = Services().RegCreateKey(path, (options & REG_OPTION_VOLATILE) != 0, &created))
        return error;
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(std::move(path));
    return ERROR_SUCCESS;
}

// Makes a non-volatile key and passes no disposition, so the caller does not learn whether the key
// was new.
LSTATUS WINAPI RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
    return RegCreateKeyExA(key, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, result, nullptr);
}

LSTATUS WINAPI RegCloseKey(HKEY key) {
    std::u16string path;
    // PathOf takes StateLock() itself, so it must return before the guard below is made.
    if (!PathOf(key, &path))
        return ERROR_INVALID_HANDLE;
    auto* open = reinterpret_cast<OpenKey*>(key);
    std::lock_guard guard(sim::user::StateLock());
    // A predefined root is not in the set, so closing it succeeds and deletes nothing. Of two
    // threads closing the same key only the one whose erase removed it deletes the record.
    if (OpenKeys().erase(open))
        delete open;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    if (!subKey || !*subKey)
        return ERROR_INVALID_PARAMETER; // a key does not delete itself through its own handle
    std::u16string path;
    if (LONG error = Join(key, subKey, &path))
        return error;
    return Services().RegDeleteKey(path);
}

LSTATUS WINAPI RegDeleteValueA(HKEY key, LPCSTR valueName) {
    std::u16string path;
    if (LONG error = Join(key, nullptr, &path))
        return error;
    // A null name and an empty one mean the same value, here as in the set and query functions.
    return Services().RegDeleteValue(path, Widen(valueName ? valueName : ""));
}

LSTATUS WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data,
                              DWORD dataSize) {
    if (!data && dataSize)
        return ERROR_INVALID_PARAMETER;
    std::u16string path;
    if (LONG error = Join(key, nullptr, &path))
        return error;
    std::vector<uint8_t> stored;
    if (IsString(type)) {
        // Widens byte by byte, low byte first: the 3 bytes of "Hi" with its null become 48 00 69
        // 00 00 00. The length is taken as given, so a terminator the caller left out is not
        // added; RegQueryValueExA allows for that.
        for (DWORD i = 0; i < dataSize; ++i) {
            stored.push_back(data[i]);
            stored.push_back(0);
        }
    } else {
        stored.assign(data, data + dataSize);
    }
    return Services().RegSetValue(path, Widen(valueName ? valueName : ""), type, stored);
}

LSTATUS WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                                LPDWORD dataSize) {
    if (data && !dataSize)
        return ERROR_INVALID_PARAMETER;
    std::u16string path;
    if (LONG error = Join(key, nullptr, &path))
        return error;
    DWORD storedType = REG_NONE;
    std::vector<uint8_t> stored;
    if (LONG error =
            Services().RegQueryValue(path, Widen(valueName ? valueName : ""), &storedType, &stored))
        return error;
    std::vector<uint8_t> value;
    if (IsString(storedType)) {
        // Takes one character from each pair of bytes: 41 00 gives A, while AC 20 has a high byte
        // and gives a question mark. The bound i + 1 drops an odd last byte instead of reading
        // past the end.
        for (size_t i = 0; i + 1 < stored.size(); i += 2)
            value.push_back(stored[i + 1] ? '?' : stored[i]);
    } else {
        value = std::move(stored);
    }
    // Type and size are reported even when the data do not fit, so a caller can ask with a null
    // buffer first and then allocate.
    if (type)
        *type = storedType;
    if (!dataSize)
        return ERROR_SUCCESS;
    // The buffer's size must be saved before the same variable is overwritten with the value's
    // size.
    const DWORD room = *dataSize;
    *dataSize = DWORD(value.size());
    if (!data)
        return ERROR_SUCCESS;
    if (room < value.size())
        return ERROR_MORE_DATA;
    std::copy(value.begin(), value.end(), data);
    // Strings stored without a null get one if there is room, but it is not counted: abc in a
    // buffer of 4 is terminated while *dataSize stays 3. With exactly 3 bytes the call succeeds
    // and the text is not terminated.
    if (IsString(storedType) && (value.empty() || value.back() != 0) && room > value.size())
        data[value.size()] = 0;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD, LPSTR,
                             LPDWORD, void*) {
    if (!name || !nameSize)
        return ERROR_INVALID_PARAMETER;
    std::u16string path;
    if (LONG error = Join(key, nullptr, &path))
        return error;
    // The list is fetched anew for each index, so keys added or deleted between calls can shift
    // the numbering.
    std::vector<std::u16string> names;
    if (LONG error = Services().RegSubKeys(path, &names))
        return error;
    if (index >= names.size())
        return ERROR_NO_MORE_ITEMS;
    const std::string found = Narrow(names[index]);
    // On entry the size includes the null, on return it does not: Run needs 4 and reports 3. A
    // caller that loops must therefore restore *nameSize before each call.
    if (found.size() + 1 > *nameSize)
        return ERROR_MORE_DATA;
    std::copy(found.begin(), found.end(), name);
    name[found.size()] = 0;
    *nameSize = DWORD(found.size());
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD nameSize) {
    // nameSize is this function's own copy, so the length written back does not reach the caller.
    return RegEnumKeyExA(key, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
}

} // extern "C"
