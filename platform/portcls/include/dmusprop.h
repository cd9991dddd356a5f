// The synthesizer property set of DirectMusic miniports: capabilities, port
// parameters, channel groups and the latency clock.
#pragma once

#include <ks.h>

// {FEDFAE25-E46E-11D1-AACE-0000F875AC12}
DEFINE_GUID(KSPROPSETID_Synth, 0xFEDFAE25, 0xE46E, 0x11D1, 0xAA, 0xCE, 0x00, 0x00, 0xF8, 0x75, 0xAC,
            0x12);

#define KSPROPERTY_SYNTH_CAPS 2
#define KSPROPERTY_SYNTH_PORTPARAMETERS 3
#define KSPROPERTY_SYNTH_CHANNELGROUPS 4
#define KSPROPERTY_SYNTH_LATENCYCLOCK 6

// SYNTHCAPS.Flags
#define SYNTH_PC_EXTERNAL 0x00000002

typedef struct {
    GUID Guid;
    ULONG Flags;
    ULONG MemorySize;
    ULONG MaxChannelGroups;
    ULONG MaxVoices;
    ULONG MaxAudioChannels;
    ULONG EffectFlags;
    WCHAR Description[128];
} SYNTHCAPS, *PSYNTHCAPS;
// 16 bytes of GUID, six ULONGs (24) and 128 two-byte characters (256) make 296 without padding; a
// four-byte WCHAR would stop the build here.
static_assert(sizeof(SYNTHCAPS) == 296);

// SYNTH_PORTPARAMS.ValidParams
#define SYNTH_PORTPARAMS_CHANNELGROUPS 0x00000004

typedef struct {
    // Bit mask telling which of the fields below carry a value; SYNTH_PORTPARAMS_CHANNELGROUPS
    // stands for ChannelGroups.
    ULONG ValidParams;
    ULONG Voices;
    ULONG ChannelGroups;
    ULONG AudioChannels;
    ULONG SampleRate;
    ULONG EffectsFlags;
    ULONG Share;
} SYNTH_PORTPARAMS, *PSYNTH_PORTPARAMS;
// Seven ULONGs of 4 bytes each; this fails where ULONG is 8 bytes wide.
static_assert(sizeof(SYNTH_PORTPARAMS) == 28);
