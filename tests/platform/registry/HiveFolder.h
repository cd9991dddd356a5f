// The hive of a fresh state folder, built on first use and reloaded on request.
#pragma once

#include "support/StateFolder.h"

#include <gtest/gtest.h>

#include <optional>

class HiveFolder : public ::testing::Test {
protected:
    ~HiveFolder() override { hive_.reset(); }

    sim::RegistryHive& Hive() {
        if (!hive_)
            hive_.emplace(folder_.Path());
        return *hive_;
    }
    // The machine restarted: the hive is read again from its file.
    sim::RegistryHive& Reload() {
        hive_.reset();
        return Hive();
    }
    void Close() { hive_.reset(); }

    const std::filesystem::path& Folder() const { return folder_.Path(); }
    std::filesystem::path File() const { return folder_.HiveFile(); }
    std::string FileText() const { return folder_.HiveText(); }
    void WriteFile(const std::string& text) const {
        std::ofstream(File(), std::ios::binary) << text;
    }

private:
    StateFolder folder_;
    std::optional<sim::RegistryHive> hive_;
};
