// The product this build is for: product B when VDA_PRODUCT_B is defined.
#pragma once

#ifdef VDA_PRODUCT_B
#include "ProductB.h"
using Product = ProductB;
#else
#include "ProductA.h"
using Product = ProductA;
#endif
