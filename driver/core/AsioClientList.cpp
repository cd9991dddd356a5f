// AsioClientList: being written.
#include "AsioClientList.h"
