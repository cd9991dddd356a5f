// GDI: device contexts, bitmaps, brushes, fonts and block transfers.
#pragma once

#include <windef.h>

// Raster operations of BitBlt.
#define SRCCOPY 0x00CC0020
// SRCPAINT ORs the source into the destination and SRCAND ANDs it. Used in turn, AND with a mask
// and then OR with the image, they draw a shape with a transparent surround.
#define SRCPAINT 0x00EE0086
#define SRCAND 0x008800C6

// Background modes.
#define TRANSPARENT 1
#define OPAQUE 2

// A COLORREF keeps its top byte zero for plain RGB, so this value cannot be mistaken for a pixel's
// colour.
#define CLR_INVALID 0xFFFFFFFF

// Font weights, character sets and the creation hints the stand-in accepts and ignores.
#define FW_DONTCARE 0
#define FW_NORMAL 400
#define FW_BOLD 700
#define FW_HEAVY 900
#define ANSI_CHARSET 0
#define DEFAULT_CHARSET 1
#define OUT_DEFAULT_PRECIS 0
#define CLIP_DEFAULT_PRECIS 0
#define DEFAULT_QUALITY 0
#define ANTIALIASED_QUALITY 4
#define DEFAULT_PITCH 0
#define VARIABLE_PITCH 2
#define FF_DONTCARE 0x00
#define FF_SWISS 0x20
// Counts the terminating null, so a face name has at most 31 characters.
#define LF_FACESIZE 32

// GetDeviceCaps.
#define BITSPIXEL 12
// RASTERCAPS is an index for GetDeviceCaps, while RC_BITBLT is a bit to test in the answer.
#define RASTERCAPS 38
#define RC_BITBLT 1

// Stock objects.
#define WHITE_BRUSH 0
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define DEFAULT_GUI_FONT 17

typedef struct tagBITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    // Bytes from one row to the next, padding included. Five pixels at 24 bits need 15 bytes,
    // which word alignment makes 16, so step through rows by this and not by the width.
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
} BITMAP, *PBITMAP, *LPBITMAP;

typedef struct tagLOGFONTA {
    // By Windows' convention a negative height is the character height and a positive one the cell
    // height.
    LONG lfHeight;
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    CHAR lfFaceName[LF_FACESIZE];
} LOGFONTA, *PLOGFONTA, *LPLOGFONTA;

extern "C" {

HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy);
HBITMAP CreateBitmap(int cx, int cy, UINT planes, UINT bitsPerPixel, const void* bits);
// Returns the object that was selected before. Keep it and select it back before deleting the new
// one.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object);
BOOL DeleteObject(HGDIOBJ object);
HGDIOBJ GetStockObject(int index);
int GetObjectA(HGDIOBJ object, int size, LPVOID out);
// A macro replaces the word wherever it appears, so a method named GetObject is renamed too in
// code that includes this header.
#define GetObject GetObjectA
HGDIOBJ GetCurrentObject(HDC hdc, UINT type);
#define OBJ_BITMAP 7

BOOL BitBlt(HDC dest, int x, int y, int cx, int cy, HDC source, int x1, int y1, DWORD rop);
// Takes a size for both sides and scales between them, where BitBlt copies one to one.
BOOL StretchBlt(HDC dest, int x, int y, int cx, int cy, HDC source, int x1, int y1, int cx1,
                int cy1, DWORD rop);

HBRUSH CreateSolidBrush(COLORREF colour);
COLORREF SetTextColor(HDC hdc, COLORREF colour);
COLORREF GetTextColor(HDC hdc);
COLORREF SetBkColor(HDC hdc, COLORREF colour);
COLORREF GetBkColor(HDC hdc);
int SetBkMode(HDC hdc, int mode);
int GetBkMode(HDC hdc);
COLORREF GetPixel(HDC hdc, int x, int y);
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF colour);
int GetDeviceCaps(HDC hdc, int index);

HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                  DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision,
                  DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily, LPCSTR faceName);
HFONT CreateFontIndirectA(const LOGFONTA* font);
#define CreateFont CreateFontA
#define CreateFontIndirect CreateFontIndirectA
BOOL GetTextExtentPoint32A(HDC hdc, LPCSTR text, int length, LPSIZE size);
BOOL TextOutA(HDC hdc, int x, int y, LPCSTR text, int length);

// The bounds of what the DC may draw on, in its coordinates.
int GetClipBox(HDC hdc, LPRECT rect);
#define NULLREGION 1
#define SIMPLEREGION 2

BOOL SetViewportOrgEx(HDC hdc, int x, int y, LPPOINT previous);
BOOL GetViewportOrgEx(HDC hdc, LPPOINT origin);

} // extern "C"
