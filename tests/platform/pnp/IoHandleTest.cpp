/*
 * Opens, uses and closes user-mode handles on the test driver's device interface, and checks which
 * requests the driver receives and how an open handle holds back removal. The fixture plugs one
 * virtual device and creates one process, and system calls run inside a ProcessScope so that the
 * handles belong to that process. A path found through the PnP manager goes to SysCreateFile, and
 * the driver's shared log then shows what arrived, in which order and for which file object and
 * process. Leftover handles have to go while the PnP manager still exists, which is the order
 * TearDown keeps.
 */
#include "PnpFixture.h"

#include <sim/SystemCalls.h>

#include <cstring>

namespace {

using testdriver::RequestsOf;

class IoHandleTest : public PnpTest {
protected:
    // Members are initialized in declaration order, so the device is plugged and started before
    // the process exists. The base constructor has already installed the driver package by then.
    IoHandleTest() : device_(PlugDevice()), host_(Kernel().CreateProcess("host")) {}

    // Closing the process also closes handles a test left open, which sends cleanup and close
    // requests to the driver. That has to come before the base class destroys the PnP manager and
    // the bus.
    void TearDown() override {
        Kernel().CloseProcess(host_);
        PnpTest::TearDown();
    }

    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // The empty string keeps a missing interface from indexing an empty list.
    std::u16string DevicePath() {
        const auto interfaces = Pnp().Interfaces(testdriver::kInterfaceClass);
        EXPECT_EQ(interfaces.size(), 1u);
        return interfaces.empty() ? std::u16string() : interfaces[0].devicePath;
    }

    // Opens the path as the host process and checks the status. The scope ends on return, so a
    // caller needs a ProcessScope of its own to use or close the handle.
    HANDLE Open(const std::u16string& path, NTSTATUS expected = STATUS_SUCCESS) {
        sim::ProcessScope scope(host_);
        HANDLE handle = nullptr;
        EXPECT_EQ(sim::SysCreateFile(&handle, path.c_str(), GENERIC_READ | GENERIC_WRITE),
                  expected);
        return handle;
    }

