// A configuration file of a test's own: the store holds what load() wrote until the next load
// or the end of the fixture, which empties the store and removes the file.
#pragma once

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
