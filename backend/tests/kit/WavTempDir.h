#pragma once
#include <string>
#include <vector>

// A temporary folder that is removed with everything in it when the object goes.
class WavTempDir {
public:
    WavTempDir();
    ~WavTempDir();
    WavTempDir(const WavTempDir&) = delete;
    WavTempDir& operator=(const WavTempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // The names in the folder, sorted, recursively as relative paths.
    std::vector<std::string> list() const;

private:
    std::string path_;
};
