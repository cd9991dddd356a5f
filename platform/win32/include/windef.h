// Basic Win32 types shared by the user-mode faces (GDI, windows, files).
#pragma once

#include <ntdef.h>

#define WINAPI
#define CALLBACK

typedef int BOOL;
typedef int INT;
typedef unsigned int UINT;
typedef uint16_t WORD;
// Fixed at 32 bits, because unsigned long is 64 bits wide on many non-Windows hosts.
typedef uint32_t DWORD;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef uint64_t UINT_PTR;
typedef int64_t INT_PTR;
// Message parameters are 64 bits wide so that they can carry pointers; WPARAM is unsigned, LPARAM
// signed.
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef DWORD COLORREF;
typedef uint64_t DWORD_PTR;

// Handles are distinct pointer types so that the compiler keeps them apart.
#define DECLARE_HANDLE(name)                                                                       \
    struct name##__;                                                                               \
    typedef struct name##__* name
DECLARE_HANDLE(HWND);
DECLARE_HANDLE(HDC);
DECLARE_HANDLE(HINSTANCE);
DECLARE_HANDLE(HICON);
DECLARE_HANDLE(HMENU);
// An alias, not a new handle type, so the two interchange without a cast.
typedef HINSTANCE HMODULE;
typedef HICON HCURSOR;
// GDI objects share one handle space: any of them passes where an HGDIOBJ is expected.
typedef void* HGDIOBJ;
DECLARE_HANDLE(HBITMAP);
DECLARE_HANDLE(HBRUSH);
DECLARE_HANDLE(HFONT);
DECLARE_HANDLE(HPEN);

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagSIZE {
    LONG cx;
    LONG cy;
} SIZE, *PSIZE, *LPSIZE;

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT* LPCRECT;

// Red lands in the lowest byte: RGB(0x12, 0x34, 0x56) is 0x563412. The BYTE casts keep an
// oversized component out of its neighbours, so 256 becomes 0.
#define RGB(r, g, b)                                                                               \
    ((COLORREF)(((BYTE)(r)) | ((WORD)((BYTE)(g)) << 8) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(rgb) ((BYTE)(rgb))
// The WORD cast drops blue before the shift: 0x563412 becomes 0x3412, then 0x34.
#define GetGValue(rgb) ((BYTE)(((WORD)(rgb)) >> 8))
#define GetBValue(rgb) ((BYTE)((rgb) >> 16))

#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
// Takes bits 16 to 31 and ignores anything higher. The result is unsigned, so a packed -1 reads as
// 65535 until cast to a signed 16-bit type.
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
// The first argument is the low half: MAKELONG(0x5678, 0x1234) is 0x12345678.
#define MAKELONG(a, b)                                                                             \
    ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff)))     \
                                                      << 16))
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
// True when no bit above the low 16 is set, which holds for whatever MAKEINTRESOURCEA yields and
// also for null.
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
