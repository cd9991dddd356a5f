// The wave miniport on the real adapter: its filter description, its faces,
// Init, the format rules, the data range intersection and stream creation.
#include "WaveFixture.h"

#include <initializer_list>

namespace {

// These rates are tried one by one below; the lowest and highest are also the limits that the PCM
// pins state in their data range. A rate in between that is missing here, or 32000 Hz below them,
// is not covered by the acceptance test.
constexpr ULONG RATES[] = {44100, 48000, 88200, 96000, 176400, 192000};

// ---- Description -----------------------------------------------------------------

TEST_F(WaveTest, TheFilterHasTwoStreamPinsTwoBridgesADacAndAnAdc) {
    PPCFILTER_DESCRIPTOR d = nullptr;
    ASSERT_EQ(miniport_->GetDescription(&d), STATUS_SUCCESS);
    // The miniport hands out a pointer to the one static descriptor, not a copy, so the test has
    // nothing to free. The check is an ASSERT because everything after it reads through the
    // pointer.
    ASSERT_EQ(d, &WaveFilterDescriptor);
    EXPECT_EQ(d->Version, 0u);
    EXPECT_EQ(d->AutomationTable, nullptr);
    // PinSize and NodeSize are the strides for walking the two arrays. With 8-byte pointers a pin
    // takes 24 bytes of counts and automation table plus an 88-byte KSPIN_DESCRIPTOR, 112 in all,
    // and a node takes 32.
    EXPECT_EQ(d->PinSize, 112u);
    EXPECT_EQ(d->NodeSize, 32u);
    EXPECT_EQ(d->CategoryCount, 0u);

    struct PinRow {
        KSPIN_DATAFLOW flow;
        KSPIN_COMMUNICATION communication;
        ULONG instances;
        const GUID* category;
        bool pcm;
    };
    // The row index is the pin number that the intersection and stream tests pass in. Flow is seen
    // from the filter: render data comes in at pin 0 and leaves at bridge 1, while capture comes
    // in at bridge 3 and leaves at pin 2. Bridges take no instances, so a limit of 0 goes with
    // KSPIN_COMMUNICATION_NONE.
    const PinRow pins[] = {
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, 1, &KSNODETYPE_SPEAKER, true},
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, 0, &KSCATEGORY_AUDIO, false},
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, 1, &KSCATEGORY_AUDIO, true},
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, 0, &KSCATEGORY_AUDIO, false},
    };
    ASSERT_EQ(d->PinCount, 4u);
    for (ULONG i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        const PCPIN_DESCRIPTOR& p = d->Pins[i];
        EXPECT_EQ(p.MaxGlobalInstanceCount, pins[i].instances);
        EXPECT_EQ(p.MaxFilterInstanceCount, pins[i].instances);
        EXPECT_EQ(p.MinFilterInstanceCount, 0u);
        EXPECT_EQ(p.AutomationTable, nullptr);
        const KSPIN_DESCRIPTOR& ks = p.KsPinDescriptor;
        EXPECT_EQ(ks.DataFlow, pins[i].flow);
        EXPECT_EQ(ks.Communication, pins[i].communication);
        EXPECT_TRUE(IsEqualGUID(*ks.Category, *pins[i].category));
        EXPECT_EQ(ks.Name, nullptr);
        // The counts are unsigned, so one comparison of their sum with 0 covers all three.
        EXPECT_EQ(ks.InterfacesCount + ks.MediumsCount + ks.ConstrainedDataRangesCount, 0u);
        ASSERT_EQ(ks.DataRangesCount, 1u);
        const KSDATARANGE& range = *ks.DataRanges[0];
        EXPECT_TRUE(IsEqualGUID(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
        if (pins[i].pcm) {
            // The longer type applies to the PCM pins only. Its size is the 64-byte header plus
            // five ULONGs, 84 bytes, rounded up to 88 by the header's 8-byte alignment; a bridge's
            // range ends at 64 and has no limits to read.
            const auto& audio = reinterpret_cast<const KSDATARANGE_AUDIO&>(range);
            EXPECT_EQ(range.FormatSize, 88u);
            EXPECT_TRUE(IsEqualGUID(range.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
            EXPECT_TRUE(IsEqualGUID(range.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
            EXPECT_EQ(audio.MaximumChannels, 2u);
            // The stated depth is exactly 24 bits, yet ValidateFormat also takes 16 and 32 bits,
            // as the format tests below show. The range is therefore not the full list of accepted
            // depths.
            EXPECT_EQ(audio.MinimumBitsPerSample, 24u);
            EXPECT_EQ(audio.MaximumBitsPerSample, 24u);
            EXPECT_EQ(audio.MinimumSampleFrequency, 44100u);
            EXPECT_EQ(audio.MaximumSampleFrequency, 192000u);
        } else {
            EXPECT_EQ(range.FormatSize, 64u);
            EXPECT_TRUE(IsEqualGUID(range.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
            EXPECT_TRUE(IsEqualGUID(range.Specifier, KSDATAFORMAT_SPECIFIER_NONE));
        }
    }

    ASSERT_EQ(d->NodeCount, 2u);
    EXPECT_TRUE(IsEqualGUID(*d->Nodes[0].Type, KSNODETYPE_DAC));
    EXPECT_TRUE(IsEqualGUID(*d->Nodes[1].Type, KSNODETYPE_ADC));
    for (ULONG n = 0; n < 2; n++)
        EXPECT_EQ(d->Nodes[n].Name, nullptr);

    // Each row reads from node, from pin, to node, to pin, and PCFILTER_NODE stands for the
    // filter's own pins. The first two rows lead filter pin 0 into the DAC and on to filter pin 1;
    // the last two lead filter pin 3 into the ADC and on to filter pin 2. On both nodes pin 1 is
    // the input and pin 0 the output.
    const PCCONNECTION_DESCRIPTOR connections[] = {{PCFILTER_NODE, 0, 0, 1},
                                                   {0, 0, PCFILTER_NODE, 1},
                                                   {PCFILTER_NODE, 3, 1, 1},
                                                   {1, 0, PCFILTER_NODE, 2}};
    ASSERT_EQ(d->ConnectionCount, 4u);
    // A bytewise comparison works here because a connection is four ULONGs with no padding between
    // them.
    for (ULONG c = 0; c < 4; c++)
        EXPECT_EQ(std::memcmp(&d->Connections[c], &connections[c], sizeof(connections[c])), 0) << c;
}

TEST_F(WaveTest, TheBaseDescribesNothingAndMakesNoStreams) {
    // The object lives by its reference count: the AddRef below takes the reference that the
    // release at the end gives back, so the test never deletes it directly.
    auto* base = new (NonPagedPool, POOL_TAG_PORTCLASS) MiniportWaveBase(nullptr);
    base->NonDelegatingAddRef();
    // Starting from a valid pointer makes the later null check meaningful: GetDescription has to
    // clear the output even though it fails.
    PPCFILTER_DESCRIPTOR d = &WaveFilterDescriptor;
    EXPECT_EQ(base->GetDescription(&d), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(base->DataRangeIntersection(0, nullptr, nullptr, 0, nullptr, nullptr),
              STATUS_NOT_IMPLEMENTED);
    OpenStream s;
    auto f = sim::PcmFormat(48000, 24);
    EXPECT_EQ(
        base->NewStream(&s.stream, nullptr, NonPagedPool, 0, FALSE, AsFormat(f), &s.dma, &s.group),
        STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(s.stream, nullptr);
    base->NonDelegatingRelease();
}

// ---- Faces and Init ---------------------------------------------------------------

TEST_F(WaveTest, TheMiniportAnswersItsThreeInterfaceIdsWithOneFace) {
    for (const GUID* iid : {&IID_IUnknown, &IID_IMiniport, &IID_IMiniportWaveCyclic}) {
        PVOID face = nullptr;
        ASSERT_EQ(unknown_->QueryInterface(*iid, &face), STATUS_SUCCESS);
        EXPECT_EQ(face, miniport_);
        // A successful QueryInterface adds a reference, so each round has to give one back or the
        // miniport would outlive the test.
        static_cast<PUNKNOWN>(face)->Release();
    }
    // The variable's own address serves as a non-null start value, so the null afterwards can only
    // come from the refused query.
    PVOID face = &face;
    EXPECT_EQ(unknown_->QueryInterface(IID_IDmaChannel, &face), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(face, nullptr);
}

TEST_F(WaveTest, InitWithoutAnAdapterGivesThePortBack) {
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(CreateMiniportWave(&unknown, CLSID_PortWaveCyclic, nullptr, NonPagedPool),
              STATUS_SUCCESS);
    PMINIPORTWAVECYCLIC other = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<PVOID*>(&other)),
              STATUS_SUCCESS);
    // The port is passed both as the port and as the adapter's unknown. It counts references,
    // which shows whether Init returns everything it took before it failed.
    RecordingPort port;
    // The port answers no IAdapterCommon.
    EXPECT_EQ(other->Init(&port, nullptr, &port), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port.refs, 0);
    other->Release();
    unknown->Release();
    // The second look at the count comes after both references to the miniport are gone. It
    // catches a port pointer that a failed Init left behind and that teardown would release once
    // more.
    EXPECT_EQ(port.refs, 0);
}

// ---- Format rules ------------------------------------------------------------------

TEST_F(WaveTest, StereoIntegerFormatsAreAcceptedAtEveryDeviceRate) {
    for (ULONG rate : RATES) {
        SCOPED_TRACE(rate);
        for (USHORT bits : {16, 24, 32}) {
            auto pcm = sim::PcmFormat(rate, bits);
            EXPECT_EQ(Miniport().ValidateFormat(AsFormat(pcm)), STATUS_SUCCESS) << bits;
            // The same rate and depth go in twice, once as a plain wave format and once as the
            // extensible form, since the two differ in size and in the fields to be checked.
            auto extensible = sim::ExtensiblePcmFormat(rate, bits);
            EXPECT_EQ(Miniport().ValidateFormat(AsFormat(extensible)), STATUS_SUCCESS) << bits;
        }
        auto dsound = DsoundFormat(16, rate);
        EXPECT_EQ(Miniport().ValidateFormat(AsFormat(dsound)), STATUS_SUCCESS);
    }
    // Only the subformat changes; rate and depth stay at 48000 Hz and 16 bits. The refusal table
    // below has the same subformat at 44100 Hz, so the pair pins the S/PDIF rule to the rate.
    auto spdif = sim::PcmFormat(48000, 16);
    spdif.DataFormat.SubFormat = TagSubformat(WAVE_FORMAT_DOLBY_AC3_SPDIF);
    EXPECT_EQ(Miniport().ValidateFormat(AsFormat(spdif)), STATUS_SUCCESS);
}

TEST_F(WaveTest, FormatsTheFilterDoesNotCarryAreRefused) {
    struct Case {
        const char* what;
        void (*change)(KSDATAFORMAT_WAVEFORMATEX&);
    };
    // Each entry spoils a format that is otherwise good, 48 kHz 24-bit stereo, so the refusal can
    // be traced to the change named in its first field.
    const Case cases[] = {
        {"mono", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx = Wave(24, 48000, 1); }},
        {"float",
         [](KSDATAFORMAT_WAVEFORMATEX& f) {
             f.DataFormat.SubFormat = TagSubformat(WAVE_FORMAT_IEEE_FLOAT);
             // Subformat and tag change together, so the format is consistent float and is not
             // refused for a mere mismatch between the two.
             f.WaveFormatEx.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
         }},
        {"32000 Hz", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.nSamplesPerSec = 32000; }},
        {"8 bits", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx = Wave(8, 48000); }},
        {"extra bytes", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.cbSize = 2; }},
        {"tag", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.wFormatTag = 2; }},
        {"no specifier",
         [](KSDATAFORMAT_WAVEFORMATEX& f) {
             f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
         }},
        {"not audio",
         [](KSDATAFORMAT_WAVEFORMATEX& f) { f.DataFormat.MajorFormat = KSCATEGORY_AUDIO; }},
        {"analog subformat",
         [](KSDATAFORMAT_WAVEFORMATEX& f) {
             f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
         }},
        {"short", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.DataFormat.FormatSize = 81; }},
        {"header only", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.DataFormat.FormatSize = 64; }},
        {"extensible in 82 bytes",
         [](KSDATAFORMAT_WAVEFORMATEX& f) {
             // The tag and cbSize announce an extensible format, which needs 64 + 40 = 104 bytes,
             // while the format's stated size has room only for the 18-byte WAVEFORMATEX after the
             // header.
             f.WaveFormatEx.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
             f.WaveFormatEx.cbSize = 22;
         }},
        {"S/PDIF at 44.1 kHz",
         [](KSDATAFORMAT_WAVEFORMATEX& f) {
             f.DataFormat.SubFormat = TagSubformat(WAVE_FORMAT_DOLBY_AC3_SPDIF);
             f.WaveFormatEx = Wave(16, 44100);
         }},
    };
    for (const Case& c : cases) {
        // The format is built anew in each round; otherwise the changes would pile up and a later
        // case could pass because of an earlier one.
        auto f = sim::PcmFormat(48000, 24);
        c.change(f);
        EXPECT_EQ(Miniport().ValidateFormat(AsFormat(f)), STATUS_INVALID_DEVICE_REQUEST) << c.what;
    }
    // Block sizes and extensible forms the engine cannot carry.
    const struct {
        const char* what;
        void (*change)(KSDATAFORMAT_WAVEFORMATEXTENSIBLE&);
    } extensible[] = {
        {"block of 2 for 24-bit stereo",
         [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE& f) { f.WaveFormatExt.Format.nBlockAlign = 2; }},
        {"block of 8 for 24-bit stereo",
         [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE& f) { f.WaveFormatExt.Format.nBlockAlign = 8; }},
        {"0 valid bits",
         [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE& f) {
             f.WaveFormatExt.Samples.wValidBitsPerSample = 0;
         }},
        {"more valid bits than the container",
         [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE& f) {
             // The container has 24 bits, so 25 is the smallest value that is too large.
             f.WaveFormatExt.Samples.wValidBitsPerSample = 25;
         }},
        {"float subformat",
         [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE& f) {
             f.WaveFormatExt.SubFormat = TagSubformat(WAVE_FORMAT_IEEE_FLOAT);
         }},
    };
    for (const auto& c : extensible) {
        auto f = sim::ExtensiblePcmFormat(48000, 24);
        c.change(f);
        EXPECT_EQ(Miniport().ValidateFormat(&f.DataFormat), STATUS_INVALID_DEVICE_REQUEST)
            << c.what;
    }
    // The right block for 24-bit stereo is 2 channels * 3 bytes = 6. A block of 8 would mean
    // 4-byte containers, which the plain form cannot have at 24 bits either.
    for (USHORT align : {2, 8}) {
        auto f = sim::PcmFormat(48000, 24);
        f.WaveFormatEx.nBlockAlign = align;
        EXPECT_EQ(Miniport().ValidateFormat(AsFormat(f)), STATUS_INVALID_DEVICE_REQUEST) << align;
    }
    auto dsound = DsoundFormat(16, 48000);
    dsound.DataFormat.FormatSize = 89; // one byte short of its wave format
    EXPECT_EQ(Miniport().ValidateFormat(AsFormat(dsound)), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(WaveTest, ARateTheDeviceCannotTakeNowIsAnInvalidParameter) {
    HoldTheRate(); // at 44.1 kHz
    auto f = sim::PcmFormat(48000, 24);
    // The status tells two refusals apart: a format the filter never carries gives
    // STATUS_INVALID_DEVICE_REQUEST, while a supported rate that the device cannot switch to at
    // present gives STATUS_INVALID_PARAMETER. NewStream passes the same status on.
    EXPECT_EQ(Miniport().ValidateFormat(AsFormat(f)), STATUS_INVALID_PARAMETER);
    OpenStream s;
    EXPECT_EQ(New(0, FALSE, AsFormat(f), &s), STATUS_INVALID_PARAMETER);
    // The control case: same depth, but at the held rate. It shows that the rate alone caused the
    // refusals above.
    f.WaveFormatEx = Wave(24, 44100);
    EXPECT_EQ(Miniport().ValidateFormat(AsFormat(f)), STATUS_SUCCESS);
}

// ---- Intersection -----------------------------------------------------------------

KSDATARANGE_AUDIO ClientRange(const GUID& specifier, ULONG channels, ULONG bits, ULONG lowest,
                              ULONG highest) {
    // The range states its full 88 bytes, and the lowest depth is fixed at 8 bits. The `bits`
    // argument is only the upper limit, so tests vary what the client can take at most.
    return {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
             specifier},
            channels,
            8,
            bits,
            lowest,
            highest};
}

// Adds a call that intersects a client range with the pin's own advertised range, and a guarded
// buffer to receive the proposal. Tests read the proposal in place, so a further Intersect
// overwrites what an earlier reference points to.
class WaveIntersectionTest : public WaveTest {
protected:
    NTSTATUS Intersect(ULONG pin, KSDATARANGE_AUDIO& client, ULONG length) {
        PPCFILTER_DESCRIPTOR d = nullptr;
        miniport_->GetDescription(&d);
        // Each call refills all 128 bytes, more than the largest proposal of 104. A byte that is
        // still 0xCC was not written, which lets tests check both an untouched buffer and the
        // first byte past a result. `length` is only what the miniport is told; the real buffer
        // stays at 128.
        result_.assign(128, 0xCC);
        resultLength_ = 0;
        return miniport_->DataRangeIntersection(pin, &client.DataRange,
                                                d->Pins[pin].KsPinDescriptor.DataRanges[0], length,
                                                result_.data(), &resultLength_);
    }

    std::vector<UCHAR> result_;
    ULONG resultLength_ = 0;
};

TEST_F(WaveIntersectionTest, AnEmptyBufferLearnsTheSizeOfTheFormatForEachSpecifier) {
    const struct {
        const GUID* specifier;
        // The sizes are the 64-byte header plus what the specifier adds: 40 bytes of
        // WAVEFORMATEXTENSIBLE give 104, nothing gives 64, and 8 bytes of flags and control with
        // an 18-byte WAVEFORMATEX give 90.
        ULONG size;
    } cases[] = {{&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 104},
                 {&KSDATAFORMAT_SPECIFIER_NONE, 64},
                 {&KSDATAFORMAT_SPECIFIER_DSOUND, 90}};
    for (const auto& c : cases) {
        auto client = ClientRange(*c.specifier, 2, 32, 44100, 192000);
        EXPECT_EQ(Intersect(0, client, 0), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(resultLength_, c.size);
        // A length of 0 is a question about the size, but a non-zero length that is one byte short
        // is an error, and nothing may be written to the buffer.
        EXPECT_EQ(Intersect(0, client, c.size - 1), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(result_[0], 0xCC);
    }
}

TEST_F(WaveIntersectionTest, ThePcmProposalIsExtensibleStereoAtTheSmallerDepth) {
    // The client allows more than the pin in channels and depth, so the pin's limits win: min(8,
    // 2) = 2 channels and min(32, 24) = 24 bits. The rate comes out as 48000, the low end of the
    // client's range.
    auto client = ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 8, 32, 48000, 96000);
    ASSERT_EQ(Intersect(0, client, 128), STATUS_SUCCESS);
    ASSERT_EQ(resultLength_, 104u);
    const auto& f = *reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(result_.data());
    EXPECT_EQ(f.DataFormat.FormatSize, 104u);
    EXPECT_EQ(f.DataFormat.SampleSize, 6u);
    EXPECT_TRUE(IsEqualGUID(f.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
    EXPECT_TRUE(IsEqualGUID(f.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    const WAVEFORMATEX& w = f.WaveFormatExt.Format;
    EXPECT_EQ(w.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(w.nChannels, 2);
    EXPECT_EQ(w.nSamplesPerSec, 48000u);
    EXPECT_EQ(w.wBitsPerSample, 24);
    EXPECT_EQ(w.nBlockAlign, 6);
    // Follows from the fields above: 2 channels * 3 bytes = 6 bytes a frame, and 48000 * 6 =
    // 288000 bytes a second.
    EXPECT_EQ(w.nAvgBytesPerSec, 288000u);
    EXPECT_EQ(w.cbSize, 22);
    EXPECT_EQ(f.WaveFormatExt.Samples.wValidBitsPerSample, 24);
    EXPECT_EQ(f.WaveFormatExt.dwChannelMask, ULONG(SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT));
    EXPECT_TRUE(IsEqualGUID(f.WaveFormatExt.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_EQ(result_[104], 0xCC);
}

TEST_F(WaveIntersectionTest, TheDirectSoundProposalIsPlainPcm) {
    // The client stops at 16 bits, below the 24 that the pin states as its minimum, and still gets
    // a proposal. The depth is the smaller of the two maxima, and the pin's minimum does not rule
    // it out.
    auto client = ClientRange(KSDATAFORMAT_SPECIFIER_DSOUND, 2, 16, 44100, 48000);
    // Exactly 90 bytes is enough, the counterpart to the refusal at 89 in the size test.
    ASSERT_EQ(Intersect(0, client, 90), STATUS_SUCCESS);
    ASSERT_EQ(resultLength_, 90u);
    const auto& f = *reinterpret_cast<const KSDATAFORMAT_DSOUND*>(result_.data());
    EXPECT_EQ(f.DataFormat.FormatSize, 90u);
    EXPECT_TRUE(IsEqualGUID(f.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_DSOUND));
    EXPECT_EQ(f.BufferDesc.Flags, 0u);
    EXPECT_EQ(f.BufferDesc.Control, 0u);
    const WAVEFORMATEX& w = f.BufferDesc.WaveFormatEx;
    EXPECT_EQ(w.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(w.cbSize, 0);
    EXPECT_EQ(w.nChannels, 2);
    EXPECT_EQ(w.nSamplesPerSec, 44100u);
    EXPECT_EQ(w.wBitsPerSample, 16);
    EXPECT_EQ(w.nBlockAlign, 4);
    EXPECT_EQ(f.DataFormat.SampleSize, 4u);
    EXPECT_EQ(result_[90], 0xCC);
}

TEST_F(WaveIntersectionTest, ARangeWithoutSpecifierGetsItsOwnHeaderBackSizedAsAFormat) {
    // The client's range is longer than a header: the proposal says the 64
    // bytes it is, not the range's size.
    auto client = ClientRange(KSDATAFORMAT_SPECIFIER_NONE, 2, 16, 44100, 48000);
    ASSERT_EQ(Intersect(0, client, 128), STATUS_SUCCESS);
    EXPECT_EQ(resultLength_, 64u);
    KSDATAFORMAT expected = client.DataRange;
    // Only the size differs from the client's header, 64 in place of 88; flags, sample size and
    // GUIDs have to come back byte for byte.
    expected.FormatSize = 64;
    EXPECT_EQ(std::memcmp(result_.data(), &expected, 64), 0);
    EXPECT_EQ(result_[64], 0xCC);
}

TEST_F(WaveIntersectionTest, RangesWithoutACommonFormatDoNotMatch) {
    auto notPcm = ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 44100, 48000);
    notPcm.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    EXPECT_EQ(Intersect(0, notPcm, 128), STATUS_NO_MATCH);
    // The proposal is always stereo, so a client limited to one channel has nothing in common with
    // the pin.
    auto mono = ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 1, 16, 44100, 48000);
    EXPECT_EQ(Intersect(0, mono, 128), STATUS_NO_MATCH);
    // The device runs at 44.1 kHz: below this client's range.
    auto slow = ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 8000, 22050);
    EXPECT_EQ(Intersect(0, slow, 128), STATUS_NO_MATCH);
    // Limits are only read from a range long enough to carry them.
    auto bare = ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 44100, 48000);
    // The object still holds valid limits, but its stated size ends at the header. The miniport
    // has to go by the stated size and not read further.
    bare.DataRange.FormatSize = sizeof(KSDATARANGE);
    EXPECT_EQ(Intersect(0, bare, 128), STATUS_NO_MATCH);
    auto notAudio = ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 44100, 48000);
    notAudio.DataRange.MajorFormat = KSCATEGORY_AUDIO;
    // A foreign major format is treated as a bad request, unlike the mismatches above, which are
    // ordinary ranges that happen not to meet.
    EXPECT_EQ(Intersect(0, notAudio, 128), STATUS_INVALID_PARAMETER);
}

TEST_F(WaveIntersectionTest, TheCapturePinOffersTheClientsLowestRateWithoutAskingTheDevice) {
    HoldTheRate(); // the device stays at 44.1 kHz
    auto client = ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 24, 96000, 96000);
    // The client allows 96000 Hz only. Pin 0 depends on what the device can run at, so with the
    // rate held there is no match; pin 2 answers the same range from the client's limits alone.
    EXPECT_EQ(Intersect(0, client, 128), STATUS_NO_MATCH);
    ASSERT_EQ(Intersect(2, client, 128), STATUS_SUCCESS);
    const auto& f = *reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(result_.data());
    EXPECT_EQ(f.WaveFormatExt.Format.nSamplesPerSec, 96000u);
}

// ---- Stream creation -----------------------------------------------------------------

TEST_F(WaveTest, OneStreamPerDirectionOnTheStreamPinsOnly) {
    auto f = sim::PcmFormat(48000, 24);
    OpenStream refused;
    // Pins 1 and 3 are the bridges, and 5 lies past the filter's four pins.
    for (ULONG pin : {1u, 3u, 5u}) {
        EXPECT_EQ(New(pin, FALSE, AsFormat(f), &refused), STATUS_INVALID_PARAMETER) << pin;
        EXPECT_EQ(refused.stream, nullptr);
    }
    OpenStream render = Open(0, FALSE, AsFormat(f));
    ASSERT_NE(render.stream, nullptr);
    EXPECT_NE(render.dma, nullptr);
    EXPECT_NE(render.group, nullptr);
    // The miniport keeps one slot per direction, 0 for render and 1 for capture, pointing to the
    // open stream. An occupied slot is what refuses a second stream.
    EXPECT_EQ(Miniport().streams[0], static_cast<WaveStream*>(render.stream));

    // A second render stream, on its own pin or on pin 4, would take slot 0 too.
    EXPECT_EQ(New(0, FALSE, AsFormat(f), &refused), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(New(4, FALSE, AsFormat(f), &refused), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(refused.stream, nullptr);
    EXPECT_EQ(refused.dma, nullptr);
    EXPECT_EQ(refused.group, nullptr);

    OpenStream capture;
    ASSERT_EQ(New(2, TRUE, AsFormat(f), &capture), STATUS_SUCCESS);
    EXPECT_EQ(Miniport().streams[1], static_cast<WaveStream*>(capture.stream));

    // Ending the stream has to empty its slot; a pointer left there would block every later render
    // stream and refer to an object that is gone.
    Close(render);
    EXPECT_EQ(Miniport().streams[0], nullptr);
    OpenStream again;
    EXPECT_EQ(New(0, FALSE, AsFormat(f), &again), STATUS_SUCCESS);
}

TEST_F(WaveTest, ARefusedFormatMakesNoStream) {
    auto mono = sim::PcmFormat(48000, 24, 1);
    OpenStream s;
    EXPECT_EQ(New(0, FALSE, AsFormat(mono), &s), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(s.stream, nullptr);
    // The format is refused before the slot is taken, or the slot is given back; either way the
    // next attempt finds it empty.
    EXPECT_EQ(Miniport().streams[0], nullptr);
}

TEST_F(WaveTest, WithoutMemoryForTheStreamOrItsBufferNothingIsMade) {
    auto f = sim::PcmFormat(48000, 24);
    OpenStream s;
    // The stream object and its buffer come from the pool under the driver's tag, so a failure
    // there has to undo whatever was already made, including all three output pointers.
    Verifier().FailAllocationsWithTag(POOL_TAG_DRIVER);
    EXPECT_EQ(New(0, FALSE, AsFormat(f), &s), STATUS_INSUFFICIENT_RESOURCES);
    Verifier().ClearAllocationFailures();
    EXPECT_EQ(s.stream, nullptr);
    EXPECT_EQ(s.dma, nullptr);
    EXPECT_EQ(s.group, nullptr);
    EXPECT_EQ(Miniport().streams[0], nullptr);

    // The service group comes from the framework's pool.
    Verifier().FailAllocationsWithTag(MakePoolTag('P', 'c', 'F', 'w'));
    // Any failure status will do here, since the error arises in the framework's allocation and
    // not in the miniport's own.
    EXPECT_FALSE(NT_SUCCESS(New(0, FALSE, AsFormat(f), &s)));
    Verifier().ClearAllocationFailures();
    EXPECT_EQ(s.stream, nullptr);
    EXPECT_EQ(s.group, nullptr);
    EXPECT_EQ(Miniport().streams[0], nullptr);
    // The same call with the same OpenStream now succeeds, which shows that neither failure left a
    // slot or a reference behind.
    EXPECT_EQ(New(0, FALSE, AsFormat(f), &s), STATUS_SUCCESS);
}

class WaveFirmwareTest : public WaveTest {
protected:
    // This replaces the fixture's usual setup, because update mode is part of the configuration
    // the device starts with and must be set before Bind.
    void SetUp() override {
        vdev::DeviceConfig config;
        config.startInUpdateMode = true;
        Bind(std::move(config));
    }
};

TEST_F(WaveFirmwareTest, ADeviceInFirmwareUpdateModeOpensNoStream) {
    // Checked first because the refusals below mean nothing unless the device really is in update
    // mode.
    ASSERT_TRUE(Common().IsFirmwareUpdateMode());
    auto f = sim::PcmFormat(44100, 24);
    OpenStream s;
    // Both directions are refused with STATUS_UNSUCCESSFUL, not with one of the format statuses,
    // so the cause is the device's mode and not the format.
    EXPECT_EQ(New(0, FALSE, AsFormat(f), &s), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(New(2, TRUE, AsFormat(f), &s), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(s.stream, nullptr);
}

} // namespace
