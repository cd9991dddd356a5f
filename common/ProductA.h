// Product A: VARDEN A.
#pragma once

#include <guiddef.h>

// Compile-time constants of one product: its USB ids, service and ASIO names, version strings and
// panel texts. Each member is static, so no object is needed and code reads them through the alias
// Product, as in Product::PanelVersion. ProductB declares the same member names, which lets code
// written against Product compile for either; a member added here needs its counterpart there.
struct ProductA {
    static constexpr bool IsProductB = false;

    // USB identity of the device the kernel driver accepts.
    static constexpr USHORT UsbVendorId = 0x3123;
    // Both products have the same vendor id, so this id alone tells the two devices apart.
    static constexpr USHORT UsbProductId = 0x0A01;

    // Kernel driver and device interface client.
    static constexpr const char* ServiceName = "VDADRV";

    // ASIO driver.
    static constexpr const char* DriverName = "VARDEN A";
    static constexpr const char* ClockSourceName = "VARDEN A INTERNAL";
    static constexpr const char* AsioRegistryName = "ASIO 2.2 - VARDEN A";
    static constexpr const char* AsioModuleName = "vdaasio.dll";
    static constexpr const char* AsioListenerWindowClass = "eventAsioListenerVda";
    static constexpr const char* AsioFileVersion = "1.0.2.4";
    static constexpr const char* AsioProductVersion = "1.0.0.2";
    // {3F9C6A2E-D815-4B07-A4E3-91C0B7D25F68}
    static constexpr GUID AsioClassId = {
        0x3F9C6A2E, 0xD815, 0x4B07, {0xA4, 0xE3, 0x91, 0xC0, 0xB7, 0xD2, 0x5F, 0x68}};

    // Control panel.
    static constexpr const char* PanelMutexName = "6E1F07B3-92D4-4c58-B1A6-3F8E20D5C94A";
    static constexpr const char* PanelTitleFormat = "TARNWICK VA Control Panel v%s";
    static constexpr const char* PanelVersion = "1.0.2.4";
    static constexpr const char* PanelProductName = "VARDEN A";
    static constexpr const char* PanelLinkMenuText = "Link output conrols";
    static constexpr const char* PanelAboutMenuText = "&About vdactl...";
    static constexpr const char* AboutBoxCaption = "About TARNWICK VA Audio Driver Control Panel";
    // Carries its own version literal; a change to PanelVersion does not reach it.
    static constexpr const char* AboutBoxText = "TARNWICK VA Audio Driver Control Panel, v1.0.0.1";
};
