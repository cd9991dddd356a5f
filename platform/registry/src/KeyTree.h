// The hive's tree of keys and the name rules shared by the hive and its file.
#pragma once

#include <sim/RegistryHive.h>

#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct RegistryHive::Key {
    std::u16string name;
    bool isVolatile = false;
    std::vector<Key> subKeys;                     // in case-insensitive name order
    std::vector<RegistryHive::NamedValue> values; // in the order first set
};

// The registry's limits on name lengths, in characters.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;

bool SameName(std::u16string_view a, std::u16string_view b);
// No control characters and every surrogate paired: text the hive file can
// show as it is.
bool IsPlainText(std::u16string_view text);
bool IsValidKeyName(std::u16string_view name);
bool IsValidValueName(std::u16string_view name);

// Splits at backslashes; empty components are kept so that callers refuse them.
std::vector<std::u16string_view> SplitPath(std::u16string_view path);

RegistryHive::Key* FindSubKey(RegistryHive::Key& key, std::u16string_view name);
// Inserts in name order; the caller has checked that the name is free.
RegistryHive::Key& AddSubKey(RegistryHive::Key& parent, std::u16string_view name, bool isVolatile);
RegistryHive::NamedValue* FindValue(RegistryHive::Key& key, std::u16string_view name);
// Replaces the data of an existing value (keeping its name's case) or appends it.
void PutValue(RegistryHive::Key& key, std::u16string_view name, RegistryValue value);

} // namespace sim
