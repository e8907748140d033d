// A configuration file of a test's own: the store holds what load() wrote until the next load
// or the end of the fixture, which empties the store and removes the file.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

class ConfigFile {
  public:
    ConfigFile();
    ~ConfigFile();
    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;

    // Writes `text` as the file and loads it into the store, replacing what it held; false when
    // the load failed.
    bool load(const std::string& text);

  private:
    std::string dir;
};

// For each case of a table ({title, file, expected}): loads `file`, runs `loadSettings` and hands
// the case to `check`, which compares `record` with `expected`. The record is back at its
// defaults afterwards.
template <typename Settings, typename Case, size_t N, typename Check>
void checkSettingsFromFiles(Settings& record, void (*loadSettings)(), const Case (&cases)[N],
                            Check check) {
    ConfigFile config;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(config.load(c.file));
        loadSettings();
        check(c);
    }
    record = Settings{};
}
