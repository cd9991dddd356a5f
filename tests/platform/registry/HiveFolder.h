// A fresh state folder per test, removed afterwards, and the hive built on it.
#pragma once

#include <sim/RegistryHive.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

class HiveFolder : public ::testing::Test {
protected:
    HiveFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vda-hive-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
    }
    ~HiveFolder() override {
        hive_.reset();
        std::filesystem::remove_all(folder_);
    }

    sim::RegistryHive& Hive() {
        if (!hive_)
            hive_.emplace(folder_);
        return *hive_;
    }
    // The machine restarted: the hive is read again from its file.
    sim::RegistryHive& Reload() {
        hive_.reset();
        return Hive();
    }
    void Close() { hive_.reset(); }

    const std::filesystem::path& Folder() const { return folder_; }
    std::filesystem::path File() const { return folder_ / sim::RegistryHive::kFileName; }

    std::string FileText() const {
        std::ifstream in(File(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void WriteFile(const std::string& text) const {
        std::ofstream(File(), std::ios::binary) << text;
    }

private:
    std::filesystem::path folder_;
    std::optional<sim::RegistryHive> hive_;
};
