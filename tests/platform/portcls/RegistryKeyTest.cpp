/*
 * Exercises the registry keys that PcNewRegistryKey hands out, from the calling driver's side down
 * to the text of the hive file. The fixture plugs a device stack over a hive in a state folder;
 * tests open the stack's driver key, work on it or on subkeys, and compare statuses, buffers and
 * the hive itself. Keys passed through Keep are released at teardown, ahead of the stack. Some
 * tests replace the hive midway, which drops the link between a device and its software key while
 * the stored contents remain.
 */
#include "support/StateFolder.h"
#include "support/DeviceStack.h"
#include "support/KernelTest.h"

#include <portcls.h>
#include <sim/SoftwareKeys.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// With the 12 fixed bytes of the partial layout, a complete record of this value takes 128 bytes.
constexpr ULONG kMixerBytes = 116;
// The offset of Data is 12, whereas sizeof the structure is 16 because of trailing padding, so
// sizeof would give wrong record sizes here.
constexpr ULONG kPartialFixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);

// A counted string over a literal, as drivers declare their value names.
UNICODE_STRING Name(const char16_t* text) {
    // The result points at the caller's characters and copies nothing, so the text has to outlive
    // every use of the string; the literals passed in this file do.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text);
    return name;
}

// Byte i is 0xA0 ^ i, so the block starts a0, a1, a2 and no two of its 116 bytes are equal.
// Shifted or truncated data therefore cannot compare equal by chance.
std::vector<uint8_t> MixerBlock() {
    std::vector<uint8_t> block(kMixerBytes);
    for (ULONG i = 0; i < kMixerBytes; ++i)
        block[i] = uint8_t(0xA0 ^ i);
    return block;
}

// Owns the hive, the device stack and the keys a test opens. The hive and the stack are complete
// before the constructor body plugs the device, since members are built first, in the order they
// are declared.
class RegistryKeyTest : public KernelTest {
protected:
    RegistryKeyTest() { stack_.Plug(); }

    // Each pointer in keys_ stands for one reference and gets exactly one Release here. A test
    // that releases a key itself must therefore not pass it to Keep.
    void TearDown() override {
        for (IRegistryKey* key : keys_)
            key->Release();
        stack_.Release();
        KernelTest::TearDown();
    }

    // The driver key of the device stack, released at teardown.
    IRegistryKey* OpenDriverKey(ACCESS_MASK access, ULONG* disposition = nullptr,
                                PDEVICE_OBJECT fdo = nullptr) {
        // A failed open is recorded without stopping the test, and the key can then come back
        // null. Callers that go on to dereference it can stop with ASSERT_NE.
        IRegistryKey* key = nullptr;
        EXPECT_EQ(PcNewRegistryKey(&key, nullptr, DriverRegistryKey, access,
                                   fdo ? fdo : stack_.Fdo(), nullptr, nullptr, 0, disposition),
                  STATUS_SUCCESS);
        return Keep(key);
    }
    // Creates the subkey or opens it if it exists; disposition tells which. Success is expected
    // here, so tests that look for a refusal call NewSubKey directly.
    IRegistryKey* SubKey(IRegistryKey* parent, const char16_t* name, ACCESS_MASK access,
                         ULONG options = REG_OPTION_NON_VOLATILE, ULONG* disposition = nullptr) {
        IRegistryKey* key = nullptr;
        UNICODE_STRING n = Name(name);
        EXPECT_EQ(parent->NewSubKey(&key, nullptr, access, &n, options, disposition),
                  STATUS_SUCCESS);
        return Keep(key);
    }
    // Null is passed through but not stored, so the result of a call that was meant to fail can be
    // handed in as well.
    IRegistryKey* Keep(IRegistryKey* key) {
        if (key)
            keys_.push_back(key);
        return key;
    }

    NTSTATUS Set(IRegistryKey* key, const char16_t* name, ULONG type,
                 const std::vector<uint8_t>& data) {
        // SetValueKey takes a non-const pointer, hence the cast; the expected data stays const for
        // the callers.
        UNICODE_STRING n = Name(name);
        return key->SetValueKey(&n, type, const_cast<uint8_t*>(data.data()), ULONG(data.size()));
    }

