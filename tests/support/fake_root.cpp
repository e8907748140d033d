#include "fake_root.h"

#include "core/host_path.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

FakeRoot::FakeRoot() {
    std::string pattern = (fs::temp_directory_path() / "tl-root-XXXXXX").string();
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
    root = pattern;
    setHostRootForTesting(root);
}

FakeRoot::~FakeRoot() {
    setHostRootForTesting("");
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

std::string FakeRoot::path(std::string_view logicalPath) const {
    return root + std::string(logicalPath);
}

void FakeRoot::writeFile(std::string_view logicalPath, std::string_view content, int mode) {
    std::string target = path(logicalPath);
    fs::create_directories(fs::path(target).parent_path());
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file << content;
    file.close();
    ASSERT_TRUE(file) << "cannot write " << target;
    chmod(target.c_str(), static_cast<mode_t>(mode));
}

void FakeRoot::makeDirectory(std::string_view logicalPath) {
    fs::create_directories(path(logicalPath));
}

void FakeRoot::makeSymlink(std::string_view logicalPath, std::string_view target) {
    std::string link = path(logicalPath);
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(target, link);
}

void FakeRoot::writeScript(std::string_view logicalPath, std::string_view script) {
    writeFile(logicalPath, "#!/bin/sh\n" + std::string(script), 0755);
}