    sim::PnpDevice& device_;
    PEPROCESS host_;
};

TEST_F(IoHandleTest, EnabledInterfaceIsFoundByClassWithItsPathAndService) {
    const auto interfaces = Pnp().Interfaces(testdriver::kInterfaceClass);
    ASSERT_EQ(interfaces.size(), 1u);
    // The middle part joins the hardware ID, the instance ID 1 and the interface class with #
    // signs. The symbolic link and the device path differ just in the prefix before it.
    const std::u16string device = u"USB#VID_3123&PID_0A01#1#{5b0e2d6a-8c41-4f3b-9e27-1d6a0c5f8b93}";
    EXPECT_EQ(interfaces[0].symbolicLink, u"\\??\\" + device + u"\\Wave");
    EXPECT_EQ(interfaces[0].symbolicLink, Log().symbolicLink);
    EXPECT_EQ(interfaces[0].devicePath, u"\\\\?\\" + device + u"\\Wave");
    EXPECT_EQ(interfaces[0].referenceString, u"Wave");
    EXPECT_EQ(interfaces[0].pdo, device_.Pdo());
    EXPECT_EQ(interfaces[0].service, "VDADRV");
    // {6994AD04-93EF-11D0-A3CC-00A0C9223196}: another class lists nothing.
    const GUID otherClass = {
        0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    EXPECT_TRUE(Pnp().Interfaces(otherClass).empty());

    // One interface, by its device and reference string.
    const auto wave = Pnp().FindInterface(device_.Pdo(), testdriver::kInterfaceClass, u"Wave");
    ASSERT_TRUE(wave.has_value());
    EXPECT_EQ(wave->symbolicLink, interfaces[0].symbolicLink);
    EXPECT_FALSE(Pnp().FindInterface(device_.Pdo(), testdriver::kInterfaceClass, u"Topology"));
    EXPECT_FALSE(Pnp().FindInterface(device_.Pdo(), otherClass, u"Wave"));
    // Interfaces are filed under the PDO, so asking with the driver's own device, attached above
    // it, finds nothing.
    EXPECT_FALSE(
        Pnp().FindInterface(device_.Pdo()->AttachedDevice, testdriver::kInterfaceClass, u"Wave"));
}

TEST_F(IoHandleTest, InterfacesBelongToPdosAndStatesToRegisteredLinks) {
    // Zeroed first, so the null check below shows that the failed registration handed out no
    // buffer.
    UNICODE_STRING link{};
    // The driver's own device object is not a PDO the PnP manager knows.
    EXPECT_EQ(IoRegisterDeviceInterface(device_.Pdo()->AttachedDevice, &testdriver::kInterfaceClass,
                                        nullptr, &link),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(link.Buffer, nullptr);
    UNICODE_STRING unknown;
    RtlInitUnicodeString(&unknown,
                         u"\\??\\USB#VID_3123&PID_0A01#1#{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);

    // Registering again gives the same link; disabling takes it out of the list.
    ASSERT_EQ(
        IoRegisterDeviceInterface(device_.Pdo(), &testdriver::kInterfaceClass, nullptr, &link),
        STATUS_SUCCESS);
    // Length counts bytes, hence the division. The new link has no reference string, so it equals
    // the logged one without its last 5 characters, a backslash and the four letters of Wave.
    EXPECT_EQ(std::u16string(link.Buffer, link.Length / sizeof(WCHAR)),
              Log().symbolicLink.substr(0, Log().symbolicLink.size() - 5));
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    // The link without a reference string counts as an interface of its own beside the Wave one
    // that the driver enabled at start.
    EXPECT_EQ(Pnp().Interfaces(testdriver::kInterfaceClass).size(), 2u);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Pnp().Interfaces(testdriver::kInterfaceClass).size(), 1u);
    // The registration allocated the link's buffer, and the caller has to free it.
    RtlFreeUnicodeString(&link);
}

TEST_F(IoHandleTest, OpenIoctlAndCloseReachTheDriverWithTheSameFileObject) {
    HANDLE handle = Open(DevicePath());
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(Log().createdFileNames, std::vector<std::u16string>{u"\\Wave"});

    {
        sim::ProcessScope scope(host_);
        // The two known codes return 6 bytes: the five letters of "reply" and the terminating
        // zero. The third code is one the driver rejects, so it returns 0 bytes.
        struct Case {
            ULONG code;
            NTSTATUS status;
            ULONG returned;
        } cases[] = {
            {testdriver::kIoctlNeither, STATUS_SUCCESS, 6},
            {testdriver::kIoctlBuffered, STATUS_SUCCESS, 6},
            {CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS),
             STATUS_INVALID_DEVICE_REQUEST, 0},
        };
        for (const Case& c : cases) {
            char input[4] = {1, 2, 3, 4};
            char output[16] = {};
            // Starts at a value no case expects, so the 0 of the rejected code must have been
            // written by the call.
            ULONG returned = 99;
            EXPECT_EQ(sim::SysDeviceIoControl(handle, c.code, input, sizeof input, output,
                                              sizeof output, &returned),
                      c.status)
                << std::hex << c.code;
            EXPECT_EQ(returned, c.returned) << std::hex << c.code;
            if (NT_SUCCESS(c.status)) {
                EXPECT_STREQ(output, "reply") << std::hex << c.code;
            }
            const testdriver::IoctlSeen& seen = Log().ioctls.back();
            EXPECT_EQ(seen.inputLength, sizeof input);
            EXPECT_EQ(seen.outputLength, sizeof output);
            if (c.code == testdriver::kIoctlNeither) {
                // Kernel streaming's way: the caller's own buffers, nothing copied.
                EXPECT_EQ(seen.type3InputBuffer, input);
                EXPECT_EQ(seen.userBuffer, output);
                EXPECT_EQ(seen.systemBuffer, nullptr);
            } else {
                // Buffered requests reach the driver through a system buffer, so the address it
                // saw must differ from the caller's input.
                ASSERT_NE(seen.systemBuffer, nullptr);
                EXPECT_NE(seen.systemBuffer, static_cast<void*>(input));
            }
        }
        EXPECT_EQ(sim::SysClose(handle), STATUS_SUCCESS);
    }

    const auto creates = RequestsOf(IRP_MJ_CREATE);
    ASSERT_EQ(creates.size(), 1u);
    PFILE_OBJECT file = creates[0].file;
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(creates[0].process, host_);
    // Collects the major codes of the file requests in order of arrival. PnP requests are skipped
    // because they concern the device and not this file object.
    std::vector<UCHAR> order;
    for (const testdriver::Request& r : Log().requests) {
        if (r.major == IRP_MJ_PNP)
            continue;
        EXPECT_EQ(r.file, file) << int(r.major);
        EXPECT_EQ(r.process, host_) << int(r.major);
        order.push_back(r.major);
    }
    // One SysClose yields two requests, cleanup and then close. The rejected control code is
    // listed too, since it was the driver that turned it down.
    EXPECT_EQ(order,
              (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_DEVICE_CONTROL,
                                  IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    EXPECT_EQ(Kernel().OpenFileCount(device_.Pdo()), 0u);
}

TEST_F(IoHandleTest, PathsThatDoNotNameAnEnabledInterfaceAreRefused) {
    const std::u16string path = DevicePath();
    // The first path lacks the prefix, and the second names instance 9 while the plugged device is
    // instance 1. The third swaps the four letters of Wave for Refuse, so the interface part still
    // matches and the answer is access denied instead of not found.
    struct Case {
        std::u16string path;
        NTSTATUS status;
    } cases[] = {
        {u"USB#VID_3123", STATUS_OBJECT_NAME_INVALID},
        {u"\\\\?\\USB#VID_3123&PID_0A01#9#{5b0e2d6a-8c41-4f3b-9e27-1d6a0c5f8b93}\\Wave",
         STATUS_OBJECT_NAME_NOT_FOUND},
        {path.substr(0, path.size() - 4) + u"Refuse", STATUS_ACCESS_DENIED},
    };
    for (const Case& c : cases)
        Open(c.path, c.status);
    // A refused create leaves no handle and gets no close request.
    EXPECT_TRUE(RequestsOf(IRP_MJ_CLOSE).empty());
    EXPECT_EQ(Kernel().OpenFileCount(device_.Pdo()), 0u);
    // Names compare without regard to case, and \\.\ works as \\?\ does.
    std::u16string dotted = path;
    dotted[2] = u'.';
    for (char16_t& c : dotted)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    HANDLE handle = Open(dotted);
    // The driver gets the name as the caller spelled it, in lower case here; ignoring case in the
    // lookup does not rewrite it.
    EXPECT_EQ(Log().createdFileNames.back(), u"\\wave");
    sim::ProcessScope scope(host_);
    EXPECT_EQ(sim::SysClose(handle), STATUS_SUCCESS);
}

TEST_F(IoHandleTest, ADyingProcessClosesItsHandles) {
    HANDLE first = Open(DevicePath());
    HANDLE second = Open(DevicePath());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Kernel().OpenFileCount(device_.Pdo()), 2u);

    Kernel().CloseProcess(host_);
    EXPECT_EQ(RequestsOf(IRP_MJ_CLEANUP).size(), 2u);
    const auto closes = RequestsOf(IRP_MJ_CLOSE);
    ASSERT_EQ(closes.size(), 2u);
    // The old pointer serves for comparison alone here, since the process has already been closed.
    for (const auto& close : closes)
        EXPECT_EQ(close.process, host_) << "the close runs in the dying process";
    EXPECT_EQ(Kernel().OpenFileCount(device_.Pdo()), 0u);
    // TearDown closes host_, so it needs a live process in place of the one closed above.
    host_ = Kernel().CreateProcess("next host");
}

TEST_F(IoHandleTest, SurpriseRemovalWaitsForTheLastHandleBeforeRemoving) {
    HANDLE handle = Open(DevicePath());
    ASSERT_NE(handle, nullptr);

    Pnp().SurpriseRemove(device_);
    EXPECT_EQ(device_.State(), sim::PnpState::SurpriseRemoved);
    EXPECT_TRUE(Pnp().Interfaces(testdriver::kInterfaceClass).empty());
    Open(Log().symbolicLink, STATUS_OBJECT_NAME_INVALID);
    // The last PnP request is still the surprise removal: the remove request and the unload wait
    // for the handle.
    EXPECT_EQ(testdriver::PnpMinors().back(), IRP_MN_SURPRISE_REMOVAL);
    EXPECT_EQ(Log().unloads, 0);

    {
        sim::ProcessScope scope(host_);
        // Closing the last handle completes the removal before the call returns, so the state can
        // be checked right away.
        EXPECT_EQ(sim::SysClose(handle), STATUS_SUCCESS);
    }
    EXPECT_EQ(device_.State(), sim::PnpState::Removed);
    EXPECT_EQ(testdriver::PnpMinors().back(), IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(Log().requests.back().major, IRP_MJ_PNP) << "removal follows the close request";
    EXPECT_EQ(Log().unloads, 1);
}

// A surprise removal that arrives while the device goes to sleep or wakes up
// is not undone by the end of the transition: the removal completes once the
// transition is over and the last handle is closed.
TEST_F(IoHandleTest, SurpriseRemovalDuringSleepOrWakeIsNotOverwritten) {
    // Covers both transitions, each with and without an open handle.
    const struct {
        bool wake;
        bool handleOpen;
    } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    // The rounds plug the same virtual device again, so the one from the constructor has to go
    // first. DevicePath also expects exactly one interface.
    Pnp().SurpriseRemove(device_);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "wake " << c.wake << ", handle " << c.handleOpen);
        // Starts the log afresh, so the unload count expected at the end of a round is 1 and does
        // not add up over the rounds.
        testdriver::Reset();
        sim::PnpDevice& device = PlugDevice();
        if (c.wake) {
            // A device must be asleep before it can wake. This sleep runs before the delay is set,
            // so just the transition under test is slow.
            ASSERT_EQ(Pnp().Sleep(device), STATUS_SUCCESS);
        }
        HANDLE handle = c.handleOpen ? Open(DevicePath()) : nullptr;
        // The delay counts units of 100 ns: 100,000 of them make 10 ms.
        Log().powerDelay = 10 * 10000; // 10 ms
        NTSTATUS transition = STATUS_PENDING;
        // The transition blocks for the length of the delay, so it runs on its own simulated
        // thread while this one pulls the device. The lambda refers to locals of this round, which
        // is why the thread is joined before the round ends.
        sim::SimThread* power = Clock().StartThread(
            "power", [&] { transition = c.wake ? Pnp().Wake(device) : Pnp().Sleep(device); });
        // After 1 ms of the 10 ms delay the power request is still inside the driver, which is the
        // moment the removal has to hit.
        Clock().RunFor(sim::kMillisecond);
        Pnp().SurpriseRemove(device);
        EXPECT_EQ(testdriver::PnpMinors().back(), IRP_MN_SURPRISE_REMOVAL)
            << "no removal while a power request is in the driver";
        Clock().Join(power);
        EXPECT_EQ(transition, STATUS_NO_SUCH_DEVICE);
        // With a handle open, the end of the transition leaves the device surprise-removed until
        // the close. Without one, it is already removed when the join returns.
        if (c.handleOpen) {
            EXPECT_EQ(device.State(), sim::PnpState::SurpriseRemoved);
            sim::ProcessScope scope(host_);
            EXPECT_EQ(sim::SysClose(handle), STATUS_SUCCESS);
        }
        EXPECT_EQ(device.State(), sim::PnpState::Removed);
        EXPECT_EQ(testdriver::PnpMinors().back(), IRP_MN_REMOVE_DEVICE);
        EXPECT_EQ(Log().unloads, 1);
    }
}

TEST_F(IoHandleTest, OrderlyRemovalIsVetoedWhileAHandleIsOpen) {
    HANDLE handle = Open(DevicePath());
    // The refusal leaves the device started, so the same call can succeed once the handle is
    // closed.
    EXPECT_EQ(Pnp().Remove(device_), STATUS_DEVICE_BUSY);
    EXPECT_EQ(device_.State(), sim::PnpState::Started);
    {
        sim::ProcessScope scope(host_);
        EXPECT_EQ(sim::SysClose(handle), STATUS_SUCCESS);
    }
    EXPECT_EQ(Pnp().Remove(device_), STATUS_SUCCESS);
}

} // namespace
