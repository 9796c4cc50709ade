/*
 * Reads the saved recording state from JSON text and keeps as many entries as it can. Well-formed
 * text is walked as a parsed document; text the parser rejects is scanned by hand for whole
 * entries at the head of its list, and each of those is then parsed alone. Both paths hand their
 * objects to the same entry reader, so they apply the same field checks. Faults do not throw to
 * the caller from the parser: the first one found is kept as the damage text, beside whatever
 * entries were usable.
 */
#include "engine/RecordingStateFile.h"

#include "core/TextUtil.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <cmath>
#include <limits>
#include <optional>

using Poco::JSON::Array;
using Poco::JSON::Object;

namespace {

std::optional<Poco::Dynamic::Var> parseJson(const std::string& text, std::string* error)
{
    try {
        Poco::JSON::Parser parser;
        return parser.parse(text);
    } catch (const Poco::Exception& e) {
        if (error)
            *error = e.displayText();
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
    }
    return std::nullopt;
}

// Past the object or list that begins at `start`, or npos when the text ends first.
std::size_t valueEnd(const std::string& text, std::size_t start)
{
    // Both bracket kinds share one counter, so mismatched pairs are not noticed here; the caller
    // parses the cut-out text afterwards, which rejects them. For {"a":[1]} the depth goes 1, 2,
    // 1, 0 and the result is 9, one past the last brace.
    int depth = 0;
    bool inString = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so \" does not end the string. Brackets inside strings
            // are never counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return std::string::npos;
}

std::size_t skipBlanks(const std::string& text, std::size_t at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
        ++at;
    return at;
}

// A text cut short (a power loss, a full disk under another writer) still holds the whole
// entries before the cut: the texts of the complete objects at the head of its
// "recording" list.
std::vector<std::string> leadingEntryTexts(const std::string& text)
{
    std::vector<std::string> objects;
    const std::string key = "\"recording\"";
    std::size_t at = text.find(key);
    // Without the key, its colon and an opening bracket there is no list to recover from, and the
    // result is empty.
    if (at == std::string::npos)
        return objects;
    at = skipBlanks(text, at + key.size());
    if (at >= text.size() || text[at] != ':')
        return objects;
    at = skipBlanks(text, at + 1);
    if (at >= text.size() || text[at] != '[')
        return objects;
    at = skipBlanks(text, at + 1);
    while (at < text.size() && text[at] == '{') {
        // The cut falls inside this object, so it is dropped and the ones before it stand. From
        // {"recording":[{"channelId":"a"},{"chan only {"channelId":"a"} is returned.
        const std::size_t end = valueEnd(text, at);
        if (end == std::string::npos)
            break;
        objects.push_back(text.substr(at, end - at));
        at = skipBlanks(text, end);
        if (at >= text.size() || text[at] != ',')
            break;
        at = skipBlanks(text, at + 1);
    }
    return objects;
}

// Reads one entry into `entry`; a fault goes into `fault` (the entry may still be usable).
// False when the entry cannot be used at all.
bool readEntry(const Object& o, const std::string& where, RecordingStateEntry& entry, std::string& fault)
{
    // Keeps the first fault of the entry; later ones do not overwrite it.
    const auto note = [&fault](const std::string& text) {
        if (fault.empty())
            fault = text;
    };
    const Poco::Dynamic::Var id = o.has("channelId") ? o.get("channelId") : Poco::Dynamic::Var();
    // The id is the one field an entry cannot do without. Faults in the others are noted, and the
    // field keeps the value it had.
    if (!id.isString() || id.toString().empty()) {
        note(where + " has no channel id");
        return false;
    }
    entry.channelId = id.toString();
    const std::string named = where + " (" + escapeForLog(entry.channelId) + ")";
    if (o.has("deviceName")) {
        const Poco::Dynamic::Var v = o.get("deviceName");
        if (v.isString())
            entry.deviceName = v.toString();
        else
            note(named + ": \"deviceName\" is not a text");
    }
    for (const auto& [key, value] : {std::pair<const char*, int*>{"bitDepth", &entry.bitDepth},
                                     {"channels", &entry.channels},
                                     {"sampleRate", &entry.sampleRate}}) {
        if (!o.has(key))
            continue;
        const Poco::Dynamic::Var v = o.get(key);
        // NaN stands for "not a number" and fails the finite test below, so wrong types and bad
        // values end in the same note. Booleans are excluded so that true is not taken as 1.
        double number = std::numeric_limits<double>::quiet_NaN();
        if (v.isNumeric() && !v.isBoolean())
            number = v.convert<double>();
        // The bound of 1e9 keeps the cast within a 32-bit int. 48000 and 48000.0 pass, 44100.5
        // does not; negative whole numbers pass as well, as no range is checked per field.
        if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) <= 1e9)
            *value = static_cast<int>(number);
        else
            note(named + ": \"" + key + "\" is not a whole number");
    }
    return true;
}

} // namespace

RecordingStateRead parseRecordingState(const std::string& text)
{
    RecordingStateRead read;
    const auto damaged = [&read](const std::string& why) {
        if (read.damage.empty())
            read.damage = why;
    };
    // Stores the entry and reports its fault independently, since an entry with a bad optional
    // field is still usable. The index counts from 0, the message from 1.
    const auto take = [&](const Object& o, std::size_t index) {
        RecordingStateEntry entry;
        std::string fault;
        if (readEntry(o, "entry " + std::to_string(index + 1), entry, fault))
            read.entries.push_back(std::move(entry));
        if (!fault.empty())
            damaged(fault);
    };

    if (trim(text).empty()) {
        damaged("the file is empty");
        return read;
    }
    std::string error;
    const std::optional<Poco::Dynamic::Var> parsed = parseJson(text, &error);
    if (!parsed) {
        // Recorded before the recovery, so this stays the reported damage even if a recovered
        // entry has a fault of its own.
        damaged("it is not valid JSON (" + escapeForLog(error) + ")");
        const std::vector<std::string> objects = leadingEntryTexts(text);
        for (std::size_t i = 0; i < objects.size(); ++i) {
            const std::optional<Poco::Dynamic::Var> entry = parseJson(objects[i], nullptr);
            // Recovery ends at the first object that does not parse; entries after it are not
            // taken. The type check comes before extract, which throws on another type.
            if (!entry || entry->type() != typeid(Object::Ptr))
                break;
            take(*entry->extract<Object::Ptr>(), i);
        }
        return read;
    }
    if (parsed->type() != typeid(Object::Ptr)) {
        damaged("its root is not an object");
        return read;
    }
    const Object::Ptr root = parsed->extract<Object::Ptr>();
    if (!root->isArray("recording")) {
        damaged("it has no \"recording\" list");
        return read;
    }
    const Array::Ptr list = root->getArray("recording");
    for (std::size_t i = 0; i < list->size(); ++i) {
        // Unlike the recovery above, a bad element here is passed over and the rest of the list is
        // still read, because the document as a whole parsed.
        if (!list->isObject(static_cast<unsigned>(i))) {
            damaged("entry " + std::to_string(i + 1) + " is not an object");
            continue;
        }
        take(*list->getObject(static_cast<unsigned>(i)), i);
    }
    return read;
}
