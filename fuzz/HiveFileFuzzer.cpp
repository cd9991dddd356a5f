// The registry hive file as the machine reads it from its state folder: any
// bytes are either refused with a message naming the file, or read into a
// tree that writes back as a file reading into the same tree.
#include "HiveText.h"

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    sim::RegistryHive::Key root;
    try {
        sim::ParseHiveText(text, "hive", root);
    } catch (const std::runtime_error& e) {
        if (!std::string_view(e.what()).starts_with("hive:")) {
            std::fprintf(stderr, "refusal without the file's name: %s\n", e.what());
            std::abort();
        }
        return 0;
    }
    const std::string written = sim::FormatHiveText(root);
    sim::RegistryHive::Key reread;
    try {
        sim::ParseHiveText(written, "written", reread);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "the hive's own file is refused: %s\n", e.what());
        std::abort();
    }
    if (sim::FormatHiveText(reread) != written) {
        std::fprintf(stderr, "the hive's own file reads back differently\n");
        std::abort();
    }
    return 0;
}
