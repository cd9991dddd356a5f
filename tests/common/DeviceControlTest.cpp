/*
 * Views the default mixer settings as an array of 32-bit words and checks each against a short
 * list of non-zero defaults, so a moved field or changed default is reported by its byte offset.
 */
#include <gtest/gtest.h>

#include "DeviceControl.h"

#include <cstring>

TEST(MixerSettings, DefaultsAreTheFactorySettings) {
    constexpr MixerSettings m = DefaultMixerSettings();
    // Offset and default of every field that is not zero by default.
    const std::pair<size_t, ULONG> nonZero[] = {{16, 1}, {36, 1}, {40, 44100}, {44, 6}, {64, 1},
                                                {76, 1}, {80, 1}, {96, 1},     {100, 1}};
    ULONG words[sizeof(MixerSettings) / 4];
    std::memcpy(words, &m, sizeof(m));
    for (size_t i = 0; i < std::size(words); ++i) {
        // Words missing from the list must be zero.
        ULONG expected = 0;
        for (auto [offset, value] : nonZero)
            if (offset == i * 4)
                expected = value;
        EXPECT_EQ(words[i], expected) << "offset " << i * 4;
    }
}
