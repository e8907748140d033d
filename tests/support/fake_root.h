// A temporary directory tree standing in for the host's root: host paths of the code under
// test lead into it while the fixture lives, and it is removed with the fixture. A tree whose
// test program died before its destructor ran is removed by the next FakeRoot made on the
// machine.
#pragma once

#include <string>
#include <string_view>

class FakeRoot {
  public:
    FakeRoot();  // creates the tree and points hostPath() at it; removes dead programs' trees
    ~FakeRoot(); // points hostPath() back at "/" and removes the tree
    FakeRoot(const FakeRoot&) = delete;
    FakeRoot& operator=(const FakeRoot&) = delete;

    // The real path of a logical host path ("/proc/version" -> "<root>/proc/version").
    std::string path(std::string_view logicalPath) const;

    // Each creates missing parent directories.
    void writeFile(std::string_view logicalPath, std::string_view content, int mode = 0644);
    void makeDirectory(std::string_view logicalPath);
    void makeSymlink(std::string_view logicalPath, std::string_view target);
    // An executable /bin/sh script whose body is `script`.
    void writeScript(std::string_view logicalPath, std::string_view script);

  private:
    std::string root;
};
