#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kit {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return dir; }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }
    std::string file(const std::string& name) const { return dir + "/" + name; }
    // Writes a file below the folder (creating its parents) and returns its path.
    std::string write(const std::string& name, const std::string& content) const;
    // The names below the folder, recursively as relative paths, sorted.
    std::vector<std::string> list() const;

private:
    std::string dir;
};

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();

private:
    std::string name;
    bool hadOld = false;
    std::string old;
};

std::string readFile(const std::string& path);
// The whole content of a file; empty when it cannot be read.
std::string readFileOrEmpty(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
bool fileExists(const std::string& path);
// The bytes of every file below `folder`; 0 while it does not exist.
std::uintmax_t folderBytes(const std::string& folder);
// Whether the files below `folder` grow by more than `bytes` within `timeout`.
bool folderGrows(const std::string& folder, std::uintmax_t bytes, std::chrono::milliseconds timeout);

} // namespace kit
