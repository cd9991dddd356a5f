// The hive file: the .reg text format read into a key tree and written back.
#pragma once

#include "KeyTree.h"

#include <string>
#include <string_view>

namespace sim {

constexpr std::string_view kHiveHeader = "Windows Registry Editor Version 5.00";

// Reads UTF-8 (with or without a byte-order mark) or UTF-16LE with its mark,
// as exported by the platform's registry editor. Throws std::runtime_error
// "<source>:<line>: <fault>" on malformed input.
void ParseHiveText(std::string_view text, const std::string& source, RegistryHive::Key& root);

// UTF-8, one section per persistent key, parents before children.
std::string FormatHiveText(const RegistryHive::Key& root);

} // namespace sim
