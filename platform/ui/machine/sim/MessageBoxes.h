// The machine's view of the message boxes programs show: each is recorded
// (and handed to a printer, such as the rig's) and answered at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sim {

struct MessageBoxRecord {
    std::string caption;
    std::string text;
    unsigned type; // MB_* flags
};

std::vector<MessageBoxRecord> MessageBoxes();
void ClearMessageBoxes();
// The answer of the following boxes; 0 restores the default (IDOK, or IDYES
// for a yes/no box).
void SetMessageBoxAnswer(int answer);
void SetMessageBoxPrinter(std::function<void(const MessageBoxRecord&)> printer);

} // namespace sim
