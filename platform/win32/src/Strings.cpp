// kernel32's string helpers. The ANSI code page is Latin-1: every byte is the
// code unit of the same value.
#include "UserState.h"

#include <cctype>
#include <cstring>

namespace {

// A negative count measures the text up to its null and leaves the null out. Any other count is
// taken as it stands, so nulls inside it take part in the comparison.
int Length(LPCSTR text, int count) {
    return count < 0 ? int(std::strlen(text)) : count;
}

} // namespace

extern "C" {

int WINAPI CompareStringA(LCID, DWORD flags, LPCSTR string1, int count1, LPCSTR string2,
                          int count2) {
    if (!string1 || !string2) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int length1 = Length(string1, count1), length2 = Length(string2, count2);
    for (int i = 0; i < length1 && i < length2; ++i) {
        // Going through unsigned char keeps 0xE9 at 233, above 'z' at 122; as a signed char it
        // would sort below the ASCII letters, and tolower needs a value in the unsigned char
        // range.
        int a = static_cast<unsigned char>(string1[i]), b = static_cast<unsigned char>(string2[i]);
        if (flags & NORM_IGNORECASE) {
            a = std::tolower(a);
            b = std::tolower(b);
        }
        if (a != b)
            return a < b ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    }
    // Once the common part is equal, the shorter string sorts first: "ab" against "abc" gives
    // CSTR_LESS_THAN. Zero stays free to mean failure.
    return length1 == length2 ? CSTR_EQUAL : length1 < length2 ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}

int WINAPI lstrlenA(LPCSTR string) {
    return string ? int(std::strlen(string)) : 0;
}

int WINAPI MultiByteToWideChar(UINT, DWORD, LPCSTR multiByte, int multiByteCount, LPWSTR wide,
                               int wideCount) {
    if (!multiByte) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A negative count converts the null too, so "abc" needs 4 units; a given count converts
    // exactly that many and adds no null.
    const int length = multiByteCount < 0 ? int(std::strlen(multiByte)) + 1 : multiByteCount;
    // The size query is answered before the buffer is checked, so wide may be null here.
    if (wideCount == 0)
        return length;
    if (!wide || wideCount < length) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (int i = 0; i < length; ++i)
        wide[i] = WCHAR(static_cast<unsigned char>(multiByte[i]));
    return length;
}

int WINAPI WideCharToMultiByte(UINT, DWORD, LPCWSTR wide, int wideCount, LPSTR multiByte,
                               int multiByteCount, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
    if (!wide) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int length = wideCount;
    if (length < 0)
        for (length = 0; wide[length]; ++length) {
        }
    if (wideCount < 0)
        ++length; // with the terminating null
    if (usedDefaultChar)
        *usedDefaultChar = FALSE;
    if (multiByteCount == 0)
        return length;
    if (!multiByte || multiByteCount < length) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (int i = 0; i < length; ++i) {
        // U+20AC has no Latin-1 byte and becomes the default character or '?'. Units are converted
        // singly, so a surrogate pair yields two replacements and the length stays one byte per
        // unit.
        if (wide[i] > 0xFF) {
            multiByte[i] = defaultChar ? *defaultChar : '?';
            if (usedDefaultChar)
                *usedDefaultChar = TRUE;
        } else {
            multiByte[i] = CHAR(wide[i]);
        }
    }
    return length;
}

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info) {
    if (!info || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    info->dwMajorVersion = 6;
    info->dwMinorVersion = 2;
    info->dwBuildNumber = 9200;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    info->szCSDVersion[0] = 0;
    return TRUE;
}

} // extern "C"
