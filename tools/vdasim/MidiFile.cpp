/*
 * Converts between MIDI files and lists of timed messages, with libsmf doing the parsing, the
 * timing and the saving. Each libsmf object sits in a smart pointer for the length of a call, and
 * the message bytes are copied out, so nothing returned depends on it.
 */
#include "MidiFile.h"

#include <smf.h>

#include <memory>
#include <stdexcept>

namespace vdasim {

namespace {

constexpr int kPulsesPerQuarter = 960;

// Deleting the smf_t also frees the tracks and events attached to it.
struct SmfDeleter {
    void operator()(smf_t* smf) const { smf_delete(smf); }
};
using Smf = std::unique_ptr<smf_t, SmfDeleter>;

} // namespace

std::vector<TimedMidi> ReadMidiFile(const std::string& path) {
    Smf smf(smf_load(path.c_str()));
    if (!smf)
        throw std::runtime_error(path + ": not a readable MIDI file");
    std::vector<TimedMidi> messages;
    // The event belongs to the smf_t, so its bytes are copied before that goes away. A null event
    // ends the loop.
    while (smf_event_t* event = smf_get_next_event(smf.get())) {
        if (smf_event_is_metadata(event) || event->midi_buffer_length <= 0)
            continue;
        messages.push_back({event->time_seconds,
                            {event->midi_buffer, event->midi_buffer + event->midi_buffer_length}});
    }
    return messages;
}

void WriteMidiFile(const std::string& path, const std::vector<TimedMidi>& messages) {
    Smf smf(smf_new());
    if (!smf || smf_set_ppqn(smf.get(), kPulsesPerQuarter) != 0)
        throw std::runtime_error(path + ": cannot make a MIDI file");
    smf_track_t* track = smf_track_new();
    if (!track)
        throw std::runtime_error(path + ": cannot make a MIDI track");
    // The track is attached before any event is added: a time in seconds becomes pulses through
    // the tempo and resolution of the file. From here on the smf_t owns the track, also when a
    // later step throws.
    smf_add_track(smf.get(), track);
    for (const TimedMidi& message : messages) {
        // libsmf takes a pointer to non-const data, hence the copy of the const message.
        std::vector<uint8_t> bytes = message.bytes;
        smf_event_t* event = smf_event_new_from_pointer(bytes.data(), int(bytes.size()));
        if (!event)
            throw std::runtime_error(path + ": a message libsmf does not take");
        smf_track_add_event_seconds(track, event, message.seconds);
    }
    if (smf_save(smf.get(), path.c_str()) != 0)
        throw std::runtime_error(path + ": cannot write the MIDI file");
}

} // namespace vdasim
