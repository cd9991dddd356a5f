// URBs the bus refuses, and how: at once, with the statuses the stack gives.
#include "platform/usb/UsbBusFixture.h"

namespace usbtest {
namespace {

// Starts each test with the streaming pipes open, an outdated handle to one of them in hand, and
// an empty record of control requests.
class UsbRefusalTest : public UsbBusTest {
protected:
    void SetUp() override {
        UsbBusTest::SetUp();
        ASSERT_EQ(SelectStreaming(), STATUS_SUCCESS);
        // The handle is taken before the interface leaves alternate setting 1 and comes back.
        // Selecting the setting again opens new pipes, so this handle is outdated while
        // Pipe(IsoOutEndpoint) returns a current one.
        staleIsoOut = Pipe(IsoOutEndpoint);
        ASSERT_EQ(SelectAlternate(1, 0), STATUS_SUCCESS);
        ASSERT_EQ(SelectAlternate(1, 1), STATUS_SUCCESS);
        // Selecting configurations and settings sends control requests of its own. They are
        // dropped here so that a test can demand that none arrives.
        device.controls.clear();
    }
    USBD_PIPE_HANDLE staleIsoOut = nullptr;
};

// Keeps a URB and its buffers alive while it is tried.
struct Holder {
    // A case fills either this or `block`. Urb() looks here first and gives nullptr when both are
    // empty.
    std::unique_ptr<IsoTransfer> iso;
    std::unique_ptr<UrbBlock> block;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(64);
    PURB Urb() { return iso ? iso->block.Urb() : block ? block->Urb() : nullptr; }
};

// Each case builds a URB that breaks the rule it is named after, and one loop submits them all.
// The driver sees the same NTSTATUS every time; only the status in the URB header tells the
// reasons apart.
TEST_F(UsbRefusalTest, BadUrbsAreRefusedAtOnce) {
    // Looks the pipe up when a case is built, so it uses the handles that are current after SetUp.
    // The direction follows from bit 7 of the endpoint address.
    auto iso = [this](UCHAR endpoint, std::vector<ULONG> lengths) {
        return std::make_unique<IsoTransfer>(Pipe(endpoint), (endpoint & 0x80) != 0, lengths);
    };
    auto eight = [](ULONG length) { return std::vector<ULONG>(8, length); };
    struct Case {
        const char* what;
        std::function<void(Holder&)> build;
        USBD_STATUS usbdStatus;
    };
    // The values are chosen so that no other rule gets in the way. The 1032 packets are over the
    // limit of 1024 but still a multiple of 8, while the 12 packets are well under the limit but
    // not a multiple.
    const Case cases[] = {
        {"a function the bus does not serve",
         [&](Holder& h) {
             h.block = std::make_unique<UrbBlock>(sizeof(_URB_PIPE_REQUEST));
             (*h.block)->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
             (*h.block)->UrbHeader.Function = 0x0099;
         },
         USBD_STATUS_INVALID_URB_FUNCTION},
        {"class request header too short",
         [&](Holder& h) {
             h.block = std::make_unique<UrbBlock>(
                 ClassRequest(URB_FUNCTION_CLASS_INTERFACE, 0, 1, 0, 0, h.buffer.data(), 2));
             (*h.block)->UrbHeader.Length = 100;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"descriptor request header too short",
         [&](Holder& h) {
             // The header length is set one byte below the size of the structure, the closest
             // value that must fail.
             h.block = std::make_unique<UrbBlock>(DescriptorRequest(
                 URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 0, h.buffer.data(), 18));
             (*h.block)->UrbHeader.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) - 1;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"class request longer than a control transfer",
         [&](Holder& h) {
             // A control transfer carries its length in 16 bits, so 0x10000 is one more than fits.
             // The buffer really is that large, and it is resized before data() is taken because
             // resizing may move it.
             h.buffer.resize(0x10000);
             h.block = std::make_unique<UrbBlock>(
                 ClassRequest(URB_FUNCTION_CLASS_INTERFACE, 0, 1, 0, 0, h.buffer.data(), 0x10000));
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"isochronous header too short for its packets",
         [&](Holder& h) {
             h.iso = iso(IsoOutEndpoint, eight(48));
             // The structure already contains one packet descriptor and each further one takes 12
             // bytes. This length therefore covers 1 + 6 = 7 descriptors for 8 packets.
             h.iso->Iso().Hdr.Length = USHORT(sizeof(_URB_ISOCH_TRANSFER) + 6 * 12);
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"no packets", [&](Holder& h) { h.iso = iso(IsoOutEndpoint, {}); },
         USBD_STATUS_INVALID_PARAMETER},
        {"more than 1024 packets",
         [&](Holder& h) { h.iso = iso(IsoOutEndpoint, std::vector<ULONG>(1032, 8)); },
         USBD_STATUS_INVALID_PARAMETER},
        {"packets not a multiple of 8",
         [&](Holder& h) { h.iso = iso(IsoOutEndpoint, std::vector<ULONG>(12, 48)); },
         USBD_STATUS_INVALID_PARAMETER},
        {"offsets going back",
         [&](Holder& h) {
             h.iso = iso(IsoOutEndpoint, eight(48));
             // With packets of 48 bytes, packet 2 starts at 96, so packet 3 is moved to 95.
             h.iso->Packet(3).Offset = h.iso->Packet(2).Offset - 1;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"offset beyond the buffer",
         [&](Holder& h) {
             h.iso = iso(IsoInEndpoint, eight(1024));
             // Eight packets of 1024 bytes make a buffer of 8192, so the last packet is put at
             // 8193.
             h.iso->Packet(7).Offset = h.iso->Iso().TransferBufferLength + 1;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"OUT packet above the endpoint's packet size",
         [&](Holder& h) {
             // One byte above the maximum in a single packet is enough to refuse the whole
             // transfer; the other seven are valid.
             h.iso = iso(IsoOutEndpoint, {48, 48, IsoOutMaxPacket + 1u, 48, 48, 48, 48, 48});
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"isochronous transfer without a buffer",
         [&](Holder& h) {
             h.iso = iso(IsoOutEndpoint, eight(48));
             h.iso->Iso().TransferBuffer = nullptr;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"stale pipe handle",
         [&](Holder& h) {
             h.iso = iso(IsoOutEndpoint, eight(48));
             h.iso->Iso().PipeHandle = staleIsoOut;
         },
         USBD_STATUS_INVALID_PIPE_HANDLE},
        {"IN transfer on an OUT pipe",
         [&](Holder& h) {
             // The pipe and the packets stay those of a valid OUT transfer; only the direction
             // flag contradicts the pipe.
             h.iso = iso(IsoOutEndpoint, eight(48));
             h.iso->Iso().TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"OUT transfer on an IN pipe",
         [&](Holder& h) {
             // Flags of 0 mean OUT, which does not fit the IN endpoint behind the pipe.
             h.block = std::make_unique<UrbBlock>(
                 BulkTransfer(Pipe(BulkInEndpoint), 0, h.buffer.data(), 4));
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"bulk transfer on an isochronous pipe",
         [&](Holder& h) {
             h.block = std::make_unique<UrbBlock>(
                 BulkTransfer(Pipe(IsoOutEndpoint), 0, h.buffer.data(), 4));
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"isochronous transfer on a bulk pipe",
         [&](Holder& h) {
             // Built for the isochronous pipe and then pointed at the bulk one, so the packet
             // layout is valid and only the kind of pipe is wrong.
             h.iso = iso(IsoOutEndpoint, eight(48));
             h.iso->Iso().PipeHandle = Pipe(BulkOutEndpoint);
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"bulk transfer without a buffer",
         [&](Holder& h) {
             h.block =
                 std::make_unique<UrbBlock>(BulkTransfer(Pipe(BulkOutEndpoint), 0, nullptr, 4));
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"pipe reset without a handle",
         [&](Holder& h) {
             h.block = std::make_unique<UrbBlock>(
                 PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, nullptr));
         },
         USBD_STATUS_INVALID_PIPE_HANDLE},
    };
    for (const auto& c : cases) {
        // Made anew for each case and kept to the end of the loop body, so the URB and its buffers
        // are still there while the clock runs on below.
        Holder holder;
        c.build(holder);
        auto& request = Submit(holder.Urb());
        EXPECT_TRUE(request.done) << c.what;
        // `returned` is what the call gave back and `status` is what the request completed with. A
        // refusal must show in both.
        EXPECT_EQ(request.returned, STATUS_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(request.status, STATUS_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(holder.Urb()->UrbHeader.Status, c.usbdStatus) << c.what;
        EXPECT_FALSE(request.onInterruptThread) << c.what;
        // Gives anything queued by mistake 16 microframes to reach the device. The device's
        // records are not cleared between cases, so traffic from one case would fail the later
        // ones too.
        scheduler.RunFor(2 * sim::kMillisecond);
        EXPECT_TRUE(device.controls.empty()) << c.what;
        EXPECT_TRUE(device.isoOut.empty()) << c.what;
        EXPECT_TRUE(device.isoIn.empty()) << c.what;
        EXPECT_TRUE(device.bulkOut.empty()) << c.what;
    }
}

// Without a URB there is no header to write a USBD status into, so the request's own status is all
// there is to check.
TEST_F(UsbRefusalTest, ARequestWithoutAUrbIsRefused) {
    auto& request = Submit(nullptr);
    EXPECT_TRUE(request.done);
    EXPECT_EQ(request.status, STATUS_INVALID_PARAMETER);
}

TEST_F(UsbRefusalTest, TheIsochronousHeaderMayCarryASpareDescriptor) {
    // GET_ISO_URB_SIZE leaves room for one more packet than the transfer has;
    // the exact size for the packets is enough as well.
    for (size_t bytes : {GET_ISO_URB_SIZE(8), GET_ISO_URB_SIZE(7)}) {
        IsoTransfer transfer(Pipe(IsoOutEndpoint), false, std::vector<ULONG>(8, 48));
        // GET_ISO_URB_SIZE(n) counts n descriptors on top of the one inside the structure. For 8
        // packets, 7 is therefore the exact size and 8 leaves one spare.
        transfer.Iso().Hdr.Length = USHORT(bytes);
        EXPECT_EQ(Run(transfer.block.Urb()), STATUS_SUCCESS) << bytes;
    }
}

} // namespace
} // namespace usbtest
