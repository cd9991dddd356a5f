// The module's COM side: its exports, the class factory, and the
// registration under HKEY_CLASSES_ROOT\CLSID and HKEY_LOCAL_MACHINE\SOFTWARE\ASIO.
#include "AsioDrv.h"
#include "AsioModule.h"

#include <Product.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int kPathChars = 360;
constexpr int kClassIdChars = 100;

typedef CUnknown* (*CreateFunction)(IUnknown* outer, HRESULT* result);

// A row ties a class id to its code: DllGetClassObject finds the row by clsid, the factory it
// hands out calls create, and DllMain calls initialise where it is not null.
struct ClassEntry {
    const WCHAR* name;
    const CLSID* clsid;
    CreateFunction create;
    void (*initialise)(BOOL loading);
};

CUnknown* CreateAsioDrv(IUnknown* outer, HRESULT* result) {
    *result = S_OK;
    return new (std::nothrow) AsioDrv(outer);
}

const ClassEntry kClasses[] = {{u"ASIOSAMPLE", &Product::AsioClassId, CreateAsioDrv, nullptr}};

volatile LONG g_locks = 0;
DWORD g_platformId = 0;

// Makes objects from one row of kClasses. The row is static, so the pointer stays good for the
// factory's whole life. A factory starts with no references, and DllGetClassObject adds the
// caller's before handing it out.
class CClassFactory final : public IClassFactory {
public:
    explicit CClassFactory(const ClassEntry* entry) : entry_(entry), references_(0) {}
    virtual ~CClassFactory() = default;

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG count = --references_;
        if (count == 0)
            delete this;
        return count;
    }

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        // An outer object may ask for IUnknown alone: that request yields the new object's
        // non-delegating side, through which the outer controls the inner object's lifetime.
        if (outer && !IsEqualGUID(iid, IID_IUnknown))
            return E_NOINTERFACE;
        HRESULT result = S_OK;
        CUnknown* created = entry_->create(outer, &result);
        if (!created)
            return E_OUTOFMEMORY;
        if (FAILED(result)) {
            // No reference has been taken yet, so the object is deleted directly rather than
            // released.
            delete created;
            return result;
        }
        // A temporary reference guards the object during the query. On success the count goes 1,
        // 2, then 1, leaving the client's reference; when the query fails it goes 1, then 0, and
        // the release deletes the object.
        created->NonDelegatingAddRef();
        result = created->NonDelegatingQueryInterface(iid, object);
        created->NonDelegatingRelease();
        return result;
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock)
            InterlockedIncrement(&g_locks);
        else
            InterlockedDecrement(&g_locks);
        return S_OK;
    }

private:
    const ClassEntry* entry_;
    ULONG references_;
};

// The module's full path in lower case and the class id as text.
LONG ModuleIdentity(const char* moduleName, const CLSID& clsid, std::string* path,
                    std::string* classId) {
    // The module must already be loaded under this name; the call looks it up and does not load
    // it. Each failing step has its own code from -101 to -104, which the callers pass on to the
    // message box. Both outputs are set only when the result is 0.
    HMODULE module = GetModuleHandleA(moduleName);
    if (!module)
        return -101;
    char buffer[kPathChars + 1] = {};
    if (!GetModuleFileNameA(module, buffer, kPathChars) || !buffer[0])
        return -102;
    // Lower case lets RegisterAsioDriver compare this path with the registered one, which it
    // lowers too.
    CharLowerA(buffer);
    *path = buffer;
    LPOLESTR text = nullptr;
    if (FAILED(StringFromCLSID(clsid, &text)))
        return -103;
    char ansi[kClassIdChars] = {};
    const int converted =
        WideCharToMultiByte(CP_ACP, 0, text, -1, ansi, kClassIdChars, nullptr, nullptr);
    // StringFromCLSID allocates the text, so it is freed here, ahead of the check, and both exits
    // below are covered.
    CoTaskMemFree(text);
    if (!converted)
        return -104;
    *classId = ansi;
    return 0;
}

