// vdactl as a user runs it: its script of actions, and the pages it writes, checked at key
// pixels (the lit height of the meters for a known level, the checked latency key).
#include "PanelScript.h"
#include "res/resource.h"

#include <sim/Gdi.h>
#include <winuser.h>

#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

TEST(PanelScriptTest, ReadsActionsAndNamesTheBadLine) {
    auto actions = vdactl::ParseScript("# a session\nclick 37 55\n\ndrag 311 150 311 200\n"
                                       "wait 200ms\nwait 2s\nkey pagedown\nunplug\nshot after\n");
    // The script has nine lines, but the comment and the blank one yield no action, so seven
    // remain and the shot is at index 6.
    ASSERT_EQ(actions.size(), 7u);
    EXPECT_EQ(actions[0].verb, "click");
    EXPECT_EQ(actions[0].numbers, (std::vector<int>{37, 55}));
    EXPECT_EQ(actions[1].numbers, (std::vector<int>{311, 150, 311, 200}));
    // Waits are kept in milliseconds whatever their unit: 200ms gives 200 and 2s gives 2000.
    EXPECT_EQ(actions[2].numbers.back(), 200);
    EXPECT_EQ(actions[3].numbers.back(), 2000);
    EXPECT_EQ(actions[6].word, "after");

    const struct {
        const char* script;
        const char* message;
    } bad[] = {
        {"click 37\n", "line 1: click takes 2 numbers"},
        {"click 1 2\nfly 3\n", "line 2: unknown action 'fly'"},
        {"wait soon\n", "line 1: a wait is like 200ms or 2s"},
        {"key escape\n", "line 1: unknown key 'escape'"},
        {"shot ../x\n", "line 1: a shot's name is a plain word"},
        {"plug now\n", "line 1: unexpected 'now'"},
    };
    for (const auto& b : bad) {
        try {
            vdactl::ParseScript(b.script);
            // Reached when the parser throws nothing; without it an accepted bad script would pass
            // unnoticed.
            ADD_FAILURE() << b.script << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), b.message);
        }
    }
}

