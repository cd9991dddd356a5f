/*
 * Feeds hand-written text to the registry hive's loader and compares what it accepts or how it
 * words its refusal. The fixture builds the hive on the first call of Hive(), so each test
 * prepares the file or folder first and then triggers the load with that call. A refused load
 * throws std::runtime_error, whose message starts with the path and, where one applies, the line
 * number. The read-only folder is tried in a child process, which can give up root's rights
 * without affecting the other tests.
 */
#include "HiveFolder.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>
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
        // Written before Hive() is called. A load that throws leaves the fixture without a hive,
        // so the next case loads its own text.
        WriteFile(c.text);
        const std::string where =
            c.line ? File().string() + ":" + std::to_string(c.line) + ": " : File().string() + ":";
        try {
            Hive();
            ADD_FAILURE() << "the file was accepted";
            // A file accepted by mistake would leave its hive in place, and the next case would
            // get that one back without reading its own file.
            Close();
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_TRUE(message.starts_with(where)) << message;
            EXPECT_NE(message.find(c.fault), std::string::npos) << message;
        }
    }
}

// The hive is rewritten on every change; a folder or file it cannot use is
// refused when the machine starts, with one line that names it.
TEST_F(HiveFileTest, ADirectoryInPlaceOfTheHiveFileIsNamedAsSuch) {
    std::filesystem::create_directory(File());
    try {
        Hive();
        ADD_FAILURE() << "the directory was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  File().string() + ": a directory, where the registry hive file belongs");
    }
}

using HiveFileDeathTest = HiveFileTest;

TEST_F(HiveFileDeathTest, AReadOnlyStateFolderIsNamedWhenTheHiveOpens) {
    // In this style the child starts the test program again and runs this test from its beginning,
    // so it makes a state folder of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Mode 0555 takes away writing but still lets other users enter and read, which the child
    // needs after changing its user. The mode is restored at the end, as nothing can be removed
    // from a folder without write permission.
    ASSERT_EQ(::chmod(Folder().c_str(), 0555), 0);
    // The message names this run's folder: the check runs in the child.
    const std::string expected =
        Folder().string() + ": the state folder cannot be written: Permission denied";
    // The exit code tells the outcomes apart: 1 for the expected refusal, 0 for a hive that
    // opened, 2 when root's rights could not be given up, 3 for another message. The group is
    // changed first, because after setuid the process may no longer do so.
    EXPECT_EXIT(
        {
            // Root writes into read-only folders: the check runs unprivileged then.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                std::exit(2);
            try {
                sim::RegistryHive hive(Folder());
            } catch (const std::runtime_error& e) {
                // EXPECT_EXIT matches its pattern against the child's stderr, so the message has
                // to be printed there.
                std::fprintf(stderr, "%s\n", e.what());
                std::exit(e.what() == expected ? 1 : 3);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(1), "the state folder cannot be written");
    ::chmod(Folder().c_str(), 0700);
}

TEST_F(HiveFileTest, CommentsBlankLinesAndLaterDuplicatesAreAccepted) {
    WriteFile(kHeader + "; written by hand\n\n[HKEY_LOCAL_MACHINE\\A\\B]\n"
                        "\"v\"=dword:1\n  \n\"v\"=dword:00000002\n@=\"d\"\n");
    sim::RegistryValue read;
    ASSERT_EQ(Hive().QueryValue(u"HKEY_LOCAL_MACHINE\\A\\B", u"v", &read), sim::RegistryStatus::Ok);
    // The second line for "v" wins. Its data is the number 2 with the low byte first.
    EXPECT_EQ(read, (sim::RegistryValue{sim::reg::Dword, {2, 0, 0, 0}}));
    // The empty name asks for the key's default value, which the file writes as @.
    ASSERT_EQ(Hive().QueryValue(u"HKEY_LOCAL_MACHINE\\A\\B", u"", &read), sim::RegistryStatus::Ok);
    EXPECT_EQ(read, (sim::RegistryValue{sim::reg::Sz, {'d', 0, 0, 0}}));
    // Parents of a section exist even without sections of their own.
    EXPECT_TRUE(Hive().KeyExists(u"HKEY_LOCAL_MACHINE\\A"));
}

} // namespace
