// The Win32 face in simulated processes: registry, threads, events and
// waits, time, SetupAPI's search for the driver's topology filter, and
// CreateFileA/DeviceIoControl on it.
#include "support/UserModeMachine.h"

#include <mmsystem.h>
#include <setupapi.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class Win32Test : public UserModeMachineTest {};

TEST_F(Win32Test, RegistryKeysAndValuesLiveInTheMachinesHive) {
    // An ASSERT inside the lambda leaves only the lambda, so the check of the hive text at the end
    // runs even when the program stopped early.
    RunProgram("regedit", [] {
        HKEY key = nullptr;
        DWORD disposition = 0;
        // Creates the missing parent keys along the way, which is why CLSID and {X} can be listed
        // and deleted further down.
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
        const char path[] = "c:\\windows\\x.dll";
        // The length leaves out the terminating zero, so exactly 16 bytes are stored.
        ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                                 DWORD(std::strlen(path))),
                  ERROR_SUCCESS);
        DWORD type = 0, size = 0;
        // Without a data buffer the call only reports the type and size. The size must be the 16
        // bytes that were set, with no terminator added.
        ASSERT_EQ(RegQueryValueExA(key, nullptr, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, DWORD(REG_SZ));
        EXPECT_EQ(size, std::strlen(path));
        char small[4];
        DWORD smallSize = sizeof small;
        // Four bytes cannot hold the 16 stored, so the call fails. The empty name and the null one
        // used above both mean the key's default value.
        EXPECT_EQ(
            RegQueryValueExA(key, "", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &smallSize),
            ERROR_MORE_DATA);
        char text[64] = {};
        // The stored text has no terminator. Keeping the last byte of a zeroed buffer out of reach
        // makes sure the result ends in a zero for EXPECT_STREQ.
        DWORD textSize = sizeof text - 1;
        ASSERT_EQ(
            RegQueryValueExA(key, "", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &textSize),
            ERROR_SUCCESS);
        EXPECT_STREQ(text, path);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);

        // Opens by its other path the key that was created under HKEY_CLASSES_ROOT, so both names
        // must lead to the same place.
        HKEY clsid = nullptr;
        ASSERT_EQ(
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID", 0, KEY_READ, &clsid),
            ERROR_SUCCESS);
        char name[32];
        EXPECT_EQ(RegEnumKeyA(clsid, 0, name, sizeof name), ERROR_SUCCESS);
        EXPECT_STREQ(name, "{X}");
        EXPECT_EQ(RegEnumKeyA(clsid, 1, name, sizeof name), ERROR_NO_MORE_ITEMS);
        EXPECT_EQ(RegDeleteKeyA(clsid, "{X}"), ERROR_ACCESS_DENIED); // it has a subkey
        // A key can go only once it has no subkeys, so the child is deleted first and the call
        // refused above then succeeds.
        EXPECT_EQ(RegDeleteKeyA(clsid, "{X}\\InprocServer32"), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteKeyA(clsid, "{X}"), ERROR_SUCCESS);
        HKEY gone = nullptr;
        EXPECT_EQ(RegOpenKeyExA(clsid, "{X}", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(gone, nullptr);
        RegCloseKey(clsid);
    });
    // Read after the program has ended and closed its handles, so this is what the machine keeps.
    // CLSID was never deleted, only its subkeys were.
    EXPECT_NE(folder_.HiveText().find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID]"),
              std::string::npos);
}

// A value the disk cannot take (it is full) is refused with the registry's
// I/O failure and is not there to read back.
TEST_F(Win32Test, AValueTheDiskCannotTakeIsRefused) {
    RunProgram("setup", [this] {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // Set after the key was created, so that only writing the value meets the full disk.
        Machine().Registry().LimitFreeSpace(0);
        const DWORD one = 1;
        EXPECT_EQ(RegSetValueExA(key, "Stored", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                                 sizeof one),
                  ERROR_REGISTRY_IO_FAILED);
        EXPECT_EQ(RegQueryValueExA(key, "Stored", nullptr, nullptr, nullptr, nullptr),
                  ERROR_FILE_NOT_FOUND);
        // Lifts the limit again, so nothing after this point runs into it.
        Machine().Registry().LimitFreeSpace(std::nullopt);
        RegCloseKey(key);
    });
}

// Shared by the test and its thread. It lives in the creator's stack frame, so the creator has to
// wait for the thread to end before leaving that frame.
struct Signal {
    HANDLE go;
    HANDLE done;
    int priority;
};

DWORD WINAPI SignalAfterGo(LPVOID parameter) {
    auto* signal = static_cast<Signal*>(parameter);
    WaitForSingleObject(signal->go, INFINITE);
    // Stored before `done` is set, so whoever waits for `done` finds the value in place. It is
    // read after `go` so that a change made before the signal is seen.
    signal->priority = GetThreadPriority(GetCurrentThread());
    Sleep(5);
    SetEvent(signal->done);
    return 7;
}

