#include "core/TextUtil.h"

std::string trim(const std::string& text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

namespace {

bool isPlainIdByte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

int hexValue(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

} // namespace

std::string sanitizeChannelId(const std::string& id)
{
    if (id.empty())
        return "channel";
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : id) {
        if (isPlainIdByte(c)) {
            out += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        out += '~';
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
    }
    return out;
}

std::string legacyChannelFolderName(const std::string& id)
{
    std::string out = id.empty() ? std::string("channel") : id;
    for (char& c : out)
        if (!isPlainIdByte(c))
            c = '_';
    return out;
}

std::string legacyFolderOwner(const std::string& name, const std::vector<std::string>& ids)
{
    std::string owner;
    for (const std::string& id : ids) {
        if (sanitizeChannelId(id) == name)
            return std::string();
        if (legacyChannelFolderName(id) != name)
            continue;
        if (!owner.empty())
            return std::string();
        owner = id;
    }
    return owner;
}

std::string channelIdOfFolderName(const std::string& name)
{
    std::string id;
    for (size_t at = 0; at < name.size(); ++at) {
        if (name[at] != '~') {
            id += name[at];
            continue;
        }
        const int high = at + 2 < name.size() ? hexValue(name[at + 1]) : -1;
        const int low = high >= 0 ? hexValue(name[at + 2]) : -1;
        if (low < 0)
            return name;
        id += static_cast<char>(high * 16 + low);
        at += 2;
    }
    // Only the folder name of this id is a folder of it.
    return sanitizeChannelId(id) == name ? id : name;
}

std::string lowerAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string escapeForLog(std::string_view text, bool asciiOnly)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7f || (asciiOnly && c >= 0x80)) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else {
                out += ch;
            }
        }
    }
    return out;
}

#include <Poco/Exception.h>

std::string exceptionText(const std::exception& e)
{
    if (const auto* p = dynamic_cast<const Poco::Exception*>(&e))
        return p->displayText();
    return e.what();
}

bool constantTimeEquals(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}