class ShotsTest : public ::testing::Test {
protected:
    // The program runs once for the whole suite and the tests look at what it left. Clearing the
    // folder first keeps pages of an earlier run from satisfying the checks. The exit status is
    // stored, not asserted, so that each test can stop on it before reading any page.
    static void SetUpTestSuite() {
        folder_ = std::filesystem::temp_directory_path() / "vdactl-shots-test";
        std::filesystem::remove_all(folder_);
        // The state directory lies inside the shots folder, so TearDownTestSuite removes both
        // together.
        std::string command = std::string(VDACTL) + " --headless --shots " + folder_.string() +
                              " --state-dir " + (folder_ / "state").string();
        status_ = std::system(command.c_str());
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

    // Cairo returns a surface even when the file cannot be read, with the error in its status and
    // not as null. The caller owns the surface and destroys it.
    static cairo_surface_t* Shot(const char* name) {
        return cairo_image_surface_create_from_png((folder_ / name).c_str());
    }

    static std::filesystem::path folder_;
    static int status_;
};

std::filesystem::path ShotsTest::folder_;
// Stays -1 until the command has run, so the tests' check for 0 cannot pass by default.
int ShotsTest::status_ = -1;

TEST_F(ShotsTest, EveryPageConnectedAndDisconnectedWithTheReport) {
    ASSERT_EQ(status_, 0);
    for (const char* name :
         {"level.png", "settings.png", "about.png", "disconnected.png", "report.json"})
        EXPECT_TRUE(std::filesystem::exists(folder_ / name)) << name;
}

TEST_F(ShotsTest, TheMeterIsLitToTheTonesLevel) {
    ASSERT_EQ(status_, 0);
    cairo_surface_t* level = Shot("level.png");
    ASSERT_EQ(cairo_surface_status(level), CAIRO_STATUS_SUCCESS);
    HBITMAP lit = LoadBitmapA(nullptr, MAKEINTRESOURCEA(IDB_METER_LIT));
    HBITMAP dark = LoadBitmapA(nullptr, MAKEINTRESOURCEA(IDB_METER_CHANNEL));
    // The device's tone on the inputs and the music played to the outputs both peak at -12 dB
    // full scale: 52 of 64, each meter lit from 12/64 of the way down.
    const int edge = (12 * 241 + 32) / 64;
    // The page starts at (15, 48) in the shot and the meters 104 rows below that, so row 0 of a
    // meter is row 152 of the picture. The edge works out as 2924 / 64 = 45, the 32 rounding to
    // the nearest row.
    const int top = 48 + 104;
    for (int meterX : {75, 164, 290, 381})
        for (int y : {edge - 8, edge + 8, 230}) {
            HBITMAP art = y >= edge ? lit : dark;
            // The expected pixel comes from the same column and row of the artwork, so the check
            // follows the bitmaps and holds no colours of its own.
            EXPECT_EQ(sim::ui::PixelAt(level, 15 + meterX + 4, top + y),
                      sim::ui::PixelAt(sim::ui::BitmapSurface(art), 4, y))
                << "meter at " << meterX << ", row " << y;
        }
    DeleteObject(lit);
    DeleteObject(dark);
    cairo_surface_destroy(level);
}

TEST_F(ShotsTest, TheLatencyInEffectIsTheCheckedKey) {
    ASSERT_EQ(status_, 0);
    cairo_surface_t* settings = Shot("settings.png");
    // The bitmap holds the key's frames side by side, each 60 pixels wide; the checked one starts
    // at x = 120, the third frame.
    HBITMAP keys = LoadBitmapA(nullptr, MAKEINTRESOURCEA(IDB_LATENCY_48_6));
    cairo_surface_t* art = sim::ui::BitmapSurface(keys);
    // The key of latency 6 at (169, 55) of the page shows its checked frame, all 60 x 27 of it.
    int same = 0;
    for (int y = 0; y < 27; ++y)
        for (int x = 0; x < 60; ++x)
            same += sim::ui::PixelAt(settings, 15 + 169 + x, 48 + 55 + y) ==
                    sim::ui::PixelAt(art, 120 + x, y);
    // Matching pixels are counted and compared once, 1620 in all, so a wrong frame gives one
    // failure showing how many agreed.
    EXPECT_EQ(same, 60 * 27);
    DeleteObject(keys);
    cairo_surface_destroy(settings);
}

TEST(OrloctlTest, ProductBsPanelRunsAgainstOurDriverAndWritesItsPages) {
    auto folder = std::filesystem::temp_directory_path() / "orloctl-shots-test";
    // Output of an earlier run is removed first, so the report and page found below come from this
    // command.
    std::filesystem::remove_all(folder);
    std::string command = std::string(ORLOCTL) + " --headless --shots " + folder.string() +
                          " --state-dir " + (folder / "state").string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream report(folder / "report.json");
    std::stringstream text;
    text << report.rdbuf();
    EXPECT_NE(text.str().find("\"sampleRate\": 48000"), std::string::npos) << text.str();
    EXPECT_TRUE(std::filesystem::exists(folder / "level.png"));
    std::filesystem::remove_all(folder);
}

TEST(VdasimPanelTest, RunsTheScriptAndWritesThePagesAndTheBlock) {
    auto folder = std::filesystem::temp_directory_path() / "vdasim-panel-test";
    std::filesystem::remove_all(folder);
    // The folder must exist before the script is written, because an ofstream creates the file but
    // not its directory.
    std::filesystem::create_directories(folder);
    // Unlock the rate, route the wave output to the wave input, and look.
    {
        // The block closes the stream, which flushes the script to disk before the command below
        // reads it.
        std::ofstream script(folder / "session.txt");
        script << "click 139 34\nclick 258 168\nclick 217 272\nwait 100ms\nshot after\n";
    }
    std::string command =
        std::string(VDASIM) + " panel --script " + (folder / "session.txt").string() + " --shots " +
        (folder / "shots").string() + " --state-dir " + (folder / "state").string() + " --json " +
        (folder / "rig.json").string() + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(folder / "shots" / "after.png"));
    // The script asks for `after` alone; the disconnected page is expected in addition to the
    // shots it names.
    EXPECT_TRUE(std::filesystem::exists(folder / "shots" / "disconnected.png"));
    // The block the driver holds, in the shots' report and in the rig's.
    for (const char* file : {"shots/report.json", "rig.json"}) {
        // Both reports must show the two settings the clicks changed, which ties the panel's input
        // to the block in the driver.
        std::ifstream report(folder / file);
        std::stringstream text;
        text << report.rdbuf();
        EXPECT_NE(text.str().find("\"waveOutToWave\": 1"), std::string::npos) << text.str();
        EXPECT_NE(text.str().find("\"rateLock\": 1"), std::string::npos) << file;
    }
    std::ifstream rig(folder / "rig.json");
    std::stringstream rigText;
    rigText << rig.rdbuf();
    EXPECT_NE(rigText.str().find("\"scenario\": \"panel\""), std::string::npos);
    EXPECT_NE(rigText.str().find("\"rate_hz\": 48000"), std::string::npos);
    // A script that cannot be opened must end in a non-zero exit status, so that a caller in a
    // shell notices it.
    std::string bad = std::string(VDASIM) + " panel --script /nonexistent > /dev/null 2>&1";
    EXPECT_NE(std::system(bad.c_str()), 0);
    std::filesystem::remove_all(folder);
}

} // namespace
