// What the panel's process and the display that shows its window share: the input to replay
// and the last frame. The display runs on a thread of its own (PanelWindow.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vdactl {

constexpr int PanelSize = 500;

struct DisplayBridge {
    enum class Kind { Down, Move, Up, Wheel, Key, TrayMenu, TrayClick, Quit };
    struct Event {
        Kind kind;
        int x = 0, y = 0, value = 0;
    };
    void Push(Event event) {
        std::lock_guard guard(lock);
        events.push_back(event);
    }

    std::mutex lock;
    std::deque<Event> events;
    std::vector<uint32_t> frame = std::vector<uint32_t>(PanelSize * PanelSize);
    bool frameReady = false;
    std::atomic<bool> done{false};
    // A screenshot asked for and not yet written (or given up): the run waits for it, however
    // slowly a loaded machine brings the window up.
    std::atomic<bool> shotPending{false};
};

// Shows the panel until `bridge.done`, writing the window's pixels to `screenshot` (a PNG) when
// one is named. 0, or 2 when no window can be opened (said on stderr).
using Display = int (*)(DisplayBridge& bridge, const std::string& screenshot);

} // namespace vdactl
