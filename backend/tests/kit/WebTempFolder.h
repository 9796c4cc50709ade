#pragma once
#include <string>

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes.
class WebTempFolder {
public:
    WebTempFolder();
    ~WebTempFolder();

    WebTempFolder(const WebTempFolder&) = delete;
    WebTempFolder& operator=(const WebTempFolder&) = delete;

    const std::string& path() const { return folder; }
    // path() + "/" + name
    std::string file(const std::string& name) const;
    // Writes a file below the folder (creating its parents) and returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string folder;
};

// The whole content of a file; empty when it cannot be read.
std::string readWholeFile(const std::string& path);