TEST_F(Win32Test, ThreadsEventsAndWaitsFollowTheMachinesClock) {
    RunProgram("host", [] {
        // `go` resets itself when a wait takes it, while `done` stays set until it is reset by
        // hand. The wait for any of the two further down depends on this difference.
        Signal signal{CreateEventA(nullptr, FALSE, FALSE, nullptr),
                      CreateEventA(nullptr, TRUE, FALSE, nullptr), 0};
        ASSERT_NE(signal.go, nullptr);
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 4096, SignalAfterGo, &signal, 0, &id);
        ASSERT_NE(thread, nullptr);
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
        // The thread is still held at `go`, so the full 10 ms pass without `done` being set.
        EXPECT_EQ(WaitForSingleObject(signal.done, 10), DWORD(WAIT_TIMEOUT));

        const DWORD start = timeGetTime();
        SetEvent(signal.go);
        HANDLE both[] = {signal.done, thread};
        // Waits for both, so the thread has ended as well. Its exit code is then final, and
        // `signal` is no longer in use.
        EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), DWORD(WAIT_OBJECT_0));
        // Exact, not a minimum: time is simulated, and the thread's Sleep(5) is all that passes
        // between the two readings.
        EXPECT_EQ(timeGetTime() - start, 5u);
        EXPECT_EQ(signal.priority, THREAD_PRIORITY_TIME_CRITICAL);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, 7u);
        HANDLE any[] = {signal.go, signal.done};
        // The thread's wait used up `go`, but `done` is still set even after the wait above. The
        // answer is therefore index 1, found without waiting.
        EXPECT_EQ(WaitForMultipleObjects(2, any, FALSE, 0), DWORD(WAIT_OBJECT_0 + 1));
        EXPECT_EQ(WaitForSingleObject(nullptr, 0), DWORD(WAIT_FAILED));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        CloseHandle(thread);
        CloseHandle(signal.go);
        CloseHandle(signal.done);

        EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), DWORD(NORMAL_PRIORITY_CLASS));
        EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS));
        EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), DWORD(REALTIME_PRIORITY_CLASS));
        // TRUE switches the boost off, and the query below likewise returns TRUE for disabled.
        EXPECT_TRUE(SetProcessPriorityBoost(GetCurrentProcess(), TRUE));
        BOOL disabled = FALSE;
        EXPECT_TRUE(GetProcessPriorityBoost(GetCurrentProcess(), &disabled));
        EXPECT_TRUE(disabled);

        TIMECAPS caps{};
        ASSERT_EQ(timeGetDevCaps(&caps, sizeof caps), MMRESULT(TIMERR_NOERROR));
        EXPECT_EQ(timeBeginPeriod(caps.wPeriodMin), MMRESULT(TIMERR_NOERROR));
        EXPECT_EQ(timeEndPeriod(caps.wPeriodMin), MMRESULT(TIMERR_NOERROR));
        // Every timeBeginPeriod needs one matching timeEndPeriod. This second end has no partner
        // and is refused.
        EXPECT_EQ(timeEndPeriod(caps.wPeriodMin), MMRESULT(TIMERR_NOCANDO));
        EXPECT_EQ(timeBeginPeriod(0), MMRESULT(TIMERR_NOCANDO));
        LARGE_INTEGER frequency, before, after;
        QueryPerformanceFrequency(&frequency);
        QueryPerformanceCounter(&before);
        Sleep(2);
        QueryPerformanceCounter(&after);
        // Two milliseconds expressed in counter ticks: at a frequency of 10,000,000 the difference
        // would be 20,000. Equality can be demanded because only Sleep moves the clock here.
        EXPECT_EQ(after.QuadPart - before.QuadPart, 2 * frequency.QuadPart / 1000);
    });
}

