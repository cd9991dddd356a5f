/*
 * Supplies the name rules and the single-level lookups and edits on the key tree. Searching and
 * ordering share one folding, so names differing only in ASCII case count as the same. Pointers
 * returned by a search hold only until the vector they point into changes.
 */
#include "KeyTree.h"

#include <algorithm>

namespace sim {
namespace {

// Folds ASCII letters only: 'k' (0x6B) becomes 'K' (0x4B), while 'é' stays distinct from 'É'.
char16_t Fold(char16_t c) {
    return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c;
}

bool NameLess(std::u16string_view a, std::u16string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char16_t x, char16_t y) { return Fold(x) < Fold(y); });
}

} // namespace

bool IsPlainText(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // A low surrogate met here has no partner, since a valid pair is stepped over below.
        if (c < 0x20 || (c >= 0xDC00 && c <= 0xDFFF))
            return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            ++i;
        }
    }
    return true;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char16_t x, char16_t y) { return Fold(x) == Fold(y); });
}

bool IsValidKeyName(std::u16string_view name) {
    return !name.empty() && name.size() <= kMaxKeyNameLength &&
           name.find(u'\\') == std::u16string_view::npos && IsPlainText(name);
}

// Unlike a key name, a value name may be empty or hold backslashes.
bool IsValidValueName(std::u16string_view name) {
    return name.size() <= kMaxValueNameLength && IsPlainText(name);
}

// The parts are views into the caller's text. "A\" gives "A" and an empty part; an empty path
// gives one empty part.
std::vector<std::u16string_view> SplitPath(std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    for (;;) {
        const std::size_t slash = path.find(u'\\');
        parts.push_back(path.substr(0, slash));
        if (slash == std::u16string_view::npos)
            return parts;
        path.remove_prefix(slash + 1);
    }
}

RegistryHive::Key* FindSubKey(RegistryHive::Key& key, std::u16string_view name) {
    for (RegistryHive::Key& sub : key.subKeys)
        if (SameName(sub.name, name))
            return &sub;
    return nullptr;
}

// Stops at the first sibling that sorts after the name, so "b" lands between "A" and "C".
// Inserting may move siblings, which invalidates earlier pointers to them.
RegistryHive::Key& AddSubKey(RegistryHive::Key& parent, std::u16string_view name, bool isVolatile) {
    auto at = std::find_if(parent.subKeys.begin(), parent.subKeys.end(),
                           [&](const RegistryHive::Key& k) { return NameLess(name, k.name); });
    RegistryHive::Key key;
    key.name = name;
    key.isVolatile = isVolatile;
    return *parent.subKeys.insert(at, std::move(key));
}

RegistryHive::NamedValue* FindValue(RegistryHive::Key& key, std::u16string_view name) {
    for (RegistryHive::NamedValue& v : key.values)
        if (SameName(v.name, name))
            return &v;
    return nullptr;
}

void PutValue(RegistryHive::Key& key, std::u16string_view name, RegistryValue value) {
    if (RegistryHive::NamedValue* existing = FindValue(key, name))
        existing->value = std::move(value);
    else
        key.values.push_back({std::u16string(name), std::move(value)});
}

} // namespace sim
