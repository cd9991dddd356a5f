#include "MidiPort.h"

#include <cstring>

namespace vdev {

bool MidiPort::Receive(const uint8_t* data, uint32_t length) {
    for (uint32_t pos = 0; pos + 4 <= length; pos += 4) {
        MidiPacket packet;
        std::memcpy(packet.data(), data + pos, 4);
        received_.push_back(packet);
        if (loopback_)
            pending_.push_back(packet);
    }
    return loopback_ && length >= 4;
}

uint32_t MidiPort::Send(uint8_t* data, uint32_t maxLength) {
    uint32_t n = 0;
    while (!pending_.empty() && n + 4 <= maxLength) {
        std::memcpy(data + n, pending_.front().data(), 4);
        pending_.pop_front();
        n += 4;
    }
    return n;
}

} // namespace vdev
