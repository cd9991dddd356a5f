/*
 * Checks the order in which sim::ResolveStateDir looks for the state folder: the option passed in,
 * then VDA_STATE_DIR, then XDG_STATE_HOME, then HOME. One loop runs a table of cases, and each row
 * sets or clears all three variables through scoped guards before the call, so the environment of
 * the machine running the tests cannot change a result.
 */
#include <sim/StateDir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Sets or clears an environment variable for the scope, then restores it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // The old value is copied, because the pointer from getenv may stop being valid once the
        // variable is changed.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty when the variable was not set, so the destructor removes it instead of leaving an
    // empty string.
    std::optional<std::string> old_;
};

struct StateDirCase {
    const char* option;
    const char* vdaStateDir;
    const char* xdgStateHome;
    const char* home;
    const char* expected; // nullptr: no folder can be found
};

TEST(StateDirTest, OptionThenVariablesThenHome) {
    // An empty variable counts as unset: with VDA_STATE_DIR empty, the fourth row falls through to
    // /xdg/vda.
    const std::vector<StateDirCase> cases = {
        {"/opt/state", "/env/vda", "/xdg", "/home/u", "/opt/state"},
        {"", "/env/vda", "/xdg", "/home/u", "/env/vda"},
        {"", nullptr, "/xdg", "/home/u", "/xdg/vda"},
        {"", "", "/xdg", "/home/u", "/xdg/vda"},
        {"", nullptr, nullptr, "/home/u", "/home/u/.local/state/vda"},
        {"", nullptr, "", "/home/u", "/home/u/.local/state/vda"},
        {"relative", nullptr, nullptr, nullptr, "relative"},
        {"", nullptr, nullptr, nullptr, nullptr},
    };
    for (const StateDirCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "option '" << c.option << "', expected "
                                        << (c.expected ? c.expected : "an error"));
        ScopedVariable vda("VDA_STATE_DIR", c.vdaStateDir);
        ScopedVariable xdg("XDG_STATE_HOME", c.xdgStateHome);
        ScopedVariable home("HOME", c.home);
        if (c.expected)
            EXPECT_EQ(sim::ResolveStateDir(c.option), std::filesystem::path(c.expected));
        else
            EXPECT_THROW(sim::ResolveStateDir(c.option), std::runtime_error);
    }
}

} // namespace
