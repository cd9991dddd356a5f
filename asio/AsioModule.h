// What the module keeps once per process: the device interface, the hidden
// notification window with its device notifications, and the driver object
// that connected the module to the device. One connected object per process.
#pragma once

#include "CDeviceInterface.h"

#include <asio.h>

class AsioDrv;

typedef void (*DeviceStateCallback)(HANDLE device, AsioDrv* driver, int connected);

// The module's device interface, from the module's attach to its detach.
void CreateModuleDevice();
void DestroyModuleDevice();
CDeviceInterface& ModuleDevice();
HINSTANCE ModuleInstance();
void SetModuleInstance(HINSTANCE instance);

// Fails when another driver object connected the module, or the device is
// not found or refuses another client.
bool ConnectModule(AsioDrv* driver, DeviceStateCallback callback);
// Only the connected object (or one that failed to connect before another
// did) takes the connection down.
void DisconnectModule(AsioDrv* driver);

// Product B's builds keep the last host's callbacks at module level too.
ASIOCallbacks*& ModuleCallbacks();
