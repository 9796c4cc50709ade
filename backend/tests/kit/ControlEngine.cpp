/*
 * Builds an engine on fake devices from a settings file written for the test. The devices and the
 * file are in place before the engine is made and applySettings() runs.
 */
#include "kit/ControlEngine.h"

#include <cstdlib>

namespace kit {

ControlEngine::ControlEngine(const std::string& extraSettings)
{
    // Every suite of the kit sets the same.
    ::setenv("VEXMORA_TEST_REMOTE_CLIENTS", "127.0.0.2", 0);
    localPolicy = std::make_unique<LocalRequestPolicy>();
    env.audio->addDevice({"Studio Card", 2});
    env.audio->addDevice({"Backup Card", 2});
    // Extra members follow the channels array after a comma, which is left out when there are
    // none, so the JSON stays valid.
    env.writeSettingsFile(R"({"channels":[
        {"id":"ch1","name":"Main Studio","deviceName":"Studio Card","channels":2,"sampleRate":48000},
        {"id":"ch2","name":"Backup","deviceName":"Backup Card","channels":2,"sampleRate":48000},
        {"id":"ch3","name":"Gone","deviceName":"Gone Card","channels":2,"sampleRate":48000}])"
                          + (extraSettings.empty() ? std::string() : "," + extraSettings) + "}");
    audioEngine = env.makeEngine();
    audioEngine->applySettings();
}

} // namespace kit
