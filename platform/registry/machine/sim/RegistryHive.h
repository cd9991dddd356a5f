// The machine's registry: one tree of keys with typed values, kept in a state
// folder as a .reg text file and rewritten atomically on every change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Value types as the registry numbers them. Any other number is kept as raw
// bytes too.
namespace reg {
constexpr uint32_t None = 0;
constexpr uint32_t Sz = 1;
constexpr uint32_t ExpandSz = 2;
constexpr uint32_t Binary = 3;
constexpr uint32_t Dword = 4;
constexpr uint32_t MultiSz = 7;
} // namespace reg

// Data are the bytes the registry stores: strings as UTF-16LE with their
// terminating null, as the platform's callers write them.
struct RegistryValue {
    uint32_t type = reg::None;
    std::vector<uint8_t> data;

    bool operator==(const RegistryValue&) const = default;
};

enum class RegistryStatus {
    Ok,
    KeyNotFound,
    ValueNotFound,
    InvalidName,         // empty component, control character or too long
    HasSubKeys,          // DeleteKey on a key with subkeys
    ChildMustBeVolatile, // a persistent key under a volatile one
    WriteFailed,         // the hive file could not be replaced; nothing changed
};

// Paths are full key names, components separated by backslashes, starting at
// a root key: u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor". Key and value names
// compare case-insensitively (ASCII letters) and keep the case they were
// created with. An empty value name is the key's default value.
class RegistryHive {
public:
    static constexpr const char* kFileName = "registry.reg";

    // Loads <stateDir>/registry.reg when it exists (the folder is created when
    // missing) and becomes the machine's hive. A malformed file is refused
    // with std::runtime_error naming the file, the line and the fault; a
    // folder that cannot be written, or something other than a file in the
    // hive file's place, with one naming the folder or the file.
    explicit RegistryHive(const std::filesystem::path& stateDir);
    ~RegistryHive();
    RegistryHive(const RegistryHive&) = delete;
    RegistryHive& operator=(const RegistryHive&) = delete;

    // The machine's hive; a clear error (and abort) when there is none.
    static RegistryHive& Current(const char* caller);
    // Distinct for every hive built in this process, so state kept beside a
    // hive can tell which one it belongs to.
    uint64_t Serial() const { return serial_; }

    const std::filesystem::path& File() const { return file_; }

    // Creates the key and any missing parents (parents are volatile only when
    // their own parent is). `created` says whether the key itself was new.
    RegistryStatus CreateKey(std::u16string_view path, bool isVolatile = false,
                             bool* created = nullptr);
    bool KeyExists(std::u16string_view path) const;
    bool IsVolatile(std::u16string_view path) const;
    // DeleteKey refuses a key with subkeys; DeleteTree takes them along.
    RegistryStatus DeleteKey(std::u16string_view path);
    RegistryStatus DeleteTree(std::u16string_view path);

    RegistryStatus SetValue(std::u16string_view path, std::u16string_view name,
                            RegistryValue value);
    RegistryStatus QueryValue(std::u16string_view path, std::u16string_view name,
                              RegistryValue* value) const;
    RegistryStatus DeleteValue(std::u16string_view path, std::u16string_view name);

    // Subkey names in case-insensitive order, values in the order they were
    // first set; nullopt when the key does not exist.
    std::optional<std::vector<std::u16string>> SubKeys(std::u16string_view path) const;
    struct NamedValue {
        std::u16string name;
        RegistryValue value;
    };
    std::optional<std::vector<NamedValue>> Values(std::u16string_view path) const;

    // Fault injection: the next write of the hive file stops after `bytes`
    // bytes, as a crash would stop it (the torn temporary file stays).
    void FailNextWriteAfter(std::size_t bytes);
    // The disk is full but for `bytes`: a hive file larger than that is
    // written as far as it fits and then fails with ENOSPC, as write(2) fails
    // on a full disk. nullopt: the disk has room again.
    void LimitFreeSpace(std::optional<std::size_t> bytes);

    // A change that cannot be made durable is not made: its call returns
    // WriteFailed and the hive on disk stays whole. The last such failure,
    // naming the file and the reason ("<file>: cannot be written: No space
    // left on device"), for the machine's owner to report.
    std::optional<std::string> WriteError() const;

    struct Key; // a node of the tree, known to the hive's own sources only

private:
    Key* Find(std::u16string_view path) const;
    // Writes the tree atomically; on failure restores `before` and reports it.
    RegistryStatus Commit(Key before);

    std::filesystem::path file_;
    uint64_t serial_;
    mutable std::mutex mutex_;
    std::unique_ptr<Key> root_; // holds the root keys (HKEY_LOCAL_MACHINE ...)
    std::optional<std::size_t> failWriteAfter_;
    std::optional<std::size_t> freeSpace_;
    std::optional<std::string> writeError_;
};

} // namespace sim
