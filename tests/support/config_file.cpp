/*
 * Feeds configuration text to the real loader by way of a file in a temporary directory.
 */
#include "config_file.h"

#include "core/config_store.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

ConfigFile::ConfigFile() {
    char pattern[] = "/tmp/tl-config-file-XXXXXX";
    if (mkdtemp(pattern)) dir = pattern;
}

ConfigFile::~ConfigFile() {
    finalSaveAndFreeConfiguration();
    std::error_code ignored;
    // dir stays empty when mkdtemp failed, and there is nothing to remove then.
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

bool ConfigFile::load(const std::string& text) {
    if (dir.empty()) return false;
    std::string path = dir + "/config.ini";
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the loader opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return loadConfiguration(path.c_str(), 0) == 1;
}
