/*
 * Creates a uniquely named folder for a test and removes it on destruction.
 */
#include "kit/WavTempDir.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <stdlib.h>

WavTempDir::WavTempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "vexmora-wav-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real name only after this call.
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

WavTempDir::~WavTempDir()
{
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> WavTempDir::list() const
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_))
        names.push_back(std::filesystem::relative(e.path(), path_).string());
    std::sort(names.begin(), names.end());
    return names;
}
