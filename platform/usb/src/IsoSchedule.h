// Bus time in 125 us microframes, and where the host controller places an
// isochronous transfer on a pipe's stream.
#pragma once

#include <cstdint>
#include <optional>

namespace sim::usb {

constexpr uint64_t MicroframeNs = 125'000;
constexpr uint64_t MicroframesPerFrame = 8;

constexpr uint64_t MicroframeAt(uint64_t ns) {
    return ns / MicroframeNs;
}
constexpr uint64_t MicroframeStartNs(uint64_t microframe) {
    return microframe * MicroframeNs;
}
// The first microframe a request made at `ns` can still use: the one after
// the current one, which has already begun.
constexpr uint64_t NextMicroframe(uint64_t ns) {
    return MicroframeAt(ns) + 1;
}

struct IsoPlacement {
    uint64_t start = 0;  // microframe of the first packet
    uint64_t missed = 0; // microframes of the stream left without a packet
};

// ASAP: right after what is queued on the pipe (streamEnd, the microframe after
// the last queued packet) while that is still ahead; otherwise, and on an idle
// pipe (no streamEnd), at the next microframe. Skipped microframes of a running
// stream are missed.
constexpr IsoPlacement PlaceAsap(std::optional<uint64_t> streamEnd, uint64_t nowNs) {
    const uint64_t earliest = NextMicroframe(nowNs);
    if (!streamEnd)
        return {earliest, 0};
    if (*streamEnd >= earliest)
        return {*streamEnd, 0};
    return {earliest, earliest - *streamEnd};
}

// How far ahead (in frames) an explicit start frame may lie.
constexpr uint64_t StartFrameRange = 1024;

// An explicit start frame (the low 32 bits of the 1 ms frame number): it must
// lie ahead of the next microframe, within StartFrameRange frames, and not
// overlap what is queued. Null when it does not (a bad start frame).
constexpr std::optional<IsoPlacement> PlaceAtFrame(std::optional<uint64_t> streamEnd,
                                                   uint32_t startFrame, uint64_t nowNs) {
    const uint64_t earliest = NextMicroframe(nowNs);
    const uint64_t currentFrame = MicroframeAt(nowNs) / MicroframesPerFrame;
    // The frame number nearest to now with these low 32 bits.
    const uint64_t frame =
        currentFrame + static_cast<uint32_t>(startFrame - static_cast<uint32_t>(currentFrame));
    const uint64_t start = frame * MicroframesPerFrame;
    if (start < earliest || frame > currentFrame + StartFrameRange)
        return std::nullopt;
    if (!streamEnd)
        return IsoPlacement{start, 0};
    if (start < *streamEnd)
        return std::nullopt;
    return IsoPlacement{start, start - *streamEnd};
}

} // namespace sim::usb
