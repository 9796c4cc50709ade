#pragma once
#include <string>
#include <vector>

// One line of a "Name: value" header text as the webhook settings hold it, split at its
// first colon. Both the sender and the secret masking read the text through this, so they
// agree on what a line and its value are.
struct HeaderLine {
    std::string text;  // trimmed
    std::string name;  // trimmed; empty when there is no usable colon
    std::string value; // trimmed
    bool named = false;
};

// The lines of the text in order, blank ones included.
std::vector<HeaderLine> splitHeaderLines(const std::string& text);
