/*
 * Cuts a text at its newlines, trims each line and splits those with a colon past the first
 * character into name and value.
 */
#include "core/HeaderLines.h"

#include "core/TextUtil.h"

#include <sstream>

std::vector<HeaderLine> splitHeaderLines(const std::string& text)
{
    std::vector<HeaderLine> lines;
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        HeaderLine line;
        line.text = trim(raw);
        const size_t colon = line.text.find(':');
        // "X-Time: 12:30" gives "X-Time" and "12:30"; ": x" stays unnamed and keeps only its text.
        if (colon != std::string::npos && colon > 0) {
            line.named = true;
            line.name = trim(line.text.substr(0, colon));
            line.value = trim(line.text.substr(colon + 1));
        }
        lines.push_back(std::move(line));
    }
    return lines;
}