    // Swaps in a new hive built from the same folder, so what a test reads afterwards comes from
    // the stored state and not from memory. Links between devices and software keys do not survive
    // this; a test that needs one has to assign it again.
    void ReloadHive() {
        hive_.reset();
        hive_.emplace(folder_.Path());
    }

    sim::RegistryHive& Hive() { return *hive_; }
    DeviceStack& Stack() { return stack_; }
    const StateFolder& Folder() const { return folder_; }

private:
    // The order of these members matters: hive_ is initialised from folder_.Path(), and
    // destruction runs backwards, so the stack goes before the hive and the hive before its
    // folder.
    StateFolder folder_;
    std::optional<sim::RegistryHive> hive_{std::in_place, folder_.Path()};
    DeviceStack stack_{Kernel()};
    std::vector<IRegistryKey*> keys_;
};

// Follows one binary value all the way: written through a subkey, read back through the same key,
// found in the hive text, read from a reloaded hive, and its keys opened again as existing ones.
TEST_F(RegistryKeyTest, AdapterSettingsReachTheSoftwareKeyInTheHiveFile) {
    ULONG disposition = 0;
    IRegistryKey* driverKey = OpenDriverKey(KEY_READ | KEY_WRITE, &disposition);
    ASSERT_NE(driverKey, nullptr);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    // Plugging alone leaves the device without a software key; the open above created it, and the
    // first free number is 0.
    EXPECT_EQ(sim::SoftwareKeyOf(Stack().Pdo()), 0u);
    IRegistryKey* settings =
        SubKey(driverKey, u"Settings", KEY_READ | KEY_WRITE, REG_OPTION_NON_VOLATILE, &disposition);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    ASSERT_EQ(Set(settings, u"Mixer0", REG_BINARY, MixerBlock()), STATUS_SUCCESS);

    // The record needs 12 + 116 = 128 bytes and the buffer has 132, so four 0xEE bytes remain
    // behind it to reveal an overrun.
    std::vector<uint8_t> buffer(kMixerBytes + 16, 0xEE);
    UNICODE_STRING mixer = Name(u"Mixer0");
    ULONG resultLength = 0;
    ASSERT_EQ(settings->QueryValueKey(&mixer, KeyValuePartialInformation, buffer.data(),
                                      ULONG(buffer.size()), &resultLength),
              STATUS_SUCCESS);
    EXPECT_EQ(resultLength, kPartialFixed + kMixerBytes);
    KEY_VALUE_PARTIAL_INFORMATION header;
    // Copying only the 12 fixed bytes into a local keeps the structure access aligned and leaves
    // its padding and Data member out of it.
    std::memcpy(&header, buffer.data(), kPartialFixed);
    EXPECT_EQ(header.Type, ULONG(REG_BINARY));
    EXPECT_EQ(header.DataLength, kMixerBytes);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + kPartialFixed,
                                   buffer.begin() + kPartialFixed + kMixerBytes),
              MixerBlock());
    EXPECT_EQ(buffer[kPartialFixed + kMixerBytes], 0xEE); // nothing written past the record

    UNICODE_STRING missing = Name(u"Mixer9");
    EXPECT_EQ(settings->QueryValueKey(&missing, KeyValuePartialInformation, buffer.data(),
                                      ULONG(buffer.size()), &resultLength),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // 11 bytes cannot hold even the fixed part, yet the required 128 is still reported, which is
    // what lets a driver ask for the size first.
    EXPECT_EQ(settings->QueryValueKey(&mixer, KeyValuePartialInformation, buffer.data(),
                                      kPartialFixed - 1, &resultLength),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(resultLength, kPartialFixed + kMixerBytes);

    // On disk, under the software key.
    const std::u16string settingsPath = sim::SoftwareKeyPath(0) + u"\\Settings";
    EXPECT_TRUE(settingsPath == u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                                u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000\\Settings");
    // The match runs from the line break before the key header to the first bytes of the value, so
    // Mixer0 has to be the first entry directly under that key, not merely somewhere in the file.
    EXPECT_NE(Folder().HiveText().find("\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\"
                                       "Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000\\"
                                       "Settings]\n\"Mixer0\"=hex:a0,a1,a2,"),
              std::string::npos)
        << Folder().HiveText();
    ReloadHive();
    sim::RegistryValue stored;
    ASSERT_EQ(Hive().QueryValue(settingsPath, u"Mixer0", &stored), sim::RegistryStatus::Ok);
    EXPECT_EQ(stored, (sim::RegistryValue{REG_BINARY, MixerBlock()}));

    // The next start of the device opens what is there.
    ASSERT_TRUE(sim::AssignSoftwareKey(Stack().Pdo(), 0) == sim::RegistryStatus::Ok);
    IRegistryKey* again = OpenDriverKey(KEY_READ, &disposition);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    // The key was created as "Settings"; opening it in capitals shows that names match without
    // regard to case.
    SubKey(again, u"SETTINGS", KEY_READ, REG_OPTION_NON_VOLATILE, &disposition);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
}

// How each information class lays out a value named "Mixer0" with the mixer block.
struct LayoutCase {
    // The two sizes split buffer lengths into three ranges: below fixed nothing is written, from
    // fixed up to needed only the fixed part is, and from needed on the whole record is.
    KEY_VALUE_INFORMATION_CLASS informationClass;
    ULONG fixed;  // the fixed part
    ULONG needed; // the whole record
};

// Tries each information class with lengths on both sides of its two limits. For the partial class
// these are 0, 11, 12, 127, 128 and 192.
TEST_F(RegistryKeyTest, ValueInformationFollowsTheBufferSizeRules) {
    IRegistryKey* key = OpenDriverKey(KEY_ALL_ACCESS);
    ASSERT_EQ(Set(key, u"Mixer0", REG_BINARY, MixerBlock()), STATUS_SUCCESS);
    constexpr ULONG kNameBytes = 6 * sizeof(WCHAR);
    constexpr ULONG kFullFixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
    // Data starts at the next multiple of 4 after the name. Here 20 + 12 = 32 is already aligned;
    // a five-character name would end at 30 and also be rounded up to 32.
    constexpr ULONG kFullDataOffset = (kFullFixed + kNameBytes + 3) & ~3u;
    // In numbers, fixed and needed are 12 and 128 for partial, 12 and 24 for basic, and 20 and 148
    // for full information.
    const std::vector<LayoutCase> cases = {
        {KeyValuePartialInformation, kPartialFixed, kPartialFixed + kMixerBytes},
        {KeyValueBasicInformation, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name),
         FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name) + kNameBytes},
        {KeyValueFullInformation, kFullFixed, kFullDataOffset + kMixerBytes},
    };
    UNICODE_STRING mixer = Name(u"Mixer0");
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(int(c.informationClass));
        for (ULONG length : {0u, c.fixed - 1, c.fixed, c.needed - 1, c.needed, c.needed + 64}) {
            SCOPED_TRACE(length);
            // Sized by the record and not by the length passed in, so a write beyond that length
            // lands inside the vector, where the 0xEE check can see it.
            std::vector<uint8_t> buffer(c.needed + 64, 0xEE);
            ULONG resultLength = 0;
            const NTSTATUS status =
                key->QueryValueKey(&mixer, c.informationClass, length ? buffer.data() : nullptr,
                                   length, &resultLength);
            // The required size is the same for every length, including 0 with a null buffer.
            EXPECT_EQ(resultLength, c.needed);
            EXPECT_EQ(status, length < c.fixed    ? STATUS_BUFFER_TOO_SMALL
                              : length < c.needed ? STATUS_BUFFER_OVERFLOW
                                                  : STATUS_SUCCESS);
            // A length of 127 for the partial class yields 12 filled bytes and no partial data.
            // The byte at index 12 must then still be 0xEE, while copied data would have put 0xA0
            // there.
            const ULONG filled = length < c.fixed ? 0 : length < c.needed ? c.fixed : c.needed;
            EXPECT_EQ(buffer[filled], 0xEE);
            if (filled == 0)
                continue;
            // TitleIndex comes first in all three layouts, so Type sits at offset 4 whichever
            // class was asked for.
            ULONG type = 0; // the second ULONG of every class
            std::memcpy(&type, buffer.data() + 4, sizeof type);
            EXPECT_EQ(type, ULONG(REG_BINARY));
            if (filled < c.needed)
                continue;
            // A pointer left null means that the class does not carry that part: partial has no
            // name and basic has no data.
            const uint8_t* data = nullptr;
            const uint8_t* name = nullptr;
            if (c.informationClass == KeyValuePartialInformation) {
                data = buffer.data() + kPartialFixed;
            } else if (c.informationClass == KeyValueBasicInformation) {
                name = buffer.data() + c.fixed;
            } else {
                KEY_VALUE_FULL_INFORMATION full;
                std::memcpy(&full, buffer.data(), kFullFixed);
                EXPECT_EQ(full.DataOffset, kFullDataOffset);
                EXPECT_EQ(full.DataLength, kMixerBytes);
                EXPECT_EQ(full.NameLength, kNameBytes);
                name = buffer.data() + c.fixed;
                data = buffer.data() + full.DataOffset;
            }
            if (data) {
                EXPECT_EQ(std::vector<uint8_t>(data, data + kMixerBytes), MixerBlock());
            }
            if (name) {
                EXPECT_EQ(std::memcmp(name, u"Mixer0", kNameBytes), 0);
            }
        }
    }
}

