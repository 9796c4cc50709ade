/*
 * Gives tests temporary folders, scoped environment variables and small file helpers. Cleanup and
 * polling helpers tolerate missing files, while readFile and writeFile throw so that a broken test
 * setup shows at once.
 */
#include "kit/TempDir.h"

#include "kit/Wait.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kit {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vexmora-test-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    dir = pattern;
}

TempDir::~TempDir()
{
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const
{
    const std::string path = file(name);
    writeFile(path, content);
    return path;
}

std::vector<std::string> TempDir::list() const
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        names.push_back(std::filesystem::relative(entry.path(), dir).string());
    // Directory iteration has no fixed order. Folders are listed too: a single file a/b.txt gives
    // "a" and "a/b.txt".
    std::sort(names.begin(), names.end());
    return names;
}

ScopedEnv::ScopedEnv(std::string n, const std::string& value)
    : name(std::move(n))
{
    // The old value is copied before setenv, which may invalidate getenv's pointer. hadOld tells a
    // variable set to "" from one not set, which the destructor has to unset again.
    if (const char* v = std::getenv(name.c_str())) {
        hadOld = true;
        old = v;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (hadOld)
        ::setenv(name.c_str(), old.c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string readFileOrEmpty(const std::string& path)
{
    try {
        return readFile(path);
    } catch (const std::exception&) {
        return std::string();
    }
}

void writeFile(const std::string& path, const std::string& data)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path)
{
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // existing.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::uintmax_t folderBytes(const std::string& folder)
{
    std::uintmax_t total = 0;
    std::error_code error;
    if (!std::filesystem::exists(folder, error))
        return 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
        if (entry.is_regular_file(error))
            total += entry.file_size(error);
    return total;
}

bool folderGrows(const std::string& folder, std::uintmax_t bytes, std::chrono::milliseconds timeout)
{
    const std::uintmax_t before = folderBytes(folder);
    // Strictly more than `bytes`: from 1000 bytes with `bytes` 500, 1500 is not enough and 1501
    // is. Files deleted meanwhile lower the sum.
    return waitUntil([&] { return folderBytes(folder) > before + bytes; }, timeout);
}

} // namespace kit
