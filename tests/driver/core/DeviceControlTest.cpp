// The device-control property handler against an adapter that records every
// operation it is asked for and answers with set values; its ASIO operations
// go to a real client list, so registration, mapping and refusals are the
// driver's own.
#include "support/KernelTest.h"

#include "core/AdapterCommon.h"
#include "core/AsioClientList.h"
#include "core/DeviceControlHandler.h"

#include <sim/SystemCalls.h>

#include <cstring>
#include <string>
#include <vector>

using namespace sim;

namespace {

constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr UCHAR kFill = 0xA5; // what the caller's buffer holds where nothing is written
// Four fill bytes read as one ULONG.
constexpr ULONG kFilled = 0xA5A5A5A5;

// Stands in for the adapter behind HandleDeviceControl. Every overridden operation writes a line
// with its arguments to calls and answers from the fields below, which a test changes before its
// request. Numbers are logged in decimal, so a handle sent as 0x1234 appears as 4660.
class FakeAdapter : public AdapterCommon {
public:
    FakeAdapter() : AdapterCommon(nullptr) {}

    // Answers.
    ULONG periodFrames = 144;
    ULONG latency = 4;
    ULONG rate = 48000;
    // TRUE by default, so that a rate request holding nothing but fill bytes still succeeds in the
    // test that runs every row.
    BOOLEAN acceptRate = TRUE;
    BOOLEAN firmwareMode = FALSE;
    BOOLEAN haveIds = TRUE;
    NTSTATUS firmwareStatus = STATUS_SUCCESS;
    MixerSettings mixer = DefaultMixerSettings();
    // The sample rate comes first, the sixth value is playbackPeak2 and the last is waveOutToWave.
    // The empty braces are the reserved words, which ReadStatus does not copy.
    DeviceStatus status{96000, 8, 1, 2, 3, 4, {}, 1};

    // Set to the fixture's file object, so the log shows whether the handler passed on the file
    // object of the request's stack location.
    PFILE_OBJECT caller = nullptr; // shown as "caller" in the log
    std::vector<std::string> calls;
    // A real list, so a request can be refused for the reasons that apply in the driver.
    AsioClientList clients;

