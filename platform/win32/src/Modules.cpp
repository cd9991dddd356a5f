// kernel32's module loader. A module is a shared library on the machine's
// drives; each process loads its own copy, so that module-level data are per
// process as on Windows, while the platform libraries it uses are shared.
#include "UserState.h"

#include <sim/Win32Services.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

// The address of a record is the HMODULE given to programs, so a record must not move or be copied
// while its handle is in use. A null library marks a process's main module.
struct Module {
    DWORD process;
    std::string path;     // as loaded, a Windows path
    std::string fileName; // its last component
    std::string copy;     // the process's copy of the library, removed at unload
    void* library = nullptr;
    ULONG references = 0;
};

// Holds the modules of all processes in one list. The unique_ptr keeps each record at its address
// when the vector grows, which the handles depend on. Access it only under StateLock().
std::vector<std::unique_ptr<Module>>& Modules() {
    static std::vector<std::unique_ptr<Module>> modules;
    return modules;
}

// tolower needs a value in the range of unsigned char; a negative char would be undefined, hence
// the lambda's parameter type.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Accepts both separators: C:\dir\a.dll gives a.dll, and a name without a separator is returned
// whole.
std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Compares addresses without following the handle, so a stale or invented one yields null instead
// of being read. The caller holds StateLock().
Module* Find(HMODULE handle) {
    for (auto& module : Modules())
        if (reinterpret_cast<HMODULE>(module.get()) == handle)
            return module.get();
    return nullptr;
}

// The process's main module: a record without a library.
Module* MainModule(DWORD process) {
    // The record is made at the first request and found again afterwards, so a process keeps one
    // main handle. The caller holds StateLock().
    for (auto& module : Modules())
        if (module->process == process && !module->library)
            return module.get();
    return Modules().emplace_back(new Module{process, "", "", "", nullptr, 1}).get();
}

typedef BOOL(WINAPI* DllEntry)(HINSTANCE, DWORD, LPVOID);

// DllMain is optional; a library without it is simply not called. Call this without StateLock(),
// because DllMain may itself load, look up or free modules, and those calls take the lock.
void CallEntry(Module* module, DWORD reason) {
    if (auto entry = reinterpret_cast<DllEntry>(dlsym(module->library, "DllMain")))
        entry(reinterpret_cast<HINSTANCE>(module), reason, nullptr);
}

} // namespace

extern "C" {

HMODULE WINAPI LoadLibraryA(LPCSTR fileName) {
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const DWORD process = GetCurrentProcessId();
    const std::string path(fileName);
    {
        // A path this process has already loaded, compared without case, only gains a reference:
        // C:\X.DLL and c:\x.dll share one handle, and DllMain is not called again. Another
        // process's record does not match, so that process gets its own copy.
        std::lock_guard guard(sim::user::StateLock());
        for (auto& module : Modules())
            if (module->process == process && module->library &&
                Lower(module->path) == Lower(path)) {
                ++module->references;
                return reinterpret_cast<HMODULE>(module.get());
            }
    }
    std::string host;
    if (!sim::Services("LoadLibraryA").HostFile(std::u16string(path.begin(), path.end()), &host)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // dlopen returns the library it already has when asked for the same file again, and its data
    // would then be shared. The serial number gives each load a file of its own. It is atomic
    // because this part runs without the lock.
    static std::atomic<unsigned> serial{0};
    const std::filesystem::path copy =
        std::filesystem::temp_directory_path() /
        ("vda-module-" + std::to_string(::getpid()) + "-" + std::to_string(process) + "-" +
         std::to_string(++serial) + "-" + FileNameOf(path));
    std::error_code error;
    std::filesystem::copy_file(host, copy, std::filesystem::copy_options::overwrite_existing,
                               error);
    // RTLD_NOW makes a missing symbol fail the load here rather than at a later call; RTLD_LOCAL
    // keeps the module's symbols from satisfying those of other libraries.
    void* library = error ? nullptr : dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // A failed copy may leave part of a file behind, so removal is tried for either failure;
        // its own result does not matter.
        std::filesystem::remove(copy, error);
        SetLastError(ERROR_BAD_FORMAT);
        return nullptr;
    }
    auto* module = new Module{process, path, FileNameOf(path), copy.string(), library, 1};
    {
        std::lock_guard guard(sim::user::StateLock());
        // The record is listed before DllMain runs, so that the module can already find itself by
        // handle or name during attach.
        Modules().emplace_back(module);
    }
    CallEntry(module, DLL_PROCESS_ATTACH);
    return reinterpret_cast<HMODULE>(module);
}

BOOL WINAPI FreeLibrary(HMODULE handle) {
    Module* module;
    {
        std::lock_guard guard(sim::user::StateLock());
        module = Find(handle);
        // The main module has no library to unload, and a process cannot free another's module;
        // both count as invalid handles.
        if (!module || !module->library || module->process != GetCurrentProcessId()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Each successful LoadLibraryA needs one FreeLibrary; only the last goes on to unload.
        if (--module->references)
            return TRUE;
    }
    // The order matters: DllMain must run while its code is still mapped, the copy's path is
    // needed to delete the file, and erasing the record last frees the memory module points to.
    CallEntry(module, DLL_PROCESS_DETACH);
    dlclose(module->library);
    std::error_code error;
    std::filesystem::remove(module->copy, error);
    std::lock_guard guard(sim::user::StateLock());
    std::erase_if(Modules(), [module](const auto& m) { return m.get() == module; });
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE handle, LPCSTR procName) {
    void* library = nullptr;
    {
        // Only the library pointer is taken under the lock. The main module has none, so a lookup
        // in it ends with ERROR_INVALID_HANDLE.
        std::lock_guard guard(sim::user::StateLock());
        if (Module* module = Find(handle))
            library = module->library;
    }
    void* symbol = library && procName ? dlsym(library, procName) : nullptr;
    if (!symbol)
        SetLastError(library ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
    return reinterpret_cast<FARPROC>(symbol);
}

// Does not add a reference, so the caller must not free the handle it gets. Only the last
// component is compared: a directory in moduleName is ignored, and the first loaded module of that
// name wins.
HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName) {
    const DWORD process = GetCurrentProcessId();
    std::lock_guard guard(sim::user::StateLock());
    if (!moduleName)
        return reinterpret_cast<HMODULE>(MainModule(process));
    const std::string wanted = Lower(FileNameOf(moduleName));
    for (auto& module : Modules())
        if (module->process == process && module->library && Lower(module->fileName) == wanted)
            return reinterpret_cast<HMODULE>(module.get());
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD WINAPI GetModuleFileNameA(HMODULE handle, LPSTR fileName, DWORD size) {
    std::string path;
    {
        std::lock_guard guard(sim::user::StateLock());
        Module* module = handle ? Find(handle) : MainModule(GetCurrentProcessId());
        if (!module) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        // Copied under the lock, since another thread may free the module once it is released.
        path = module->path;
    }
    // Refusing size 0 also keeps size - 1 below from wrapping round to a huge length.
    if (!fileName || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // As on Windows: a path that does not fit is cut and still terminated.
    const DWORD copied = std::min<DWORD>(DWORD(path.size()), size - 1);
    std::copy_n(path.begin(), copied, fileName);
    fileName[copied] = 0;
    // A cut path returns the full buffer size, which a fitting one never does: 10 characters into
    // 5 bytes store 4 and a null and return 5; into 11 bytes they return 10.
    if (copied < path.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    return copied;
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE) {
    return TRUE; // thread attach and detach are never sent
}

} // extern "C"
