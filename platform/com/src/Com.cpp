// COM's in-process activation over the registry and the module loader, and
// class ids as text.
#include <objbase.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// A module handle is meaningful only in the process that loaded it, so a record is looked up by
// process id and path together.
struct Server {
    DWORD process;
    std::string path;
    HMODULE module;
};

// Guards both tables below. It is not recursive, so it is released before any call into a server
// or the loader, either of which may run code that comes back into these functions.
std::mutex g_lock;
std::map<DWORD, int> g_initialised; // by thread id: CoInitialize calls not yet undone
std::vector<Server> g_servers;

// Takes g_lock itself, so the caller must not hold it.
bool Initialised() {
    std::lock_guard guard(g_lock);
    auto it = g_initialised.find(GetCurrentThreadId());
    return it != g_initialised.end() && it->second > 0;
}

// The text is 38 characters plus the terminator, which fits the 40-byte buffer. IID_IClassFactory,
// for example, becomes {00000001-0000-0000-C000-000000000046}.
std::string ClassKey(REFCLSID clsid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  clsid.Data1, clsid.Data2, clsid.Data3, clsid.Data4[0], clsid.Data4[1],
                  clsid.Data4[2], clsid.Data4[3], clsid.Data4[4], clsid.Data4[5], clsid.Data4[6],
                  clsid.Data4[7]);
    return text;
}

// The module path registered for the class; empty when there is none.
std::string ServerPath(REFCLSID clsid) {
    HKEY key = nullptr;
    const std::string subKey = "CLSID\\" + ClassKey(clsid) + "\\InprocServer32";
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    char path[MAX_PATH + 1] = {};
    // One byte less than the zeroed buffer, so the path stays terminated even if the stored value
    // has no terminator.
    DWORD size = MAX_PATH;
    DWORD type = 0;
    // The null value name selects the key's default value, which is where the path is kept.
    const LONG error =
        RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    // The returned size may count the stored terminator; strnlen drops it and never looks past the
    // bytes received.
    return std::string(path, strnlen(path, size));
}

// The server's module in the calling process, loaded on first use.
HMODULE ServerModule(const std::string& path) {
    const DWORD process = GetCurrentProcessId();
    {
        // The inner scope ends the lock before LoadLibraryA, which runs the module's own start-up
        // code.
        std::lock_guard guard(g_lock);
        for (const Server& server : g_servers)
            if (server.process == process && server.path == path)
                return server.module;
    }
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module)
        return nullptr;
    std::lock_guard guard(g_lock);
    g_servers.push_back({process, path, module});
    return module;
}

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, so callers must test the
// sign before using it.
int HexValue(WCHAR c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

} // namespace

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD) {
    std::lock_guard guard(g_lock);
    // A new thread's entry starts at 0, so the first call returns S_OK and later ones S_FALSE.
    // Both are successes and both raise the count, so each needs its own CoUninitialize.
    return g_initialised[GetCurrentThreadId()]++ ? S_FALSE : S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void WINAPI CoUninitialize() {
    std::lock_guard guard(g_lock);
    auto it = g_initialised.find(GetCurrentThreadId());
    // The entry goes when the count reaches zero, so the map keeps nothing for threads that are
    // done. A call without a matching CoInitialize finds no entry and does nothing.
    if (it != g_initialised.end() && --it->second <= 0)
        g_initialised.erase(it);
}

HRESULT WINAPI CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID, REFIID iid, LPVOID* object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // The output is already null here, so every early return below leaves the caller with a null
    // pointer.
    if (!Initialised())
        return CO_E_NOTINITIALIZED;
    if (!(context & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG; // only in-process servers are offered
    const std::string path = ServerPath(clsid);
    if (path.empty())
        return REGDB_E_CLASSNOTREG;
    HMODULE module = ServerModule(path);
    if (!module)
        return CO_E_DLLNOTFOUND;
    auto getClassObject =
        reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    if (!getClassObject)
        return CO_E_ERRORINDLL;
    // The server decides the result and supplies the reference that the caller must later release.
    return getClassObject(clsid, iid, object);
}

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid,
                                LPVOID* object) {
    if (!object)
        return E_POINTER;
    IClassFactory* factory = nullptr;
    HRESULT result = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory,
                                      reinterpret_cast<void**>(&factory));
    if (FAILED(result))
        return result;
    result = factory->CreateInstance(outer, iid, object);
    // The factory was needed only for this one call, so its reference is dropped whether or not
    // CreateInstance succeeded.
    factory->Release();
    return result;
}

