// A fresh state folder for one test, removed with everything in it afterwards.
#pragma once

#include <sim/RegistryHive.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Creates a uniquely named directory under the system's temporary path and reads back the registry
// hive file kept in it.
class StateFolder {
public:
    StateFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vda-state-XXXXXX").string();
        // mkdtemp overwrites the X's in place; if it fails, path_ stays empty and the destructor
        // removes nothing.
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~StateFolder() {
        if (!path_.empty())
            std::filesystem::remove_all(path_);
    }
    StateFolder(const StateFolder&) = delete;
    StateFolder& operator=(const StateFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path HiveFile() const { return path_ / sim::RegistryHive::kFileName; }

    // A hive file that cannot be opened reads as an empty string.
    std::string HiveText() const {
        std::ifstream in(HiveFile(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path path_;
};