struct AccessCase {
    const char* operation;
    ACCESS_MASK access;
    NTSTATUS expected;
};

// Each row opens the same driver key with its own access mask and tries one operation. The writer
// key, opened with full access, prepares what the rows rely on.
TEST_F(RegistryKeyTest, KeysDoOnlyWhatTheirAccessAllows) {
    IRegistryKey* writer = OpenDriverKey(KEY_ALL_ACCESS);
    SubKey(writer, u"Existing", KEY_READ);
    ASSERT_EQ(Set(writer, u"Value", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);

    // Order matters for "create subkey": the KEY_READ row has to run while "New" does not exist.
    // After the KEY_WRITE row has made it, read access would be enough to open it, as the "open
    // subkey" row shows.
    const std::vector<AccessCase> cases = {
        {"set", KEY_READ, STATUS_ACCESS_DENIED},
        {"set", KEY_WRITE, STATUS_SUCCESS},
        {"set", GENERIC_WRITE, STATUS_SUCCESS},
        {"query", KEY_WRITE, STATUS_ACCESS_DENIED},
        {"query", KEY_READ, STATUS_SUCCESS},
        {"query", GENERIC_READ, STATUS_SUCCESS},
        {"enumerate values", KEY_WRITE, STATUS_ACCESS_DENIED},
        {"enumerate keys", KEY_QUERY_VALUE, STATUS_ACCESS_DENIED},
        {"enumerate keys", KEY_READ, STATUS_SUCCESS},
        {"create subkey", KEY_READ, STATUS_ACCESS_DENIED},
        {"open subkey", KEY_READ, STATUS_SUCCESS},
        {"create subkey", KEY_WRITE, STATUS_SUCCESS},
        {"delete", KEY_READ | KEY_WRITE, STATUS_ACCESS_DENIED},
    };
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.operation << " with access " << std::hex << c.access);
        IRegistryKey* key = OpenDriverKey(c.access);
        ASSERT_NE(key, nullptr);
        const std::string op = c.operation;
        // 64 bytes hold every record asked for here, so a row cannot end in
        // STATUS_BUFFER_OVERFLOW. The value's partial record, for one, takes 12 + 4 = 16.
        uint8_t buffer[64];
        ULONG resultLength = 0;
        UNICODE_STRING value = Name(u"Value");
        // No row expects this status, so an operation name that matches no branch fails instead of
        // passing unnoticed.
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        if (op == "set") {
            status = Set(key, u"Value", REG_DWORD, {2, 0, 0, 0});
        } else if (op == "query") {
            status = key->QueryValueKey(&value, KeyValuePartialInformation, buffer, sizeof buffer,
                                        &resultLength);
        } else if (op == "enumerate values") {
            status = key->EnumerateValueKey(0, KeyValueBasicInformation, buffer, sizeof buffer,
                                            &resultLength);
        } else if (op == "enumerate keys") {
            status =
                key->EnumerateKey(0, KeyBasicInformation, buffer, sizeof buffer, &resultLength);
        } else if (op == "create subkey" || op == "open subkey") {
            IRegistryKey* sub = nullptr;
            UNICODE_STRING name = Name(op == "open subkey" ? u"Existing" : u"New");
            status = key->NewSubKey(&sub, nullptr, KEY_READ, &name, 0, nullptr);
            // A key must come back exactly when the call succeeds, and a refused call must leave
            // the pointer null.
            EXPECT_EQ(sub != nullptr, NT_SUCCESS(status));
            Keep(sub);
        } else if (op == "delete") {
            // The row's access goes to the doomed subkey itself, because the right to delete is
            // checked on the key being deleted. KEY_READ and KEY_WRITE together do not include it.
            IRegistryKey* sub = SubKey(writer, u"Doomed", c.access);
            status = sub->DeleteKey();
        }
        EXPECT_EQ(status, c.expected);
    }
}

