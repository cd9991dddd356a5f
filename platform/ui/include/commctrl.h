// Common controls: their initialisation and image lists.
#pragma once

#include <windef.h>

#define ICC_WIN95_CLASSES 0x000000FF

typedef struct tagINITCOMMONCONTROLSEX {
    DWORD dwSize;
    DWORD dwICC;
} INITCOMMONCONTROLSEX, *LPINITCOMMONCONTROLSEX;

extern "C" {

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);

// Left incomplete, so HIMAGELIST is a pointer type of its own and callers cannot reach into the
// list.
struct _IMAGELIST;
typedef struct _IMAGELIST* HIMAGELIST;

// A separate bit that combines with a colour depth: ILC_COLOR24 | ILC_MASK is 0x19.
#define ILC_MASK 0x00000001
// The colour flags equal the bits per pixel: 0x18 is 24 and 0x20 is 32.
#define ILC_COLOR24 0x00000018
#define ILC_COLOR32 0x00000020
#define ILD_NORMAL 0x00000000
#define ILD_TRANSPARENT 0x00000001

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
BOOL ImageList_Destroy(HIMAGELIST list);
int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask);
int ImageList_GetImageCount(HIMAGELIST list);
BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy);
BOOL ImageList_Draw(HIMAGELIST list, int index, HDC hdc, int x, int y, UINT style);

} // extern "C"
