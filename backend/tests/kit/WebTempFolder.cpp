/*
 * Gives a test its own folder, writes files into it and deletes it at the end; a free function
 * reads a file back whole.
 */
#include "kit/WebTempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

WebTempFolder::WebTempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vexmora-web-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    folder = pattern;
}

WebTempFolder::~WebTempFolder()
{
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

std::string WebTempFolder::file(const std::string& name) const
{
    return folder + "/" + name;
}

std::string WebTempFolder::write(const std::string& name, const std::string& content) const
{
    const std::string path = file(name);
    // The name may hold sub-folders: "a/b.txt" creates "a" first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing here brings out a write error while it can still be thrown; the stream's destructor
    // would hide it.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
    return path;
}

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