// Subkeys and values are created in reverse alphabetical order on purpose of contrast: subkeys
// come back sorted by name, values in the order they were set.
TEST_F(RegistryKeyTest, EnumerationAndKeyInformation) {
    IRegistryKey* driverKey = OpenDriverKey(KEY_ALL_ACCESS);
    IRegistryKey* settings = SubKey(driverKey, u"Settings", KEY_ALL_ACCESS);
    SubKey(driverKey, u"Alpha", KEY_READ);
    ASSERT_EQ(Set(settings, u"Mixer1", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
    ASSERT_EQ(Set(settings, u"Mixer0", REG_DWORD, {0, 0, 0, 0}), STATUS_SUCCESS);

    std::vector<uint8_t> buffer(256);
    ULONG resultLength = 0;
    // In both basic layouts the name's length, in bytes, is the ULONG right before the name: at
    // offset 12 for keys and 8 for values. The name has no terminator to rely on, so that length
    // bounds the string.
    auto basicName = [&](ULONG nameOffset) {
        ULONG bytes = 0;
        std::memcpy(&bytes, buffer.data() + nameOffset - 4, sizeof bytes);
        return std::u16string(reinterpret_cast<const char16_t*>(buffer.data() + nameOffset),
                              bytes / sizeof(WCHAR));
    };
    constexpr ULONG kKeyName = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
    constexpr ULONG kValueName = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);

    std::vector<std::u16string> keys;
    for (ULONG i = 0;; ++i) {
        const NTSTATUS status = driverKey->EnumerateKey(i, KeyBasicInformation, buffer.data(),
                                                        ULONG(buffer.size()), &resultLength);
        if (status == STATUS_NO_MORE_ENTRIES)
            break;
        // Any other status leaves the test here, so an enumeration that keeps failing cannot loop
        // forever.
        ASSERT_EQ(status, STATUS_SUCCESS);
        keys.push_back(basicName(kKeyName));
    }
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"Settings"}));

    std::vector<std::u16string> values;
    for (ULONG i = 0;; ++i) {
        const NTSTATUS status = settings->EnumerateValueKey(
            i, KeyValueBasicInformation, buffer.data(), ULONG(buffer.size()), &resultLength);
        if (status == STATUS_NO_MORE_ENTRIES)
            break;
        ASSERT_EQ(status, STATUS_SUCCESS);
        values.push_back(basicName(kValueName));
    }
    EXPECT_EQ(values, (std::vector<std::u16string>{u"Mixer1", u"Mixer0"}));

    ASSERT_EQ(
        settings->QueryKey(KeyBasicInformation, buffer.data(), ULONG(buffer.size()), &resultLength),
        STATUS_SUCCESS);
    EXPECT_EQ(basicName(kKeyName), u"Settings");
    // The name starts at offset 16 and "Settings" takes 16 bytes, 32 in total without a
    // terminator.
    EXPECT_EQ(resultLength, kKeyName + 8 * sizeof(WCHAR));
    EXPECT_EQ(settings->QueryKey(KeyBasicInformation, buffer.data(), kKeyName - 1, &resultLength),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(
        settings->QueryKey(KeyFullInformation, buffer.data(), ULONG(buffer.size()), &resultLength),
        STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(settings->QueryRegistryValues(nullptr, nullptr), STATUS_NOT_IMPLEMENTED);
}

TEST_F(RegistryKeyTest, VolatileSubKeysStayOutOfTheHiveFile) {
    IRegistryKey* driverKey = OpenDriverKey(KEY_ALL_ACCESS);
    IRegistryKey* session = SubKey(driverKey, u"Session", KEY_ALL_ACCESS, REG_OPTION_VOLATILE);
    ASSERT_EQ(Set(session, u"Clients", REG_DWORD, {3, 0, 0, 0}), STATUS_SUCCESS);
    IRegistryKey* child = nullptr;
    UNICODE_STRING name = Name(u"Persistent");
    // A volatile key cannot hold a persistent one, as the child would outlive its parent in the
    // file.
    EXPECT_EQ(
        session->NewSubKey(&child, nullptr, KEY_READ, &name, REG_OPTION_NON_VOLATILE, nullptr),
        STATUS_CHILD_MUST_BE_VOLATILE);
    EXPECT_EQ(child, nullptr);
    // Only the last part of a path may be created; the absent "Missing" is not made along the way.
    UNICODE_STRING nested = Name(u"Missing\\Child");
    EXPECT_EQ(driverKey->NewSubKey(&child, nullptr, KEY_READ, &nested, 0, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);

    EXPECT_EQ(Folder().HiveText().find("Session"), std::string::npos);
    // Shows that the driver key did reach the file, so the search for "Session" above did not come
    // up empty just because nothing was written.
    EXPECT_NE(Folder().HiveText().find("\\0000]"), std::string::npos);
}

TEST_F(RegistryKeyTest, DeletedKeysRefuseFurtherUse) {
    IRegistryKey* driverKey = OpenDriverKey(KEY_ALL_ACCESS);
    IRegistryKey* settings = SubKey(driverKey, u"Settings", KEY_ALL_ACCESS);
    // The driver key still has the Settings subkey, and a key with subkeys cannot be deleted.
    EXPECT_EQ(driverKey->DeleteKey(), STATUS_CANNOT_DELETE);
    EXPECT_EQ(settings->DeleteKey(), STATUS_SUCCESS);
    EXPECT_EQ(Set(settings, u"Mixer0", REG_BINARY, MixerBlock()), STATUS_KEY_DELETED);
    // The same name made again is a new key: the deleted one stays deleted.
    SubKey(driverKey, u"Settings", KEY_ALL_ACCESS);
    uint8_t buffer[64];
    ULONG resultLength = 0;
    EXPECT_EQ(settings->QueryKey(KeyBasicInformation, buffer, sizeof buffer, &resultLength),
              STATUS_KEY_DELETED);
    EXPECT_EQ(settings->DeleteKey(), STATUS_KEY_DELETED);
    // The second DeleteKey on the old object must not have removed the new key of the same name.
    EXPECT_TRUE(Hive().KeyExists(sim::SoftwareKeyPath(0) + u"\\Settings"));
}

// Uses a raw pointer and no Keep, because the test counts references down to zero itself.
TEST_F(RegistryKeyTest, ReferenceCountingAndInterfaces) {
    IRegistryKey* key = nullptr;
    ASSERT_EQ(PcNewRegistryKey(&key, nullptr, DriverRegistryKey, KEY_READ, Stack().Fdo(), nullptr,
                               nullptr, 0, nullptr),
              STATUS_SUCCESS);
    PVOID unknown = nullptr;
    ASSERT_EQ(key->QueryInterface(IID_IUnknown, &unknown), STATUS_SUCCESS);
    EXPECT_EQ(unknown, static_cast<IUnknown*>(key));
    PVOID registryKey = nullptr;
    ASSERT_EQ(key->QueryInterface(IID_IRegistryKey, &registryKey), STATUS_SUCCESS);
    EXPECT_EQ(registryKey, key);
    // Starts out non-null so that the check below proves the failed query cleared it.
    PVOID power = &power;
    EXPECT_EQ(key->QueryInterface(IID_IAdapterPowerManagement, &power), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(power, nullptr);
    // One reference from creation and one from each successful query make 3, so AddRef returns 4.
    // The failed query added none.
    EXPECT_EQ(key->AddRef(), 4u);
    EXPECT_EQ(key->Release(), 3u);
    EXPECT_EQ(key->Release(), 2u);
    EXPECT_EQ(key->Release(), 1u);
    EXPECT_EQ(key->Release(), 0u); // gone; the sanitizer build sees a leak or a double free
}

TEST_F(RegistryKeyTest, EachDeviceKeepsItsOwnSoftwareKey) {
    // Two more devices, as bare stacks: a PDO with a function device above it.
    PDRIVER_OBJECT bus = Kernel().CreateDriverObject(u"\\Driver\\TESTBUS");
    PDEVICE_OBJECT pdo[2] = {};
    PDEVICE_OBJECT fdo[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo[i]),
                  STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo[i]),
                  STATUS_SUCCESS);
        // Attaching returns the device that was on top before, here the bare PDO.
        ASSERT_EQ(IoAttachDeviceToDeviceStack(fdo[i], pdo[i]), pdo[i]);
    }
    // A key left by an earlier boot is not handed out again.
    ASSERT_EQ(Hive().CreateKey(sim::SoftwareKeyPath(0)), sim::RegistryStatus::Ok);
    ASSERT_EQ(sim::AssignSoftwareKey(pdo[1], 7), sim::RegistryStatus::Ok);

    // Number 0 is taken by the leftover key, so fdo[0] gets 1 and the plugged stack 2. fdo[1]
    // keeps its assigned 7, and the second open for fdo[0] finds 1 again instead of using up
    // another number.
    OpenDriverKey(KEY_READ, nullptr, fdo[0]);
    OpenDriverKey(KEY_READ, nullptr, Stack().Fdo());
    OpenDriverKey(KEY_READ, nullptr, fdo[1]);
    OpenDriverKey(KEY_READ, nullptr, fdo[0]);
    EXPECT_EQ(sim::SoftwareKeyOf(pdo[0]), 1u);
    EXPECT_EQ(sim::SoftwareKeyOf(Stack().Pdo()), 2u);
    EXPECT_EQ(sim::SoftwareKeyOf(pdo[1]), 7u);
    EXPECT_TRUE(Hive().KeyExists(sim::SoftwareKeyPath(7)));
    // Software key names have four digits, as in \0000, so 9999 is the highest that fits.
    EXPECT_EQ(sim::AssignSoftwareKey(pdo[1], 10000), sim::RegistryStatus::InvalidName);

    // A new hive (another machine) knows none of them.
    ReloadHive();
    EXPECT_EQ(sim::SoftwareKeyOf(pdo[0]), std::nullopt);

    for (int i = 0; i < 2; ++i) {
        // IoDetachDevice takes the lower device. The pair is separated before either is deleted,
        // and the driver object goes after all its devices.
        IoDetachDevice(pdo[i]);
        IoDeleteDevice(fdo[i]);
        IoDeleteDevice(pdo[i]);
    }
    Kernel().DeleteDriverObject(bus);
}

