#include "HiveFolder.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string kHeader = "Windows Registry Editor Version 5.00\n";

struct MalformedCase {
    std::string text;
    int line;
    std::string fault;
};

class HiveFileTest : public HiveFolder {};

TEST_F(HiveFileTest, MalformedFilesAreRefusedWithTheLineAndTheFault) {
    const std::vector<MalformedCase> cases = {
        {"", 0, "the file is empty"},
        {"REGEDIT4\n", 1, "the first line must be \"Windows Registry Editor Version 5.00\""},
        {kHeader + "\"v\"=dword:1\n", 2, "a value before the first [key] section"},
        {kHeader + "[HKEY_LOCAL_MACHINE\\K\n", 2, "a key section must end with ']'"},
        {kHeader + "[HKEY_LOCAL_MACHINE\\\\K]\n", 2, "invalid key name"},
        {kHeader + "[-HKEY_LOCAL_MACHINE\\K]\n", 2, "not deletions ([-...])"},
        {kHeader + "[HKEY_LOCAL_MACHINE]\n\"v\"=-\n", 3, "not deletions (=-)"},
        {kHeader + "[HKEY_LOCAL_MACHINE]\n\"v\"=\"open\n", 3, "unterminated quoted string"},
        {kHeader + "[HKEY_LOCAL_MACHINE]\n\"v\"=\"a\\nb\"\n", 3, "unknown escape"},
        {kHeader + "[HKEY_LOCAL_MACHINE]\n\"v\"=\"a\" junk\n", 3, "text after the closing quote"},
        {kHeader + "[HKEY_LOCAL_MACHINE]\n\"v\"=dword:123456789\n", 3, "dword: needs"},
        {kHeader + "[HKEY_LOCAL_MACHINE]\n\"v\"=dword:\n", 3, "dword: needs"},
        {kHeader + "[HKEY_LOCAL_MACHINE]\n\"v\"=hex:01,zz\n", 3, "hex data must be bytes"},
        {kHeader + "[HKEY_LOCAL_MACHINE]\n\"v\"=hex:01,\n", 3, "hex data must be bytes"},
        {kHeader + "[HKEY_LOCAL_MACHINE]\n\"v\"=hex:100\n", 3, "hex data must be bytes"},
        {kHeader + "[HKEY_LOCAL_MACHINE]\n\"v\"=hex(x):00\n", 3, "hex(<type>): needs"},
        {kHeader + "[HKEY_LOCAL_MACHINE]\n\"v\"=hex(2)00\n", 3, "hex(<type>): needs"},
        {kHeader + "[HKEY_LOCAL_MACHINE]\n\"v\"=qword:1\n", 3, "unknown value data"},
        {kHeader + "[HKEY_LOCAL_MACHINE]\n\"v\" dword:1\n", 3, "expected '='"},
        {kHeader + "[HKEY_LOCAL_MACHINE]\nv=dword:1\n", 3, "expected a [key] section"},
        {kHeader + "[HKEY_LOCAL_MACHINE]\n\"v\"=\"\xC3\"\n", 3, "not valid UTF-8"},
        // A continued line reports where it starts.
        {kHeader + "[HKEY_LOCAL_MACHINE]\n\"v\"=hex:01,\\\n  02,\\\n  zz\n", 3,
         "hex data must be bytes"},
        {"\xFF\xFE"
         "W\0",
         0, "UTF-16 text that is not well formed"},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(c.text);
        const std::string where =
            c.line ? File().string() + ":" + std::to_string(c.line) + ": " : File().string() + ":";
        try {
            Hive();
            ADD_FAILURE() << "the file was accepted";
            Close();
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_TRUE(message.starts_with(where)) << message;
            EXPECT_NE(message.find(c.fault), std::string::npos) << message;
        }
    }
}

TEST_F(HiveFileTest, CommentsBlankLinesAndLaterDuplicatesAreAccepted) {
    WriteFile(kHeader + "; written by hand\n\n[HKEY_LOCAL_MACHINE\\A\\B]\n"
                        "\"v\"=dword:1\n  \n\"v\"=dword:00000002\n@=\"d\"\n");
    sim::RegistryValue read;
    ASSERT_EQ(Hive().QueryValue(u"HKEY_LOCAL_MACHINE\\A\\B", u"v", &read), sim::RegistryStatus::Ok);
    EXPECT_EQ(read, (sim::RegistryValue{sim::reg::Dword, {2, 0, 0, 0}}));
    ASSERT_EQ(Hive().QueryValue(u"HKEY_LOCAL_MACHINE\\A\\B", u"", &read), sim::RegistryStatus::Ok);
    EXPECT_EQ(read, (sim::RegistryValue{sim::reg::Sz, {'d', 0, 0, 0}}));
    // Parents of a section exist even without sections of their own.
    EXPECT_TRUE(Hive().KeyExists(u"HKEY_LOCAL_MACHINE\\A"));
}

} // namespace
