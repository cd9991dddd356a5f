// The host's side of ASIO's registration convention: the drivers installed
// under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO, each a subkey with its "CLSID" and
// "Description", and the creation of one through COM.
#pragma once

#include <iasiodrv.h>
#include <objbase.h>

#include <string>
#include <vector>

struct InstalledAsioDriver {
    std::string name; // the subkey's name
    CLSID clsid;
    std::string description;
};

// In subkey order; entries without a readable class id are left out.
std::vector<InstalledAsioDriver> ListInstalledAsioDrivers();

// CoCreateInstance with the driver's class id as class and interface id.
HRESULT CreateAsioDriver(const InstalledAsioDriver& driver, IASIO** asio);
