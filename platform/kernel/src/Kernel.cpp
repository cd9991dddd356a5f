#include <sim/Kernel.h>
#include <sim/SystemCalls.h>
