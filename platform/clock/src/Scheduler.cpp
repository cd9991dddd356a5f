#include <sim/Scheduler.h>
