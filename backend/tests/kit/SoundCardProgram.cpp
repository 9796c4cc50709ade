/*
 * Prepares and inspects a run of the program that records a sound card. SetUp checks what the
 * machine offers; settings() and writeRecordingState() supply the JSON the program starts from,
 * and segments() and audioTroubleIn() examine the recordings and the log it leaves.
 */
#include "kit/SoundCardProgram.h"

#include "kit/FakeTime.h"
#include "kit/LoggerInstance.h"
#include "kit/Prerequisite.h"
#include "kit/Process.h"

#include <algorithm>
#include <filesystem>

namespace kit {

void SoundCardProgram::SetUp()
{
    if (!inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("needs a private network namespace: " + privateNetworkFailure());
    if (!pulse.ready())
        KIT_MISSING_PREREQUISITE(pulse.whyNot());
    if (needsFakeTime && fakeTimeLibrary().empty())
        KIT_MISSING_PREREQUISITE("libfaketime is not installed (the faketime package)");
}

std::string SoundCardProgram::settings(const std::string& format) const
{
    // The archive path and the format are inserted unescaped, so neither may hold a quote or a
    // backslash.
    return R"({"archiveDir": ")" + archive() + R"(", "channels": {"ch1": {"sourceType": "soundcard",
        "deviceName": "Studio Feed A", "format": ")" + format + R"("}}})";
}

std::string SoundCardProgram::statePath() const
{
    return LoggerInstance::dataFolder(root()) + "/recording_state.json";
}

void SoundCardProgram::writeRecordingState() const
{
    std::filesystem::create_directories(LoggerInstance::dataFolder(root()));
    // The channel id and device name repeat those in settings(); change them together.
    writeFile(statePath(), R"({"recording":[{"channelId":"ch1","deviceName":"Studio Feed A","channels":2,)"
                           R"("sampleRate":48000,"bitDepth":24}]})");
}

std::vector<std::string> SoundCardProgram::segments(const std::string& ext) const
{
    std::vector<std::string> paths;
    std::error_code error;
    // An archive that does not exist yet gives an empty list, not an exception. The extension is
    // passed without its dot and must match in case: "wav" finds a.wav but not a.WAV.
    if (std::filesystem::is_directory(archive(), error))
        for (const auto& e : std::filesystem::recursive_directory_iterator(archive(), error))
            if (e.is_regular_file() && e.path().extension() == "." + ext)
                paths.push_back(e.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string SoundCardProgram::audioTroubleIn(const std::string& log)
{
    static const char* const signs[] = {"cannot keep up", "padding", "audio missing", "soundcard stream",
                                        "restart", "no audio", "soundcard audio", "audio dropped",
                                        "silence stand for"};
    std::string found;
    std::size_t start = 0;
    while (start < log.size()) {
        // The last line may lack a newline; min then turns npos into the log's size, and start
        // moves past it to end the loop.
        const std::size_t end = std::min(log.find('\n', start), log.size());
        const std::string line = log.substr(start, end - start);
        for (const char* sign : signs)
            if (line.find(sign) != std::string::npos) {
                found += "\n  " + line;
                // A line with several signs is listed once.
                break;
            }
        start = end + 1;
    }
    return found.empty() ? "\nthe program's log says nothing of lost or padded audio"
                         : "\nthe program's log on its audio:" + found;
}

} // namespace kit
