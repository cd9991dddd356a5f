// Common controls of the framework; the image list lives with the GDI wrappers in afxwin.h.
#pragma once

#include <afxwin.h>
