#pragma once
// The report a test body sends back from its tmpfs child (kit/WavTmpfs.h): "key=value" lines.
#include <map>
#include <sstream>
#include <string>

inline std::map<std::string, std::string> parseTmpfsReport(const std::string& report)
{
    std::map<std::string, std::string> values;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line))
        if (auto eq = line.find('='); eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    return values;
}
