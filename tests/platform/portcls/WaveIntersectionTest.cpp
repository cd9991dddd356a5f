// KSPROPERTY_PIN_DATAINTERSECTION: the client's ranges offered to the miniport,
// and the malformed requests refused before it.
#include "WaveCyclicFixture.h"

#include <cstring>

namespace {

using ::PrintTo;

// The specifier is fixed to the wave one, so each test varies two things: the major format, which
// decides which pin ranges are offered, and the subformat, which decides whether the miniport
// answers.
KSDATARANGE ClientRange(const GUID& major, const GUID& sub) {
    return Range(major, sub, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
}

TEST_F(WaveCyclicTest, TheIntersectionAsksTheMiniportForEachRangeOfAMatchingMajorFormat) {
    std::vector<UCHAR> format;
    ASSERT_EQ(sim::WaveClient::Intersect(
                  waveLink_, kRenderPin,
                  ClientRange(KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM), &format),
              STATUS_SUCCESS);
    const KSDATAFORMAT_WAVEFORMATEX expected = PcmFormat();
    // 82 is the 64-byte KSDATAFORMAT plus the 18-byte WAVEFORMATEX. The structure itself is padded
    // to 88, so the comparison below stops at 82 and leaves the padding out.
    ASSERT_EQ(format.size(), 82u);
    EXPECT_EQ(std::memcmp(format.data(), &expected, 82), 0);
    // The size first, then the format; the other-major range is never offered.
    ASSERT_EQ(observations_.intersections.size(), 2u);
    for (const IntersectionCall& call : observations_.intersections) {
        EXPECT_EQ(call.pinId, ULONG(kRenderPin));
        EXPECT_EQ(call.ours, &kPcmRange);
    }
    // An output length of 0 asks for the size alone; the second call brings a buffer of exactly
    // that size.
    EXPECT_EQ(observations_.intersections[0].outputLength, 0u);
    EXPECT_EQ(observations_.intersections[1].outputLength, 82u);

    observations_.intersections.clear();
    // The analog subformat passes the wildcard major check but suits neither range, so the search
    // goes through both in the pin's order and ends with no format.
    EXPECT_EQ(sim::WaveClient::Intersect(
                  waveLink_, kRenderPin,
                  ClientRange(KSDATAFORMAT_TYPE_WILDCARD, KSDATAFORMAT_SUBTYPE_ANALOG), &format),
              STATUS_NO_MATCH);
    EXPECT_TRUE(format.empty());
    ASSERT_EQ(observations_.intersections.size(), 2u) << "a wildcard meets every range";
    EXPECT_EQ(observations_.intersections[0].ours, &kOtherRange);
    EXPECT_EQ(observations_.intersections[1].ours, &kPcmRange);

    observations_.intersections.clear();
    // No capture range has this major format, so the no-match status comes from the framework
    // alone and the miniport records nothing.
    EXPECT_EQ(sim::WaveClient::Intersect(waveLink_, kCapturePin,
                                         ClientRange(kOtherMajorFormat, KSDATAFORMAT_SUBTYPE_PCM),
                                         &format),
              STATUS_NO_MATCH);
    EXPECT_TRUE(observations_.intersections.empty());
}

// The request with several client ranges, each on an 8-byte boundary.
struct IntersectionRequest {
    KSP_PIN pin{
        {KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, kRenderPin, 0};
    // Size counts the 8-byte header as well as the ranges: 8 + 2 * 64 = 136. The list starts after
    // the 32-byte KSP_PIN, which puts the first range at offset 40.
    KSMULTIPLE_ITEM ranges{sizeof(KSMULTIPLE_ITEM) + 2 * sizeof(KSDATARANGE), 2};
    KSDATARANGE first = ClientRange(KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG);
    KSDATARANGE second = ClientRange(KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM);
};

TEST_F(WaveCyclicTest, TheFirstClientRangeTheMiniportAnswersGivesTheFormat) {
    TestFile filter;
    ASSERT_EQ(OpenFilter(filter).status, STATUS_SUCCESS);
    IntersectionRequest request;
    KSDATAFORMAT_WAVEFORMATEX format{};
    Reply reply = Property(filter, &request, sizeof(request), &format, sizeof(format));
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 82u);
    EXPECT_EQ(format.WaveFormatEx.nSamplesPerSec, 48000u);
    // One request with a full buffer gives one call for each client range: the analog one is
    // turned down, then the PCM one is answered and ends the search.
    ASSERT_EQ(observations_.intersections.size(), 2u);
    EXPECT_EQ(observations_.intersections[0].clientSubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
    EXPECT_EQ(observations_.intersections[1].clientSubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    // One byte short of 82: the request fails but still reports the size needed.
    reply = Property(filter, &request, sizeof(request), &format, 81);
    EXPECT_EQ(reply.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(reply.information, 82u);
    Close(filter);
}

struct MalformedIntersection {
    const char* what;
    ULONG pinId;
    ULONG listSize;
    ULONG firstRangeSize;
    ULONG inputLength;
};

// Every row runs on a fresh fixture, so an empty intersection list means that this row's request
// never got to the miniport.
class MalformedIntersectionTest : public WaveCyclicTest,
                                  public ::testing::WithParamInterface<MalformedIntersection> {};

TEST_P(MalformedIntersectionTest, IsRefusedBeforeTheMiniport) {
    const MalformedIntersection& c = GetParam();
    TestFile filter;
    ASSERT_EQ(OpenFilter(filter).status, STATUS_SUCCESS);
    IntersectionRequest request;
    // These overwrite fields of a valid request. Each row spoils a single value and keeps the rest
    // valid, so the refusal can only come from that value.
    request.pin.PinId = c.pinId;
    request.ranges.Size = c.listSize;
    request.first.FormatSize = c.firstRangeSize;
    KSDATAFORMAT_WAVEFORMATEX format{};
    const Reply reply = Property(filter, &request, c.inputLength, &format, sizeof(format));
    EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(reply.information, 0u) << c.what;
    EXPECT_TRUE(observations_.intersections.empty()) << c.what;
    Close(filter);
}

constexpr ULONG kList = sizeof(KSMULTIPLE_ITEM) + 2 * sizeof(KSDATARANGE);
constexpr ULONG kRange = sizeof(KSDATARANGE);
constexpr ULONG kRequest = sizeof(IntersectionRequest);

// With a request of 168 bytes, a list of 144 would end at 176. A first range of 136 overruns the
// 128 bytes left after the list header, and one of 56 cannot hold the 64-byte KSDATARANGE.
INSTANTIATE_TEST_SUITE_P(
    Framework, MalformedIntersectionTest,
    ::testing::Values(
        MalformedIntersection{"a pin past the last", kPinCount, kList, kRange, kRequest},
        MalformedIntersection{"a list longer than the request", kRenderPin, kList + 8, kRange,
                              kRequest},
        MalformedIntersection{"a list shorter than its header", kRenderPin, 4, kRange, kRequest},
        MalformedIntersection{"no list", kRenderPin, kList, kRange, sizeof(KSP_PIN)},
        MalformedIntersection{"a range longer than the list", kRenderPin, kList, kList, kRequest},
        MalformedIntersection{"a range shorter than its header", kRenderPin, kList, kRange - 8,
                              kRequest}));

} // namespace