bool KeyExists(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Creates the child only when it does not exist yet.
void CreateKey(HKEY root, const std::string& parent, const std::string& child) {
    HKEY parentKey = nullptr;
    if (RegOpenKeyExA(root, parent.c_str(), 0, KEY_ALL_ACCESS, &parentKey) != ERROR_SUCCESS)
        return;
    HKEY childKey = nullptr;
    if (RegOpenKeyExA(parentKey, child.c_str(), 0, KEY_READ, &childKey) != ERROR_SUCCESS)
        RegCreateKeyExA(parentKey, child.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &childKey, nullptr);
    if (childKey)
        RegCloseKey(childKey);
    RegCloseKey(parentKey);
}

// A null name writes the key's default value. The key is opened, not created, so callers run
// CreateKey first.
void SetString(HKEY root, const std::string& path, const char* name, const std::string& data) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                   DWORD(data.size()));
    RegCloseKey(key);
}

// The default value of a key, when it fits the buffer.
bool ReadDefault(HKEY root, const std::string& path, std::string* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    char buffer[kPathChars + 1] = {};
    DWORD size = 0;
    // The first query asks for the size alone, and the data is fetched only when it fits: 360
    // bytes pass, 361 do not. A key without a default value also gives false.
    bool read = RegQueryValueExA(key, nullptr, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS &&
                size <= kPathChars &&
                RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                                 &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    if (read)
        *value = std::string(buffer, strnlen(buffer, size));
    return read;
}

// Collects the subtree depth first, then deletes the deepest keys first.
void DeleteTree(HKEY root, const std::string& path) {
    std::vector<std::string> keys{path};
    // The list grows while it is scanned, so a child stands after its parent: A, A\B, A\C, A\B\D.
    // Walked backwards, D goes before B, and A goes last, which matters because RegDeleteKeyA
    // refuses a key that still has subkeys. The loop uses an index since push_back may move the
    // elements.
    for (size_t i = 0; i < keys.size(); ++i) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(root, keys[i].c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            continue;
        char name[256];
        for (DWORD index = 0; RegEnumKeyA(key, index, name, sizeof name) == ERROR_SUCCESS; ++index)
            keys.push_back(keys[i] + "\\" + name);
        RegCloseKey(key);
    }
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        // RegDeleteKeyA takes a name below an open key, so CLSID\{id}\InprocServer32 is split into
        // the parent CLSID\{id} and the child InprocServer32.
        const size_t slash = it->rfind('\\');
        HKEY parent = nullptr;
        const std::string parentPath = slash == std::string::npos ? "" : it->substr(0, slash);
        const std::string child = slash == std::string::npos ? *it : it->substr(slash + 1);
        if (RegOpenKeyExA(root, parentPath.c_str(), 0, KEY_ALL_ACCESS, &parent) != ERROR_SUCCESS)
            continue;
        RegDeleteKeyA(parent, child.c_str());
        RegCloseKey(parent);
    }
}

