/*
 * Lists the ASIO drivers by walking the registry's subkeys and parsing each class id, then creates
 * a chosen one in-process from that id alone.
 */
#include <InstalledAsioDrivers.h>

#include <cstring>

namespace {

bool ReadString(HKEY key, const char* name, std::string* value) {
    char text[256] = {};
    // One byte is held back so the text stays terminated even if the stored value is not. Values
    // over 255 bytes fail the query and count as unreadable.
    DWORD size = sizeof text - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    *value = std::string(text, strnlen(text, size));
    return true;
}

} // namespace

std::vector<InstalledAsioDriver> ListInstalledAsioDrivers() {
    std::vector<InstalledAsioDriver> drivers;
    HKEY asio = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS)
        return drivers;
    char name[256];
    for (DWORD index = 0; RegEnumKeyA(asio, index, name, sizeof name) == ERROR_SUCCESS; ++index) {
        HKEY entry = nullptr;
        if (RegOpenKeyExA(asio, name, 0, KEY_READ, &entry) != ERROR_SUCCESS)
            continue;
        InstalledAsioDriver driver{name, {}, {}};
        std::string clsid;
        if (ReadString(entry, "CLSID", &clsid)) {
            // Widening byte by byte is enough for a class id, which is plain ASCII.
            std::u16string wide(clsid.begin(), clsid.end());
            // The result is ignored: a driver without a description is still listed, with an empty
            // one.
            ReadString(entry, "Description", &driver.description);
            if (SUCCEEDED(CLSIDFromString(wide.c_str(), &driver.clsid)))
                drivers.push_back(driver);
        }
        RegCloseKey(entry);
    }
    RegCloseKey(asio);
    return drivers;
}

HRESULT CreateAsioDriver(const InstalledAsioDriver& driver, IASIO** asio) {
    return CoCreateInstance(driver.clsid, nullptr, CLSCTX_INPROC_SERVER, driver.clsid,
                            reinterpret_cast<void**>(asio));
}