    STDMETHODIMP CopyMixer(MixerSettings* block) override {
        Log("CopyMixer");
        *block = mixer;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP ApplyMixer(const MixerSettings* block) override {
        // The rate is enough to tell in the log which block arrived.
        Log("ApplyMixer rate " + std::to_string(block->sampleRate));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SaveMixer() override {
        Log("SaveMixer");
        return STATUS_UNSUCCESSFUL; // a registry that cannot be written
    }
    STDMETHODIMP_(ULONG) GetPeriodFrames() override {
        Log("GetPeriodFrames");
        return periodFrames;
    }
    STDMETHODIMP ReadStatus(DeviceStatus* block) override {
        Log("ReadStatus");
        // Copies only the fields before reserved24 and then waveOutToWave by itself. The reserved
        // words stay as the caller sent them, which the status test checks by looking for the
        // fill.
        std::memcpy(block, &status, offsetof(DeviceStatus, reserved24));
        block->waveOutToWave = status.waveOutToWave;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) ClearCaptureBus(ULONG kind, ULONG channel) override {
        Log("ClearCaptureBus " + std::to_string(kind) + " " + std::to_string(channel));
    }
    STDMETHODIMP_(void) ClearBuffers() override { Log("ClearBuffers"); }
    STDMETHODIMP_(ULONG) GetLatencySetting() override {
        Log("GetLatencySetting");
        return latency;
    }
    STDMETHODIMP_(BOOLEAN) ChangeLatency(ULONG setting, ULONG flag) override {
        Log("ChangeLatency " + std::to_string(setting) + " " + std::to_string(flag));
        // Refuses each change, and the latency row expects success nonetheless: the handler does
        // not pass this answer on.
        return FALSE;
    }
    STDMETHODIMP_(PKEVENT) GetClientEvent(ULONG kind) override {
        Log("GetClientEvent " + std::to_string(kind));
        // Answers through the base class instead of a field; the row for kind 2 expects 0 in the
        // reply when nobody holds the event.
        return AdapterCommon::GetClientEvent(kind);
    }
    STDMETHODIMP_(ULONG) GetSampleRate() override {
        Log("GetSampleRate");
        return rate;
    }
    STDMETHODIMP_(BOOLEAN) RequestSampleRate(ULONG newRate, ULONG flag) override {
        Log("RequestSampleRate " + std::to_string(newRate) + " " + std::to_string(flag));
        return acceptRate;
    }
    STDMETHODIMP_(BOOLEAN) IsFirmwareUpdateMode() override {
        Log("IsFirmwareUpdateMode");
        return firmwareMode;
    }
    // On FALSE the outputs are not written, so the handler must not use them. On TRUE the ids come
    // sign-extended: 0x8A01 arrives as 0xFFFF8A01 and has to leave as 0x8A01.
    STDMETHODIMP_(BOOLEAN) GetUsbIds(PLONG vendorId, PLONG productId, PLONG release) override {
        Log("GetUsbIds");
        if (!haveIds)
            return FALSE;
        // Sign-extended 16-bit values: the handler must hand out only 16 bits.
        *vendorId = LONG(SHORT(0x3123));
        *productId = LONG(SHORT(0x8A01));
        *release = LONG(SHORT(0xF100));
        return TRUE;
    }
    STDMETHODIMP SendFirmwareRequest(FirmwareRequest* request) override {
        Log("SendFirmwareRequest " + std::to_string(request->Id));
        return firmwareStatus;
    }

    // The ASIO client operations, on the real list.
    STDMETHODIMP_(BOOLEAN)
    SetClientEvent(ULONG value, ULONG kind, HANDLE event, PVOID context) override {
        // The line is logged before the list decides, so a refused registration is recorded too.
        Log("SetClientEvent " + std::to_string(value) + " " + std::to_string(kind) + " " +
            std::to_string(reinterpret_cast<ULONG_PTR>(event)) + " " + Who(context));
        auto* file = static_cast<PFILE_OBJECT>(context);
        // Only the value 1 registers. Any other value takes the client off the list, and the FALSE
        // returned then is no failure.
        if (value == 1)
            return clients.Register(file, event);
        clients.Unregister(file);
        return FALSE;
    }
    STDMETHODIMP_(void) SetAsioClientHalf(PFILE_OBJECT file, ULONG half) override {
        Log("SetAsioClientHalf " + Who(file) + " " + std::to_string(half));
        clients.SetHalf(file, half);
    }
    STDMETHODIMP SetAsioClientChannel(PFILE_OBJECT file, ULONG direction, ULONG channel, ULONG half,
                                      ULONG stride, ULONGLONG address) override {
        Log("SetAsioClientChannel " + Who(file) + " " + std::to_string(direction) + " " +
            std::to_string(channel) + " " + std::to_string(half) + " " + std::to_string(stride) +
            " " + std::to_string(address));
        return clients.SetChannel(file, direction, channel, half, stride, address);
    }
    STDMETHODIMP RunAsioClient(PFILE_OBJECT file, ULONG outputMask, ULONG inputMask,
                               ULONG run) override {
        Log("RunAsioClient " + Who(file) + " " + std::to_string(outputMask) + " " +
            std::to_string(inputMask) + " " + std::to_string(run));
        // The run's status is the adapter's (the engine may fail to start):
        // here the requests' dispatch is under test, on unregistered callers.
        clients.Run(file, outputMask, inputMask, run);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP MapAsioSharedRegion(ULONG map, ControlValue* value, PFILE_OBJECT file) override {
        Log("MapAsioSharedRegion " + std::to_string(map) + " " + Who(file));
        // A GET of the shared region arrives as map 1 and a SET as map 0. The status of Map is
        // returned as it is, while unmapping reports success whether or not there was a view.
        if (map == 1)
            return clients.Map(value, file);
        clients.Unmap(file);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP PushAsioOutput(PFILE_OBJECT file, ULONG half) override {
        // Only recorded: the list is not touched, so no output is copied here.
        Log("PushAsioOutput " + Who(file) + " " + std::to_string(half));
        return STATUS_SUCCESS;
    }

private:
    void Log(std::string call) { calls.push_back(std::move(call)); }
    // Names the file object instead of printing its address, which would differ from run to run
    // and could not stand in the expected lists.
    std::string Who(PVOID file) const { return file == caller ? "caller" : "other"; }
};

using Calls = std::vector<std::string>;

// Sends requests to HandleDeviceControl as a caller with one file object and one buffer. The same
// buffer carries the value in and the reply out, so a test fills it again whenever it wants to see
// what a request wrote.
class DeviceControlTest : public KernelTest {
protected:
    void SetUp() override {
        adapter_ = new (NonPagedPool, POOL_TAG_PORTCLASS) FakeAdapter();
        ASSERT_NE(adapter_, nullptr);
        adapter_->caller = &file_;
        irp_ = IoAllocateIrp(1, FALSE);
        ASSERT_NE(irp_, nullptr);
        // Makes the single stack location the current one, which is where the file object is
        // stored next and where the handler can find it.
        IoSetNextIrpStackLocation(irp_);
        IoGetCurrentIrpStackLocation(irp_)->FileObject = &file_;
        std::memset(buffer_, kFill, sizeof buffer_);
    }
    void TearDown() override {
        for (PEPROCESS process : processes_)
            Kernel().CloseProcess(process);
        // The list is emptied while the adapter that contains it still exists, and after the
        // processes are gone, the same order as in the list's own tests.
        adapter_->clients.Destroy();
        delete adapter_;
        IoSkipCurrentIrpStackLocation(irp_); // back where IoAllocateIrp left it
        IoFreeIrp(irp_);
        KernelTest::TearDown();
    }

    // One request as the port-class framework hands it over; returns its status.
    NTSTATUS Request(ULONG id, ULONG verb, ULONG size, bool withValue = true) {
        item_ = {&PROPSETID_DeviceControl, id, verb, nullptr};
        request_ = {};
        request_.MajorTarget = nullptr;
        // All bits set means the request addresses the filter and not one of its nodes.
        request_.Node = ULONG(-1);
        request_.PropertyItem = &item_;
        request_.Verb = verb;
        request_.ValueSize = size;
        request_.Value = withValue ? buffer_ : nullptr;
        request_.Irp = irp_;
        adapter_->calls.clear();
        return HandleDeviceControl(adapter_, &request_);
    }

    // The offset is in bytes and must be a multiple of 4.
    ULONG& Word(ULONG offset) { return *reinterpret_cast<ULONG*>(buffer_ + offset); }
    ControlValue& Value() { return *reinterpret_cast<ControlValue*>(buffer_); }
    ULONG ReturnedSize() const { return request_.ValueSize; }
    // True if each byte from the given offset to the end still holds the fill. It says something
    // about a request only if the buffer was filled before it.
    bool Untouched(ULONG from = 0) const {
        for (ULONG i = from; i < sizeof buffer_; ++i)
            if (buffer_[i] != kFill)
                return false;
        return true;
    }

    PEPROCESS NewProcess() {
        processes_.push_back(Kernel().CreateProcess("asio host"));
        return processes_.back();
    }

    FakeAdapter* adapter_ = nullptr;
    FILE_OBJECT file_{};
    PIRP irp_ = nullptr;
    PCPROPERTY_ITEM item_{};
    PCPROPERTY_REQUEST request_{};
    // Larger than the largest minimum in rows, 116 bytes, so writes past a block can be seen.
    // Aligned to 8 because ControlValue, which is laid over it, has 64-bit members.
    alignas(8) UCHAR buffer_[200];
    std::vector<PEPROCESS> processes_;
};

// Every row of the set with its minimum value size.
const struct {
    ULONG id;
    ULONG verb;
    // The smallest value size that is served; one byte less is refused.
    ULONG minimum;
} rows[] = {
    {1, kGet, 116}, {2, kSet, 116}, {3, kSet, 32},  {4, kGet, 32},  {4, kSet, 32},  {5, kGet, 40},
    {6, kSet, 32},  {7, kSet, 32},  {8, kSet, 32},  {9, kSet, 32},  {10, kGet, 32}, {10, kSet, 32},
    {11, kGet, 32}, {12, kSet, 32}, {13, kSet, 32}, {14, kSet, 32}, {15, kGet, 32}, {15, kSet, 32},
    {16, kSet, 32}, {20, kGet, 32}, {20, kSet, 32}, {31, kGet, 32}, {32, kGet, 32}, {40, kSet, 92},
    {41, kSet, 92}, {42, kSet, 92}, {43, kSet, 92}, {44, kSet, 92}, {45, kGet, 92}, {46, kGet, 92},
    {47, kSet, 92}, {48, kSet, 92}, {49, kSet, 92}, {50, kSet, 92}, {51, kSet, 92}, {52, kGet, 92},
};

// The handler has to check size and pointer before it calls the adapter, since the adapter's
// operations would read or write through the value.
TEST_F(DeviceControlTest, AShortOrMissingValueIsRefusedBeforeAnythingHappens) {
    for (const auto& row : rows) {
        SCOPED_TRACE("id " + std::to_string(row.id) + " verb " + std::to_string(row.verb));
        std::memset(buffer_, kFill, sizeof buffer_);
        // Tests an empty value and the size just below the limit, for example 115 where the
        // minimum is 116.
        for (ULONG size : {0u, row.minimum - 1}) {
            EXPECT_EQ(Request(row.id, row.verb, size), STATUS_INVALID_PARAMETER);
            EXPECT_EQ(ReturnedSize(), size) << "no size is ever reported for a query";
            EXPECT_TRUE(adapter_->calls.empty());
            EXPECT_TRUE(Untouched());
        }
        // The size is sufficient here, so the refusal comes from the null pointer alone.
        EXPECT_EQ(Request(row.id, row.verb, row.minimum, false), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(adapter_->calls.empty());
        // The fill bytes serve as the arguments. The rate row thus asks for 0xA5A5A5A5, which
        // differs from the current 48000 and passes because acceptRate is TRUE.
        EXPECT_EQ(Request(row.id, row.verb, row.minimum), STATUS_SUCCESS);
        // Id 20 in both directions and the SET of id 4 succeed without asking the adapter. All
        // other rows must leave a line in the log, so the check works both ways.
        const bool noEffect = row.id == 20 || (row.id == 4 && row.verb == kSet);
        EXPECT_EQ(adapter_->calls.empty(), noEffect) << "served at the minimum size";
    }
}

// The GET bit is looked at first. With both bits set, id 4 is served as GET, while id 2 is refused
// although it has a SET row. A verb with neither bit is refused as well.
TEST_F(DeviceControlTest, TheGetBitChoosesTheRowAndIdsWithoutARowAreRefused) {
    const struct {
        const char* name;
        ULONG id;
        ULONG verb;
        NTSTATUS status;
        Calls calls;
    } cases[] = {
        {"both bits: served as GET", 4, kGet | kSet, STATUS_SUCCESS, {"GetPeriodFrames"}},
        {"both bits on a SET-only id", 2, kGet | kSet, STATUS_INVALID_PARAMETER, {}},
        {"SET on a GET-only id", 1, kSet, STATUS_INVALID_PARAMETER, {}},
        {"GET on a SET-only id", 9, kGet, STATUS_INVALID_PARAMETER, {}},
        {"neither bit", 4, 0, STATUS_INVALID_PARAMETER, {}},
        {"basic support only", 4, KSPROPERTY_TYPE_BASICSUPPORT, STATUS_INVALID_PARAMETER, {}},
        {"id 17 is declared, not served", 17, kGet, STATUS_INVALID_PARAMETER, {}},
        {"id 30 is declared, not served", 30, kSet, STATUS_INVALID_PARAMETER, {}},
        {"an id outside the set", 33, kGet, STATUS_INVALID_PARAMETER, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(buffer_, kFill, sizeof buffer_);
        EXPECT_EQ(Request(c.id, c.verb, sizeof buffer_), c.status);
        EXPECT_EQ(adapter_->calls, c.calls);
        // A refused request must leave both the buffer and the reported size as they were.
        if (c.calls.empty()) {
            EXPECT_TRUE(Untouched());
            EXPECT_EQ(ReturnedSize(), sizeof buffer_);
        }
    }
}

// Requests on a ControlValue: what the adapter is asked, what the reply holds.
TEST_F(DeviceControlTest, EachRequestIsOneAdapterOperation) {
    // One ULONG at a byte offset in the value, used both for what is sent and for what must come
    // back.
    struct Field {
        ULONG offset;
        ULONG value;
    };
    const ULONG big = sizeof buffer_;
    // The 64-bit members take two words: the event handle lies at +16 and +20, the channel address
    // at +24 and +28. A GET ends with the size 32, that of the value, even though 200 bytes were
    // offered, while a SET leaves the size at 200.
    const struct {
        const char* name;
        ULONG id;
        ULONG verb;
        std::vector<Field> sent;
        Calls calls;
        ULONG returned; // the value size afterwards
        std::vector<Field> reply;
    } cases[] = {
        {"store the mixer, registry failing", 3, kSet, {}, {"SaveMixer"}, big, {}},
        {"period frames", 4, kGet, {}, {"GetPeriodFrames"}, 32, {{8, 144}}},
        {"period frames SET has no effect", 4, kSet, {}, {}, big, {}},
        {"register",
         6,
         kSet,
         {{8, 1}, {12, 2}, {16, 0x1234}, {20, 0}},
         {"SetClientEvent 1 2 4660 caller"},
         big,
         {}},
        {"unregister",
         6,
         kSet,
         {{8, 0}, {12, 2}, {16, 0}, {20, 0}},
         {"SetClientEvent 0 2 0 caller"},
         big,
         {}},
        {"half", 7, kSet, {{8, 2}, {12, 1}}, {"SetAsioClientHalf caller 1"}, big, {}},
        {"clear a capture bus", 8, kSet, {{8, 2}, {12, 1}}, {"ClearCaptureBus 2 1"}, big, {}},
        {"clear the buffers", 9, kSet, {}, {"ClearBuffers"}, big, {}},
        {"latency", 10, kGet, {}, {"GetLatencySetting"}, 32, {{8, 4}}},
        {"latency change refused, not reported",
         10,
         kSet,
         {{8, 8}, {12, 1}},
         {"ChangeLatency 8 1"},
         big,
         {}},
        {"no exclusive user", 11, kGet, {}, {"GetClientEvent 2"}, 32, {{8, 0}}},
        {"a channel",
         13,
         kSet,
         {{8, 1}, {12, 1}, {16, 0}, {20, 1}, {24, 0x1000}, {28, 0}},
         {"SetAsioClientChannel caller 1 1 0 1 4096"},
         big,
         {}},
        {"start", 14, kSet, {{8, 1}, {12, 3}, {16, 2}}, {"RunAsioClient caller 3 2 1"}, big, {}},
        {"map without registration: value as sent",
         15,
         kGet,
         {{12, 0x20000}, {24, 0}, {28, 0}},
         {"MapAsioSharedRegion 1 caller"},
         32,
         {}},
        {"unmap", 15, kSet, {}, {"MapAsioSharedRegion 0 caller"}, big, {}},
        {"output now", 16, kSet, {{12, 1}}, {"PushAsioOutput caller 1"}, big, {}},
        {"reserved GET: value as sent", 20, kGet, {}, {}, 32, {}},
        {"reserved SET", 20, kSet, {}, {}, big, {}},
        {"firmware mode", 31, kGet, {}, {"IsFirmwareUpdateMode"}, 32, {{8, 0}}},
        {"device ids, 16 bits each",
         32,
         kGet,
         {},
         {"GetUsbIds"},
         32,
         {{4, 0xF100}, {8, 0x3123}, {12, 0x8A01}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(buffer_, kFill, sizeof buffer_);
        for (const Field& f : c.sent)
            Word(f.offset) = f.value;
        // Starts from the buffer as sent and changes just the reply's words. Comparing all 50
        // words then also catches a write to a field that the request should have left alone.
        std::vector<ULONG> expected(big / 4);
        std::memcpy(expected.data(), buffer_, big);
        for (const Field& f : c.reply)
            expected[f.offset / 4] = f.value;

        // Success is expected in each row, even where the adapter failed: storing the mixer,
        // changing the latency and mapping without a registration all go unreported in the status.
        EXPECT_EQ(Request(c.id, c.verb, big), STATUS_SUCCESS);
        EXPECT_EQ(adapter_->calls, c.calls);
        EXPECT_EQ(ReturnedSize(), c.returned);
        for (ULONG w = 0; w < big / 4; ++w)
            EXPECT_EQ(Word(w * 4), expected[w]) << "at +" << w * 4;
    }
}

TEST_F(DeviceControlTest, DeviceIdsAndFirmwareModeFollowTheAdapter) {
    // Without ids the request still succeeds, so the caller can tell only from the unchanged value
    // that there are none.
    adapter_->haveIds = FALSE;
    adapter_->firmwareMode = TRUE;
    EXPECT_EQ(Request(DEVCTL_DEVICE_IDS, kGet, 32), STATUS_SUCCESS);
    // Checked before the next request, which writes its answer to the same buffer.
    EXPECT_TRUE(Untouched()) << "no device descriptor: left as sent";
    EXPECT_EQ(Request(DEVCTL_FIRMWARE_MODE, kGet, 32), STATUS_SUCCESS);
    EXPECT_EQ(Value().FirmwareMode.UpdateMode, 1u);
}

TEST_F(DeviceControlTest, MixerAndStatusBlocks) {
    adapter_->mixer.sampleRate = 88200;
    // A reserved word gets a value of its own, so the comparison shows that the block is handed
    // out whole, reserved parts included.
    adapter_->mixer.reserved68 = 0x12345678;
    EXPECT_EQ(Request(DEVCTL_MIXER_GET, kGet, sizeof buffer_), STATUS_SUCCESS);
    EXPECT_EQ(ReturnedSize(), sizeof(MixerSettings));
    EXPECT_EQ(std::memcmp(buffer_, &adapter_->mixer, sizeof(MixerSettings)), 0);
    EXPECT_TRUE(Untouched(sizeof(MixerSettings)));

    // Changes the block that was just read and sends it back, the way a caller alters one setting
    // and keeps the rest.
    reinterpret_cast<MixerSettings*>(buffer_)->sampleRate = 176400;
    EXPECT_EQ(Request(DEVCTL_MIXER_SET, kSet, sizeof(MixerSettings)), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->calls, Calls{"ApplyMixer rate 176400"});
    EXPECT_EQ(ReturnedSize(), sizeof(MixerSettings));

    // The fill has to be restored, or the reserved words would hold bytes of the mixer block and
    // the check on reserved24 would mean nothing.
    std::memset(buffer_, kFill, sizeof buffer_);
    EXPECT_EQ(Request(DEVCTL_STATUS, kGet, sizeof buffer_), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->calls, Calls{"ReadStatus"});
    EXPECT_EQ(ReturnedSize(), sizeof(DeviceStatus));
    const auto& status = *reinterpret_cast<const DeviceStatus*>(buffer_);
    EXPECT_EQ(status.sampleRate, 96000u);
    EXPECT_EQ(status.playbackPeak2, 4u);
    // Still the fill, because the adapter skipped this word. A handler that cleared the block, or
    // copied one of its own over it, would fail here.
    EXPECT_EQ(status.reserved24[1], kFilled);
    EXPECT_EQ(status.waveOutToWave, 1u);
}

TEST_F(DeviceControlTest, TheRateFailsOnlyWhenTheAdapterRefusesIt) {
    // In the first row the adapter would refuse a change, so success proves that it was not asked:
    // 48000 already is the current rate. The last row shows that a refused rate, unlike a refused
    // latency, does reach the caller as an error.
    const struct {
        const char* name;
        ULONG rate;
        BOOLEAN accept;
        NTSTATUS status;
        Calls calls;
    } cases[] = {
        {"the current rate: the device is left alone",
         48000,
         FALSE,
         STATUS_SUCCESS,
         {"GetSampleRate"}},
        {"a new rate accepted",
         96000,
         TRUE,
         STATUS_SUCCESS,
         {"GetSampleRate", "RequestSampleRate 96000 0"}},
        {"a rate refused",
         32000,
         FALSE,
         STATUS_UNSUCCESSFUL,
         {"GetSampleRate", "RequestSampleRate 32000 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        adapter_->acceptRate = c.accept;
        Value().Rate.Rate = c.rate;
        EXPECT_EQ(Request(DEVCTL_RATE, kSet, 32), c.status);
        EXPECT_EQ(adapter_->calls, c.calls);
    }
}

TEST_F(DeviceControlTest, FirmwareRequestsCarryTheirIdAndReturnTheAdaptersStatus) {
    // The adapter's status must come through unchanged, so two different failures are used: a
    // handler that turned each failure into one fixed code would be caught.
    for (NTSTATUS status : {STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_INSUFFICIENT_RESOURCES}) {
        adapter_->firmwareStatus = status;
        for (const auto& row : rows) {
            // The rows from id 40 on are the firmware requests, both SET and GET.
            if (row.id < 40)
                continue;
            SCOPED_TRACE("id " + std::to_string(row.id));
            std::memset(buffer_, kFill, sizeof buffer_);
            EXPECT_EQ(Request(row.id, row.verb, 100), status);
            EXPECT_EQ(adapter_->calls, Calls{"SendFirmwareRequest " + std::to_string(row.id)});
            // The first word held the fill before the call, so the handler itself wrote the id
            // there. The adapter logs the same id from the request it receives, and the bytes from
            // +4 on stay as sent.
            EXPECT_EQ(Word(0), row.id);
            EXPECT_TRUE(Untouched(4));
            EXPECT_EQ(ReturnedSize(), 100u) << "the size is never set";
        }
    }
}

TEST_F(DeviceControlTest, AnAsioHostRegistersMapsAndClosesThroughTheSet) {
    PEPROCESS host = NewProcess();
    // Stays open for the whole test, since the event handle and the mapped view both belong to
    // this process.
    ProcessScope scope(host);
    HANDLE event = nullptr;
    ASSERT_EQ(SysCreateEvent(&event, EVENT_ALL_ACCESS, SynchronizationEvent, FALSE),
              STATUS_SUCCESS);

    std::memset(buffer_, 0, sizeof buffer_);
    Value().AsioRegister.Register = 1;
    Value().AsioRegister.Kind = 2;
    Value().AsioRegister.Event = reinterpret_cast<ULONG_PTR>(event);
    // The registration has to come first, because Map refuses a file object that the list does not
    // know.
    ASSERT_EQ(Request(DEVCTL_ASIO_REGISTER, kSet, 32), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->clients.Count(), 1u);

    std::memset(buffer_, 0, sizeof buffer_);
    Value().AsioShared.Size = AsioClientList::SHARED_REGION_BYTES;
    ASSERT_EQ(Request(DEVCTL_ASIO_SHARED, kGet, 32), STATUS_SUCCESS);
    const auto mappings = Kernel().Mappings(host);
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(Value().AsioShared.Size, AsioClientList::SHARED_REGION_BYTES);
    EXPECT_EQ(Value().AsioShared.UserAddress,
              ULONGLONG(reinterpret_cast<ULONG_PTR>(mappings[0].userAddress)));

    // A refused channel still reports success.
    Value().AsioChannel.Direction = 0;
    // Address shares its storage with the UserAddress that the previous request returned, so
    // adding to it gives a place 16 bytes before the end of the region, where the largest period
    // does not fit.
    Value().AsioChannel.Address += AsioClientList::SHARED_REGION_BYTES - 16;
    EXPECT_EQ(Request(DEVCTL_ASIO_CHANNEL, kSet, 32), STATUS_SUCCESS);

    std::memset(buffer_, 0, sizeof buffer_);
    // A SET on the shared region unmaps it. The client remains registered after that, so the next
    // request is still needed to empty the list.
    EXPECT_EQ(Request(DEVCTL_ASIO_SHARED, kSet, 32), STATUS_SUCCESS);
    EXPECT_TRUE(Kernel().Mappings(host).empty());
    EXPECT_EQ(Request(DEVCTL_ASIO_REGISTER, kSet, 32), STATUS_SUCCESS); // +8 = 0: unregister
    EXPECT_TRUE(adapter_->clients.IsEmpty());
}

} // namespace
