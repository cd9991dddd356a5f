/*
 * Drives the registry hive through its public calls and compares three views of it: what queries
 * return, what the file says, and what is left after a reload. Changes reach the file as they are
 * made, so Reload() can drop the hive object and build a new one from disk without a separate
 * save. Tests of failing writes make a write break off or run out of room, then expect file and
 * memory both to hold the old state. The helpers build values byte by byte, as the hive keeps a
 * type number and raw bytes.
 */
#include "HiveFolder.h"

#include <string>
#include <vector>

using sim::RegistryStatus;
using sim::RegistryValue;
namespace reg = sim::reg;

namespace {

constexpr std::u16string_view kKey = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product";

// Low byte first and without a terminator, so callers can also build strings that lack their null
// or hold several.
std::vector<uint8_t> Utf16(std::u16string_view text) {
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(uint8_t(c));
        bytes.push_back(uint8_t(c >> 8));
    }
    return bytes;
}
// A string value as the platform stores it: UTF-16LE with its null.
RegistryValue Text(uint32_t type, std::u16string_view text) {
    return {type, Utf16(std::u16string(text) + u'\0')};
}
// Low byte first: 48000 is 0xBB80 and becomes 80 bb 00 00.
RegistryValue Dword(uint32_t d) {
    return {reg::Dword, {uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)}};
}
// A pattern that differs from byte to byte, so lost or swapped bytes show: 0, 7, 14 and so on,
// wrapping at 256, which makes byte 37 a 3 (259 - 256).
std::vector<uint8_t> Counting(std::size_t n) {
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = uint8_t(i * 7);
    return bytes;
}

// Ties a value to the exact text expected for it, so the reload test and the file test work from
// the same table.
struct ValueCase {
    std::u16string name;
    RegistryValue value;
    std::string line; // how the hive file shows it
};

// The order of the rows matters, since the reload test compares by index. Names must stay distinct
// even when case is ignored, or one row would overwrite another.
const std::vector<ValueCase>& ValueCases() {
    // The short forms need data that fits them: a quoted string has exactly one null, at its end,
    // and no line break, and dword: has four bytes. Other data falls back to hex with the type in
    // hexadecimal, so type 11 becomes hex(b), and plain hex: stands for binary. The "Multi" text
    // is given its length of 5 because its embedded nulls would otherwise end it after the first
    // letter.
    static const std::vector<ValueCase> cases = {
        {u"", Text(reg::Sz, u"default"), "@=\"default\""},
        {u"Name", Text(reg::Sz, u"VARDEN Audio"), "\"Name\"=\"VARDEN Audio\""},
        {u"Empty", Text(reg::Sz, u""), "\"Empty\"=\"\""},
        {u"Path \"quoted\" \\", Text(reg::Sz, u"C:\\Program Files\\\"x\""),
         "\"Path \\\"quoted\\\" \\\\\"=\"C:\\\\Program Files\\\\\\\"x\\\"\""},
        {u"Unicode", Text(reg::Sz, u"caf\u00e9 \U0001F3B5"),
         "\"Unicode\"=\"caf\xC3\xA9 \xF0\x9F\x8E\xB5\""},
        // Strings the quoted form cannot carry keep their bytes.
        {u"Lines", Text(reg::Sz, u"a\nb"), "\"Lines\"=hex(1):61,00,0a,00,62,00,00,00"},
        {u"Unterminated", {reg::Sz, Utf16(u"ab")}, "\"Unterminated\"=hex(1):61,00,62,00"},
        {u"Odd", {reg::Sz, {0x41, 0x00, 0x00}}, "\"Odd\"=hex(1):41,00,00"},
        {u"Expand", Text(reg::ExpandSz, u"%A%"), "\"Expand\"=hex(2):25,00,41,00,25,00,00,00"},
        {u"Multi",
         {reg::MultiSz, Utf16(std::u16string(u"a\0b\0\0", 5))},
         "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00"},
        {u"Rate", Dword(48000), "\"Rate\"=dword:0000bb80"},
        {u"Short dword", {reg::Dword, {1, 2}}, "\"Short dword\"=hex(4):01,02"},
        {u"Blob", {reg::Binary, {0x00, 0xff, 0x10}}, "\"Blob\"=hex:00,ff,10"},
        {u"No bytes", {reg::Binary, {}}, "\"No bytes\"=hex:"},
        {u"Nothing", {reg::None, {}}, "\"Nothing\"=hex(0):"},
        {u"Qword", {11, {1, 2, 3, 4, 5, 6, 7, 8}}, "\"Qword\"=hex(b):01,02,03,04,05,06,07,08"},
        {u"Big type", {0x12345678, {9}}, "\"Big type\"=hex(12345678):09"},
    };
    return cases;
}