void WINAPI CoFreeUnusedLibraries() {
    const DWORD process = GetCurrentProcessId();
    // Works on a copy taken under the lock, because DllCanUnloadNow is server code and must run
    // with the lock free.
    std::vector<Server> servers;
    {
        std::lock_guard guard(g_lock);
        for (const Server& server : g_servers)
            if (server.process == process)
                servers.push_back(server);
    }
    for (const Server& server : servers) {
        auto canUnloadNow =
            reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(server.module, "DllCanUnloadNow"));
        // A module without the export never agrees to unload, so it stays loaded; S_FALSE keeps it
        // too.
        if (!canUnloadNow || canUnloadNow() != S_OK)
            continue;
        FreeLibrary(server.module);
        std::lock_guard guard(g_lock);
        std::erase_if(g_servers, [&](const Server& s) { return s.module == server.module; });
    }
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T size) {
    // malloc(0) may return null, which callers such as StringFromCLSID would take for lack of
    // memory, so at least one byte is requested.
    return std::malloc(size ? size : 1);
}

void WINAPI CoTaskMemFree(LPVOID memory) {
    std::free(memory);
}

// size counts characters, terminator included. Returns 39 on success, or 0 with nothing written
// when text is null or size is below 39.
int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR text, int size) {
    const std::string key = ClassKey(guid);
    if (!text || size < int(key.size() + 1))
        return 0;
    std::copy(key.begin(), key.end(), text);
    text[key.size()] = 0;
    return int(key.size() + 1);
}

HRESULT WINAPI StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
    if (!text)
        return E_INVALIDARG;
    // 38 characters and the terminator, the exact minimum StringFromGUID2 accepts.
    constexpr int kLength = 39;
    *text = static_cast<LPOLESTR>(CoTaskMemAlloc(kLength * sizeof(OLECHAR)));
    if (!*text)
        return E_OUTOFMEMORY;
    StringFromGUID2(clsid, *text, kLength);
    return S_OK;
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}: the digits' positions and the dashes'.
    static constexpr int kDashes[] = {9, 14, 19, 24};
    if (!text || !clsid)
        return E_INVALIDARG;
    std::u16string value;
    // Stopping at 40 characters bounds the work on long input, which still fails the length check
    // of 38 below.
    for (LPCOLESTR c = text; *c && value.size() < 40; ++c)
        value.push_back(*c);
    if (value.size() != 38 || value.front() != u'{' || value.back() != u'}')
        return CO_E_CLASSSTRING;
    std::vector<int> digits;
    // Positions 1 to 36 lie between the braces; four are dashes, which leaves exactly 32 digits.
    for (int i = 1; i < 37; ++i) {
        if (std::find(std::begin(kDashes), std::end(kDashes), i) != std::end(kDashes)) {
            if (value[i] != u'-')
                return CO_E_CLASSSTRING;
            continue;
        }
        const int digit = HexValue(value[i]);
        if (digit < 0)
            return CO_E_CLASSSTRING;
        digits.push_back(digit);
    }
    // Joins count digits, most significant first: C, 0, 0, 0 gives 0xC000.
    auto field = [&](int first, int count) {
        uint32_t v = 0;
        for (int i = first; i < first + count; ++i)
            v = (v << 4) | uint32_t(digits[i]);
        return v;
    };
    // Nothing is written to clsid until the whole text has passed, so a malformed string leaves it
    // unchanged. Digits 0-7, 8-11 and 12-15 fill the first three fields.
    clsid->Data1 = field(0, 8);
    clsid->Data2 = uint16_t(field(8, 4));
    clsid->Data3 = uint16_t(field(12, 4));
    // Each byte takes two digits from 16 on; b = 7 uses digits 30 and 31.
    for (int b = 0; b < 8; ++b)
        clsid->Data4[b] = uint8_t(field(16 + 2 * b, 2));
    return S_OK;
}

} // extern "C"
