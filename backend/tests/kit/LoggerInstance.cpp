/*
 * Runs the logger program as a child process over a folder of its own and asks its web port for
 * pages. The constructor prepares folder, settings and environment; start() launches the process,
 * and the waiting and output calls then read from it.
 */
#include "kit/LoggerInstance.h"

#include "kit/TempDir.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <filesystem>
#include <sstream>

namespace kit {

LoggerInstance::LoggerInstance(const std::string& r, const std::string& settingsJson, std::vector<std::string> a,
                               std::map<std::string, std::string> e)
    : root(r)
    , args(std::move(a))
    , env(std::move(e))
{
    std::filesystem::create_directories(root);
    // With empty settings nothing is written, so a settings.json already under root stays in use.
    if (!settingsJson.empty())
        writeFile(dataFolder(root) + "/settings.json", settingsJson);
    // This replaces a ProgramData from the caller, while the two variables below are only filled
    // in when absent.
    env["ProgramData"] = root;
    // Never the logging configuration of a package installed on this machine.
    if (!env.count("VEXMORA_CONFIG_DIR"))
        env["VEXMORA_CONFIG_DIR"] = root;
    if (!env.count("VEXMORA_LOG_LEVEL"))
        env["VEXMORA_LOG_LEVEL"] = "information";
}

void LoggerInstance::start()
{
    // The old Process is destroyed before the next one is built; assignment alone would build the
    // new one first.
    proc.reset();
    const std::string output = root + "/logger-" + std::to_string(++runs) + ".log";
    if (launcher.empty()) {
        proc = std::make_unique<Process>(loggerBinary(), args, env, output);
        return;
    }
    // With launcher {"setpriv", "--reuid=1000"}, setpriv becomes the program and its arguments are
    // "--reuid=1000", the logger's path, then args.
    std::vector<std::string> words(launcher.begin() + 1, launcher.end());
    words.push_back(loggerBinary());
    words.insert(words.end(), args.begin(), args.end());
    proc = std::make_unique<Process>(launcher.front(), words, env, output);
}

bool LoggerInstance::waitReady(std::chrono::milliseconds timeout)
{
    return proc && proc->waitForOutput("HTTP server listening on all interfaces", timeout);
}

std::vector<std::string> LoggerInstance::lines() const
{
    std::vector<std::string> out;
    std::istringstream in(output());
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

HttpAnswer httpGet(unsigned short port, const std::string& path)
{
    HttpAnswer answer;
    try {
        Poco::Net::HTTPClientSession session("127.0.0.1", port);
        session.setTimeout(Poco::Timespan(5, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
        request.setHost("127.0.0.1", port);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        std::ostringstream body;
        Poco::StreamCopier::copyStream(in, body);
        // Error statuses such as 404 arrive here with their body; a refused connection throws and
        // gives 0.
        answer.status = response.getStatus();
        answer.body = body.str();
    } catch (...) {
        answer.status = 0;
    }
    return answer;
}

} // namespace kit