class RegistryHiveTest : public HiveFolder {};

TEST_F(RegistryHiveTest, EveryValueTypeSurvivesAReload) {
    ASSERT_EQ(Hive().CreateKey(kKey), RegistryStatus::Ok);
    for (const ValueCase& c : ValueCases())
        ASSERT_EQ(Hive().SetValue(kKey, c.name, c.value), RegistryStatus::Ok);
    // Each byte takes three columns with its comma, so 300 bytes need some 900 columns and have to
    // be joined again from many lines.
    const std::vector<uint8_t> mixer = Counting(300); // several continuation lines
    ASSERT_EQ(Hive().SetValue(kKey, u"Mixer0", {reg::Binary, mixer}), RegistryStatus::Ok);

    // From here on the values come from the file, as the hive that was given them is gone.
    Reload();
    const auto values = Hive().Values(kKey);
    ASSERT_TRUE(values);
    // The extra one is Mixer0. It was set last, so the table's rows keep the indexes 0 to size -
    // 1.
    ASSERT_EQ(values->size(), ValueCases().size() + 1);
    for (std::size_t i = 0; i < ValueCases().size(); ++i) {
        SCOPED_TRACE(testing::Message() << "value " << i);
        EXPECT_TRUE((*values)[i].name == ValueCases()[i].name);
        EXPECT_EQ((*values)[i].value, ValueCases()[i].value);
    }
    RegistryValue read;
    ASSERT_EQ(Hive().QueryValue(kKey, u"Mixer0", &read), RegistryStatus::Ok);
    EXPECT_EQ(read, (RegistryValue{reg::Binary, mixer}));
}

TEST_F(RegistryHiveTest, FileShowsValuesInTheRegFormat) {
    ASSERT_EQ(Hive().CreateKey(kKey), RegistryStatus::Ok);
    for (const ValueCase& c : ValueCases())
        ASSERT_EQ(Hive().SetValue(kKey, c.name, c.value), RegistryStatus::Ok);
    ASSERT_EQ(Hive().SetValue(kKey, u"Mixer0", {reg::Binary, Counting(40)}), RegistryStatus::Ok);

    const std::string text = FileText();
    // Parents that were made on the way get sections of their own, each ahead of its children,
    // with a blank line in between.
    EXPECT_TRUE(text.starts_with("Windows Registry Editor Version 5.00\n\n"
                                 "[HKEY_LOCAL_MACHINE]\n\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\n\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product]\n"))
        << text;
    // The line breaks on both sides make the whole line match; a correct start with something
    // after it would not be found.
    for (const ValueCase& c : ValueCases())
        EXPECT_NE(text.find("\n" + c.line + "\n"), std::string::npos) << c.line << "\n" << text;
    // Long data break after a comma onto indented lines of at most 80 columns.
    EXPECT_NE(text.find("\"Mixer0\"=hex:00,07,0e,15,1c,23,2a,31,38,3f,46,4d,54,5b,62,69,70,77,"
                        "7e,85,8c,\\\n  93,9a,"),
              std::string::npos)
        << text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 80u) << line;
}

