#pragma once
#include "kit/EngineTestEnv.h"
#include "remote/LocalRequestPolicy.h"

#include <memory>
#include <string>

namespace kit {

// What the control ports stand on in tests: an engine on the fake sound system with three
// channels in this order: "ch1" named "Main Studio" and "ch2" named "Backup" (both on a
// present device, idle), and "ch3" named "Gone" whose device is absent, so its start fails.
// The test setting of the local-request policy (peers on 127.0.0.2 count as remote) is set
// for the process before the policy is made.
class ControlEngine {
public:
    // `extraSettings`: more top-level members of settings.json, as JSON text without braces
    // (e.g. "\"udpAllowedSenders\":[\"127.0.0.2\"]"), or empty.
    explicit ControlEngine(const std::string& extraSettings = "");

    AudioEngine& engine() { return *audioEngine; }
    SettingsStore& settings() { return env.settings(); }
    EventBus& bus() { return env.bus; }
    const LocalRequestPolicy& policy() const { return *localPolicy; }

private:
    std::unique_ptr<LocalRequestPolicy> localPolicy;
    EngineTestEnv env;
    std::unique_ptr<AudioEngine> audioEngine; // destroyed first: it stops every channel

};

} // namespace kit
