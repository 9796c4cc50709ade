#pragma once
#include "kit/Process.h"

#include <memory>
#include <string>
#include <vector>

namespace kit {

// One run of the built logger over a data folder of its own: ProgramData points at `root`,
// whose Kelvanto/Vexmora/Logger/settings.json is written from `settingsJson` when given; the
// system's logging configuration is looked for in `root` too (VEXMORA_CONFIG_DIR), unless
// `env` names another folder.
class LoggerInstance {
public:
    LoggerInstance(const std::string& root, const std::string& settingsJson = std::string(),
                   std::vector<std::string> args = {}, std::map<std::string, std::string> env = {});

    static std::string dataFolder(const std::string& root) { return root + "/Kelvanto/Vexmora/Logger"; }

    // Later starts run the program through this command (setpriv with another user's ids,
    // say): its words, then the program's path and arguments.
    void runThrough(std::vector<std::string> command) { launcher = std::move(command); }
    // Starts the program (again, after it ended) with its output in root/logger-<n>.log.
    void start();
    // Waits until the web port is served; false when the program ended or it took too long.
    bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    Process& process() { return *proc; }
    std::string output() const { return proc ? proc->output() : std::string(); }
    // Lines of the output, in order.
    std::vector<std::string> lines() const;

private:
    std::string root;
    std::vector<std::string> args;
    std::vector<std::string> launcher;
    std::map<std::string, std::string> env;
    std::unique_ptr<Process> proc;
    int runs = 0;
};

// A GET on 127.0.0.1; the status (0 when no connection could be made) and the body.
struct HttpAnswer {
    int status = 0;
    std::string body;
};
HttpAnswer httpGet(unsigned short port, const std::string& path);

} // namespace kit