TEST_F(RegistryHiveTest, KeysSurviveAReloadButVolatileOnesDoNot) {
    bool created = false;
    ASSERT_EQ(Hive().CreateKey(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Empty", false, &created),
              RegistryStatus::Ok);
    EXPECT_TRUE(created);
    ASSERT_EQ(Hive().CreateKey(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone", true), RegistryStatus::Ok);
    ASSERT_EQ(Hive().CreateKey(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone\\Child", true),
              RegistryStatus::Ok);
    EXPECT_TRUE(Hive().IsVolatile(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone\\Child"));
    // Without the second argument the key is persistent. It could not be stored under a parent
    // that is absent from the file, so it is refused and not made.
    EXPECT_EQ(Hive().CreateKey(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone\\Persistent"),
              RegistryStatus::ChildMustBeVolatile);
    EXPECT_FALSE(Hive().KeyExists(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone\\Persistent"));
    // A persistent parent made on the way to a volatile key is kept.
    ASSERT_EQ(Hive().CreateKey(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept\\Session", true),
              RegistryStatus::Ok);
    // A volatile key takes values like any other. They go with the key at the reload.
    ASSERT_EQ(Hive().SetValue(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone", u"v", Dword(1)),
              RegistryStatus::Ok);

    Reload();
    EXPECT_TRUE(Hive().KeyExists(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Empty"));
    EXPECT_TRUE(Hive().KeyExists(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept"));
    EXPECT_FALSE(Hive().KeyExists(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept\\Session"));
    EXPECT_FALSE(Hive().KeyExists(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone"));
    // Set to the opposite of the expected answer, so the check fails if the call leaves the flag
    // untouched.
    created = true;
    ASSERT_EQ(Hive().CreateKey(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Empty", false, &created),
              RegistryStatus::Ok);
    EXPECT_FALSE(created);
}

TEST_F(RegistryHiveTest, NamesCompareCaseInsensitivelyAndKeepTheirCase) {
    ASSERT_EQ(Hive().CreateKey(u"HKEY_LOCAL_MACHINE\\Software\\Vendor"), RegistryStatus::Ok);
    bool created = true;
    ASSERT_EQ(Hive().CreateKey(u"hkey_local_machine\\SOFTWARE\\vendor", false, &created),
              RegistryStatus::Ok);
    EXPECT_FALSE(created);
    ASSERT_EQ(Hive().SetValue(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\VENDOR", u"Mixer0", Dword(1)),
              RegistryStatus::Ok);
    // Key and value are both spelled differently from before, yet this replaces the data of the
    // value set above instead of adding a second one.
    ASSERT_EQ(Hive().SetValue(u"HKEY_LOCAL_MACHINE\\software\\vendor", u"MIXER0", Dword(2)),
              RegistryStatus::Ok);

    RegistryValue read;
    ASSERT_EQ(Hive().QueryValue(u"Hkey_Local_Machine\\Software\\Vendor", u"mixer0", &read),
              RegistryStatus::Ok);
    EXPECT_EQ(read, Dword(2));
    const auto values = Hive().Values(u"HKEY_LOCAL_MACHINE\\Software\\Vendor");
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), 1u);
    // The first spelling stays, for the value as for the key below, while the data is that of the
    // last write.
    EXPECT_TRUE(values->front().name == u"Mixer0");
    EXPECT_EQ(*Hive().SubKeys(u"HKEY_LOCAL_MACHINE"), std::vector<std::u16string>{u"Software"});
    EXPECT_NE(FileText().find("[HKEY_LOCAL_MACHINE\\Software\\Vendor]\n\"Mixer0\"=dword:00000002"),
              std::string::npos);
}

TEST_F(RegistryHiveTest, SubKeysEnumerateInNameOrderAndValuesInTheOrderSet) {
    for (std::u16string name : {u"b", u"C", u"a", u"B2"})
        ASSERT_EQ(Hive().CreateKey(u"HKEY_LOCAL_MACHINE\\K\\" + name), RegistryStatus::Ok);
    for (std::u16string name : {u"z", u"A", u"m"})
        ASSERT_EQ(Hive().SetValue(u"HKEY_LOCAL_MACHINE\\K", name, Dword(0)), RegistryStatus::Ok);

    // Pass 0 looks at the hive as built in memory. The reload in the loop's step then makes pass 1
    // look at the one read from the file, so both must give the same order.
    for (int pass = 0; pass < 2; ++pass, Reload()) {
        // Order without regard to case: b comes before B2 as its prefix, and C after both. By
        // plain character codes the capitals would come first, giving B2, C, a, b.
        EXPECT_EQ(*Hive().SubKeys(u"HKEY_LOCAL_MACHINE\\K"),
                  (std::vector<std::u16string>{u"a", u"b", u"B2", u"C"}));
        const auto values = Hive().Values(u"HKEY_LOCAL_MACHINE\\K");
        ASSERT_TRUE(values);
        std::vector<std::u16string> names;
        for (const auto& v : *values)
            names.push_back(v.name);
        EXPECT_EQ(names, (std::vector<std::u16string>{u"z", u"A", u"m"}));
    }
    // A missing key gives no list at all, which differs from the empty list of a key that has no
    // subkeys.
    EXPECT_FALSE(Hive().SubKeys(u"HKEY_LOCAL_MACHINE\\Missing"));
    EXPECT_FALSE(Hive().Values(u"HKEY_LOCAL_MACHINE\\Missing"));
}

TEST_F(RegistryHiveTest, DeletingKeysAndValues) {
    const std::u16string parent = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor";
    ASSERT_EQ(Hive().CreateKey(parent + u"\\A\\Deep"), RegistryStatus::Ok);
    ASSERT_EQ(Hive().CreateKey(parent + u"\\B"), RegistryStatus::Ok);
    ASSERT_EQ(Hive().SetValue(parent, u"Keep", Dword(1)), RegistryStatus::Ok);
    ASSERT_EQ(Hive().SetValue(parent, u"Drop", Dword(2)), RegistryStatus::Ok);

    // A still holds Deep, and DeleteKey refuses a key with subkeys; DeleteTree below takes both.
    EXPECT_EQ(Hive().DeleteKey(parent + u"\\A"), RegistryStatus::HasSubKeys);
    // The lower-case name reaches B, so the next call, with the original spelling, finds nothing
    // left to delete.
    EXPECT_EQ(Hive().DeleteKey(parent + u"\\b"), RegistryStatus::Ok);
    EXPECT_EQ(Hive().DeleteKey(parent + u"\\B"), RegistryStatus::KeyNotFound);
    EXPECT_EQ(Hive().DeleteTree(parent + u"\\a"), RegistryStatus::Ok);
    EXPECT_EQ(Hive().DeleteValue(parent, u"DROP"), RegistryStatus::Ok);
    EXPECT_EQ(Hive().DeleteValue(parent, u"Drop"), RegistryStatus::ValueNotFound);
    // A is gone by now, and the missing key is reported rather than the missing value.
    EXPECT_EQ(Hive().DeleteValue(parent + u"\\A", u"Drop"), RegistryStatus::KeyNotFound);

    Reload();
    // The parent outlives its children, so the list exists and is empty.
    EXPECT_EQ(*Hive().SubKeys(parent), std::vector<std::u16string>{});
    RegistryValue read;
    EXPECT_EQ(Hive().QueryValue(parent, u"Drop", &read), RegistryStatus::ValueNotFound);
    EXPECT_EQ(Hive().QueryValue(parent, u"Keep", &read), RegistryStatus::Ok);
    EXPECT_EQ(Hive().QueryValue(parent + u"\\A", u"Keep", &read), RegistryStatus::KeyNotFound);
    // A root key goes too.
    EXPECT_EQ(Hive().DeleteTree(u"HKEY_LOCAL_MACHINE"), RegistryStatus::Ok);
    EXPECT_FALSE(Hive().KeyExists(u"HKEY_LOCAL_MACHINE"));
}

TEST_F(RegistryHiveTest, InvalidNamesAreRefused) {
    // One character more than the 255 a registry key name may have.
    const std::u16string tooLong(256, u'k');
    // The first four paths have an empty part in the middle, at the end, at the start or as the
    // whole path. The last ends in half of a surrogate pair, which has no UTF-8 form and so could
    // not be written to the file.
    for (std::u16string path : {std::u16string(u"HKEY_LOCAL_MACHINE\\\\Empty"),
                                std::u16string(u"HKEY_LOCAL_MACHINE\\Trailing\\"),
                                std::u16string(u"\\HKEY_LOCAL_MACHINE"), std::u16string(u""),
                                std::u16string(u"HKEY_LOCAL_MACHINE\\Line\nBreak"),
                                std::u16string(u"HKEY_LOCAL_MACHINE\\") + tooLong,
                                std::u16string(u"HKEY_LOCAL_MACHINE\\Half\xD800")}) {
        EXPECT_EQ(Hive().CreateKey(path), RegistryStatus::InvalidName);
    }
    ASSERT_EQ(Hive().CreateKey(u"HKEY_LOCAL_MACHINE\\K"), RegistryStatus::Ok);
    EXPECT_EQ(Hive().SetValue(u"HKEY_LOCAL_MACHINE\\K", u"Tab\there", Dword(0)),
              RegistryStatus::InvalidName);
    // Value names have a limit of their own, 16383 characters, and this is one more.
    EXPECT_EQ(Hive().SetValue(u"HKEY_LOCAL_MACHINE\\K", std::u16string(16384, u'v'), Dword(0)),
              RegistryStatus::InvalidName);
    // SetValue does not create the key it is given.
    EXPECT_EQ(Hive().SetValue(u"HKEY_LOCAL_MACHINE\\Missing", u"v", Dword(0)),
              RegistryStatus::KeyNotFound);
}

TEST_F(RegistryHiveTest, InterruptedWriteLeavesTheOldFile) {
    const std::u16string key = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor";
    ASSERT_EQ(Hive().CreateKey(key), RegistryStatus::Ok);
    ASSERT_EQ(Hive().SetValue(key, u"Mixer0", Dword(1)), RegistryStatus::Ok);
    const std::string before = FileText();

    // The write breaks off at the start, inside the header line, or past the end. Changing 1 to 2
    // leaves the file's length as it was, so a cut 40 bytes beyond it comes after the whole
    // content is out: even then the old file must stay and the change must be refused.
    for (std::size_t cut : {std::size_t(0), std::size_t(20), before.size() + 40}) {
        SCOPED_TRACE(cut);
        // Applies to one write, so it is set anew for each cut. The write after the reload goes
        // through without it.
        Hive().FailNextWriteAfter(cut);
        EXPECT_EQ(Hive().SetValue(key, u"Mixer0", Dword(2)), RegistryStatus::WriteFailed);
        EXPECT_EQ(FileText(), before);
        // The change did not happen, in memory either.
        RegistryValue read;
        ASSERT_EQ(Hive().QueryValue(key, u"Mixer0", &read), RegistryStatus::Ok);
        EXPECT_EQ(read, Dword(1));
    }
    Hive().FailNextWriteAfter(10);
    EXPECT_EQ(Hive().CreateKey(key + u"\\New"), RegistryStatus::WriteFailed);
    // A refused key must not linger in memory, or the hive would show a key that vanishes at the
    // next start.
    EXPECT_FALSE(Hive().KeyExists(key + u"\\New"));
    EXPECT_TRUE(std::filesystem::exists(Folder() / "registry.reg.tmp")); // the torn write

    // The torn temporary file is still in the folder, and the load must go by the hive file beside
    // it.
    Reload();
    RegistryValue read;
    ASSERT_EQ(Hive().QueryValue(key, u"Mixer0", &read), RegistryStatus::Ok);
    EXPECT_EQ(read, Dword(1));
    // Writing works again, over the torn temporary file.
    ASSERT_EQ(Hive().SetValue(key, u"Mixer0", Dword(3)), RegistryStatus::Ok);
    Reload();
    ASSERT_EQ(Hive().QueryValue(key, u"Mixer0", &read), RegistryStatus::Ok);
    EXPECT_EQ(read, Dword(3));
}

TEST_F(RegistryHiveTest, ExportOfThePlatformsRegistryEditorLoads) {
    // UTF-16LE with its byte-order mark and CRLF line ends.
    const std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n"
                                u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\r\n"
                                u"\"Name\"=\"caf\u00e9\"\r\n"
                                u"\"Data\"=hex:01,02,\\\r\n  03\r\n";
    std::string bytes = "\xFF\xFE";
    // Utf16 gives the low byte first, which is the order that the mark FF FE announces.
    for (uint8_t b : Utf16(text))
        bytes += char(b);
    // No call of Hive() comes before this, so the first query below loads the exported text.
    WriteFile(bytes);

    RegistryValue read;
    ASSERT_EQ(Hive().QueryValue(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor", u"Name", &read),
              RegistryStatus::Ok);
    EXPECT_EQ(read, Text(reg::Sz, u"caf\u00e9"));
    ASSERT_EQ(Hive().QueryValue(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor", u"Data", &read),
              RegistryStatus::Ok);
    // The value continues after a backslash and CRLF; neither the line break nor the two spaces of
    // indent become data.
    EXPECT_EQ(read, (RegistryValue{reg::Binary, {1, 2, 3}}));
}

TEST_F(RegistryHiveTest, CurrentIsTheMachinesHive) {
    EXPECT_EQ(&sim::RegistryHive::Current("test"), &Hive());
    EXPECT_EQ(Hive().File(), File());
    const uint64_t serial = Hive().Serial();
    // The fixture rebuilds the hive in the same storage, so its address cannot tell the new one
    // from the old. The serial has to.
    EXPECT_NE(Reload().Serial(), serial);
}

using RegistryHiveDeathTest = RegistryHiveTest;

TEST_F(RegistryHiveDeathTest, CurrentWithoutAHiveIsAClearError) {
    // This test does not call Hive(), so there is no hive to find. The text passed to Current
    // opens the message and tells the user which call needed the registry.
    EXPECT_DEATH(sim::RegistryHive::Current("RegOpenKeyExW"),
                 "RegOpenKeyExW needs the machine's registry, but the machine has no registry "
                 "hive");
}

// A full disk: a change whose hive file cannot be written is not made (on
// disk or in memory), the file stays whole and no temporary file is left to
// take more room; the error names the file. With room again, changes are
// stored.
TEST_F(RegistryHiveTest, AFullDiskRefusesTheChangeAndLeavesTheFileWhole) {
    const std::u16string key = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor";
    ASSERT_EQ(Hive().CreateKey(key), RegistryStatus::Ok);
    ASSERT_EQ(Hive().SetValue(key, u"Mixer0", Dword(1)), RegistryStatus::Ok);
    const std::string before = FileText();
    // No error is held while writes succeed, so the text expected further down comes from the
    // refused changes.
    EXPECT_EQ(Hive().WriteError(), std::nullopt);

    // No room at all, then room for exactly the old content. The second still falls short, because
    // a new value or section makes the file longer: the line for Mixer1 alone adds 24 bytes with
    // its line break.
    for (std::size_t room : {std::size_t(0), before.size()}) {
        SCOPED_TRACE(room);
        Hive().LimitFreeSpace(room);
        EXPECT_EQ(Hive().SetValue(key, u"Mixer1", Dword(2)), RegistryStatus::WriteFailed);
        EXPECT_EQ(Hive().CreateKey(key + u"\\New"), RegistryStatus::WriteFailed);
        EXPECT_EQ(FileText(), before);
        // Unlike the interrupted write, which leaves its torn temporary file behind, a write
        // refused for lack of room has to clear it away.
        EXPECT_FALSE(std::filesystem::exists(Folder() / "registry.reg.tmp"));
        RegistryValue read;
        EXPECT_EQ(Hive().QueryValue(key, u"Mixer1", &read), RegistryStatus::ValueNotFound);
        EXPECT_FALSE(Hive().KeyExists(key + u"\\New"));
        EXPECT_EQ(Hive().WriteError(),
                  File().string() + ": cannot be written: No space left on device");
    }

    // An empty limit lifts the restriction. The same change then succeeds, and the reload shows
    // that it reached the disk.
    Hive().LimitFreeSpace(std::nullopt);
    ASSERT_EQ(Hive().SetValue(key, u"Mixer1", Dword(2)), RegistryStatus::Ok);
    Reload();
    RegistryValue read;
    ASSERT_EQ(Hive().QueryValue(key, u"Mixer1", &read), RegistryStatus::Ok);
    EXPECT_EQ(read, Dword(2));
}

} // namespace
