// Product B: ORLO. Its kernel driver is built elsewhere; ours stands in for it
// under its service name.
#pragma once

#include <guiddef.h>

// The same set of constants for the other product, chosen by the alias Product when VDA_PRODUCT_B
// is defined. The member names and types must match those of ProductA, because code that uses the
// alias is compiled against only one of the two structures per build.
struct ProductB {
    // A constant expression, so a test of it is settled at compile time.
    static constexpr bool IsProductB = true;

    static constexpr USHORT UsbVendorId = 0x3123;
    static constexpr USHORT UsbProductId = 0x0B01;

    static constexpr const char* ServiceName = "ZIRIZAV";

    static constexpr const char* DriverName = "ORLO";
    static constexpr const char* ClockSourceName = "ORLO INTERNAL";
    static constexpr const char* AsioRegistryName = "ASIO 2.2 - ORLO";
    static constexpr const char* AsioModuleName = "orloasio.dll";
    static constexpr const char* AsioListenerWindowClass = "eventAsioListenerOrlo";
    static constexpr const char* AsioFileVersion = "1.1.5.9";
    static constexpr const char* AsioProductVersion = "1.1.2.1";
    // {B51E8D74-2A39-4C6F-9D02-E87F3A4C61B9}
    static constexpr GUID AsioClassId = {
        0xB51E8D74, 0x2A39, 0x4C6F, {0x9D, 0x02, 0xE8, 0x7F, 0x3A, 0x4C, 0x61, 0xB9}};

    static constexpr const char* PanelMutexName = "D47A2C95-1B6E-4f03-8E29-C5B71A0F6D38";
    static constexpr const char* PanelTitleFormat = "TARNWICK ORLO Control Panel v%s";
    static constexpr const char* PanelVersion = "1.1.5.10";
    static constexpr const char* PanelProductName = "ORLO";
    static constexpr const char* PanelLinkMenuText = "Link volume controls";
    static constexpr const char* PanelAboutMenuText = "&About orloctl...";
    static constexpr const char* AboutBoxCaption = "About ORLO Audio Driver Control Panel";
    static constexpr const char* AboutBoxText = "ORLO Audio Driver Control Panel, v1.0.0.1";
};