// The device path of the topology interface of the device whose service is
// `service`, found as a user-mode client finds it.
std::string TopologyPathOf(const char* service) {
    HDEVINFO set = SetupDiGetClassDevsA(&KSCATEGORY_TOPOLOGY, nullptr, nullptr,
                                        DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA device{sizeof(SP_DEVINFO_DATA), {}, 0, 0};
    std::string instanceId;
    // The loop does not stop at a match, so it always ends with the enumeration running out, which
    // the error check after it relies on. If several devices matched, the last would be kept.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        char name[128] = {};
        if (!SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_SERVICE, nullptr,
                                               reinterpret_cast<BYTE*>(name), sizeof name,
                                               nullptr) ||
            CompareStringA(1033, NORM_IGNORECASE, name, -1, service, -1) != CSTR_EQUAL)
            continue;
        DWORD size = 0;
        // Called without a buffer to learn the size needed; the expected failure is what delivers
        // it.
        EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set, &device, nullptr, 0, &size));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
        std::vector<char> id(size);
        EXPECT_TRUE(SetupDiGetDeviceInstanceIdA(set, &device, id.data(), size, nullptr));
        instanceId = id.data();
    }
    // Has to come before the set is destroyed, since another API call may replace the last error.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
    SetupDiDestroyDeviceInfoList(set);
    if (instanceId.empty())
        return {};

    // The instance id takes the place of the enumerator name and narrows the set to that one
    // device.
    set = SetupDiGetClassDevsA(&KSCATEGORY_TOPOLOGY, instanceId.c_str(), nullptr,
                               DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA interface { sizeof(SP_DEVICE_INTERFACE_DATA), {}, 0, 0 };
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_TOPOLOGY, 0, &interface));
    // Index 1 must fail: the device has exactly one topology interface, so taking index 0 is not
    // an arbitrary choice.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_TOPOLOGY, 1, &interface));
    DWORD size = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &interface, nullptr, 0, &size, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    std::vector<char> buffer(size);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    // This is the size of the fixed structure, not of the buffer, which is larger because the path
    // follows in it. It has to be set before the call.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &interface, detail, size, nullptr, nullptr));
    SetupDiDestroyDeviceInfoList(set);
    // Copied into the returned string before `buffer` goes out of scope.
    return detail->DevicePath;
}

TEST_F(Win32Test, SetupApiFindsTheTopologyFilterByServiceAndDeviceIoControlReachesIt) {
    // The device has to be there before the program starts looking, because the search takes in
    // only present devices.
    Plug();
    RunProgram("panel", [] {
        EXPECT_EQ(TopologyPathOf("NOSUCHDRV"), "");
        const std::string path = TopologyPathOf("vdadrv"); // other letter case
        // Finding the prefix at position 0 means that the path starts with \\?\, the form of a
        // device interface path.
        ASSERT_EQ(path.rfind("\\\\?\\", 0), 0u) << path;
        HANDLE topology =
            CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(topology, INVALID_HANDLE_VALUE);
        KSPROPERTY property{PROPSETID_DeviceControl, DEVCTL_LATENCY, KSPROPERTY_TYPE_GET};
        ControlValue value{};
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(topology, IOCTL_KS_PROPERTY, &property, sizeof property, &value,
                                    sizeof value, &returned, nullptr));
        EXPECT_EQ(returned, sizeof value);
        EXPECT_EQ(value.Latency.Setting, 6u);
        // The same request with room for only 4 bytes must fail rather than return part of the
        // value.
        EXPECT_FALSE(DeviceIoControl(topology, IOCTL_KS_PROPERTY, &property, sizeof property,
                                     &value, 4, &returned, nullptr));
        EXPECT_TRUE(CloseHandle(topology));
        EXPECT_EQ(CreateFileA("c:\\nothing", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    });
}

} // namespace

namespace {

class MutexTest : public UserModeMachineTest {};

TEST_F(MutexTest, ANamedMutexIsTheMachinesOnce) {
    const char* name = "6E1F07B3-92D4-4c58-B1A6-3F8E20D5C94A";
    // Declared outside the programs because the handle has to stay open while the second one runs
    // inside the first.
    HANDLE first = nullptr;
    RunProgram("first", [&] {
        first = CreateMutexA(nullptr, TRUE, name);
        ASSERT_NE(first, nullptr);
        // CreateMutexA succeeds whether or not the name exists. Only the last error tells the two
        // apart, so it is read before any other call.
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
        // Nested on purpose: the first program still has its handle open, so the name must be
        // visible from another process.
        RunProgram("second", [&] {
            HANDLE second = CreateMutexA(nullptr, TRUE, name);
            ASSERT_NE(second, nullptr);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
            // Closes only this program's handle. The mutex lives on through the first program's
            // handle, which is closed further down.
            EXPECT_TRUE(CloseHandle(second));
            // A different name gives a mutex of its own, even while the first one exists.
            HANDLE other = CreateMutexA(nullptr, TRUE, "another name");
            EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
            CloseHandle(other);
        });
        EXPECT_TRUE(CloseHandle(first));
    });
    RunProgram("third", [&] {
        // Created without an initial owner, so the first wait below can take it at once.
        HANDLE third = CreateMutexA(nullptr, FALSE, name);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS)) << "the name went with its last handle";
        EXPECT_EQ(WaitForSingleObject(third, 0), WAIT_OBJECT_0) << "created free";
        EXPECT_EQ(WaitForSingleObject(third, 0), DWORD(WAIT_TIMEOUT)) << "now taken";
        EXPECT_TRUE(ReleaseMutex(third));
        EXPECT_EQ(WaitForSingleObject(third, 0), WAIT_OBJECT_0);
        CloseHandle(third);
    });
}

} // namespace