TEST_F(RegistryKeyTest, OnlyTheDriverKeyAtPassiveLevel) {
    // Aligned storage that only supplies a non-null starting pointer; it is never used as a key.
    alignas(IRegistryKey*) static char notAKey[sizeof(void*)];
    IRegistryKey* key = reinterpret_cast<IRegistryKey*>(notAKey); // overwritten with null
    EXPECT_EQ(PcNewRegistryKey(&key, nullptr, DeviceRegistryKey, KEY_READ, Stack().Fdo(), nullptr,
                               nullptr, 0, nullptr),
              STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(PcNewRegistryKey(&key, nullptr, DriverRegistryKey, KEY_READ, nullptr, nullptr,
                               nullptr, 0, nullptr),
              STATUS_INVALID_PARAMETER);

    // Announced before the call that causes it, so the fixture treats the paged code report as
    // expected.
    ExpectViolation(sim::ViolationKind::PagedCode);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Only this call runs at the raised level. Its status is held in a local and checked once the
    // old IRQL is back.
    const NTSTATUS status = PcNewRegistryKey(&key, nullptr, DriverRegistryKey, KEY_READ,
                                             Stack().Fdo(), nullptr, nullptr, 0, nullptr);
    KeLowerIrql(old);
    EXPECT_EQ(status, STATUS_SUCCESS); // reported, and carried on as the verifier lets it
    Keep(key);
    // Has to stop the test on a mismatch, because the next line indexes the first violation.
    ASSERT_EQ(Violations().size(), 1u);
    EXPECT_NE(Violations()[0].message.find("PcNewRegistryKey"), std::string::npos)
        << Violations()[0].message;
}

} // namespace