// Writes the COM class first, then the entry under SOFTWARE\ASIO that carries the class id. A
// nonzero result comes from ModuleIdentity, before the registry has been touched.
LONG RegisterAsioDriver(const CLSID& clsid, const char* moduleName, const char* registryName,
                        const char* description, const char* threadingModel) {
    std::string path, classId;
    if (LONG error = ModuleIdentity(moduleName, clsid, &path, &classId))
        return error;
    const std::string classKey = "CLSID\\" + classId;
    // The class key is rewritten unless it already names this module. If the registered path
    // differs or cannot be read, the whole key is deleted and built anew; if it matches, the
    // description and threading model stay as they are.
    bool writeClass = true;
    if (KeyExists(HKEY_CLASSES_ROOT, classKey)) {
        std::string registered;
        if (ReadDefault(HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", &registered)) {
            // CharLowerA changes a zero-terminated string in place, hence the writable copy with
            // an added zero.
            std::vector<char> lower(registered.begin(), registered.end());
            lower.push_back(0);
            CharLowerA(lower.data());
            writeClass = path != lower.data();
        }
        if (writeClass)
            DeleteTree(HKEY_CLASSES_ROOT, classKey);
    }
    if (writeClass) {
        CreateKey(HKEY_CLASSES_ROOT, "CLSID", classId);
        SetString(HKEY_CLASSES_ROOT, classKey, nullptr, description);
        CreateKey(HKEY_CLASSES_ROOT, classKey, "InprocServer32");
        SetString(HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", nullptr, path);
        SetString(HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", "ThreadingModel",
                  threadingModel);
    }
    const std::string asioKey = std::string("SOFTWARE\\ASIO\\") + registryName;
    // Unlike the class, the driver's entry is replaced even when it is already present. The
    // deletion covers this driver's own subkey, so entries of other drivers beside it survive.
    if (KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO")) {
        if (KeyExists(HKEY_LOCAL_MACHINE, asioKey))
            DeleteTree(HKEY_LOCAL_MACHINE, asioKey);
    } else {
        CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE", "ASIO");
    }
    CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", registryName);
    SetString(HKEY_LOCAL_MACHINE, asioKey, "CLSID", classId);
    SetString(HKEY_LOCAL_MACHINE, asioKey, "Description", description);
    return 0;
}

// Absent keys are skipped, so unregistering twice still returns 0. SOFTWARE\ASIO itself stays.
LONG UnregisterAsioDriver(const CLSID& clsid, const char* moduleName, const char* registryName) {
    std::string path, classId;
    if (LONG error = ModuleIdentity(moduleName, clsid, &path, &classId))
        return error;
    if (KeyExists(HKEY_CLASSES_ROOT, "CLSID\\" + classId))
        DeleteTree(HKEY_CLASSES_ROOT, "CLSID\\" + classId);
    const std::string asioKey = std::string("SOFTWARE\\ASIO\\") + registryName;
    if (KeyExists(HKEY_LOCAL_MACHINE, asioKey))
        DeleteTree(HKEY_LOCAL_MACHINE, asioKey);
    return 0;
}

// The message box blocks until it is dismissed. The result has its top bit set and therefore
// counts as a failure to FAILED, whatever the code was.
HRESULT ReportFailure(const char* format, LONG code) {
    char text[128];
    std::snprintf(text, sizeof text, format, int(code));
    MessageBoxA(nullptr, text, Product::AsioRegistryName, MB_OK);
    return HRESULT(0xFFFFFFFF);
}

} // namespace

LONG ServerLocks() {
    return g_locks;
}

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        OSVERSIONINFOA version{};
        version.dwOSVersionInfoSize = sizeof version;
        g_platformId = GetVersionExA(&version) ? version.dwPlatformId : 1;
        SetModuleInstance(instance);
        CreateModuleDevice();
    }
    // On attach the module device is created before these hooks run, and on detach it is destroyed
    // after them. The argument is TRUE only for attach; the present row has no hook.
    for (const ClassEntry& entry : kClasses)
        if (entry.initialise)
            entry.initialise(reason == DLL_PROCESS_ATTACH);
    if (reason == DLL_PROCESS_DETACH)
        DestroyModuleDevice();
    return TRUE;
}

HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    // Only the two interfaces a factory answers for get past here, so the pointer can be handed
    // out by a plain cast with no query.
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IClassFactory))
        return E_NOINTERFACE;
    for (const ClassEntry& entry : kClasses) {
        if (!IsEqualGUID(clsid, *entry.clsid))
            continue;
        auto* factory = new (std::nothrow) CClassFactory(&entry);
        if (!factory)
            return E_OUTOFMEMORY;
        factory->AddRef();
        *object = static_cast<IClassFactory*>(factory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
    return g_locks > 0 || CBaseObject::ObjectsActive() != 0 ? S_FALSE : S_OK;
}

HRESULT STDMETHODCALLTYPE DllRegisterServer() {
    const LONG result =
        RegisterAsioDriver(Product::AsioClassId, Product::AsioModuleName, Product::AsioRegistryName,
                           Product::AsioRegistryName, "Apartment");
    return result ? ReportFailure("Register Server failed ! (%d)", result) : S_OK;
}

HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
    const LONG result = UnregisterAsioDriver(Product::AsioClassId, Product::AsioModuleName,
                                             Product::AsioRegistryName);
    return result ? ReportFailure("Unregister Server failed ! (%d)", result) : S_OK;
}

} // extern "C"
