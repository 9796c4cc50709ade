#pragma once
#include "kit/Process.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kit {

// Busy processes beside a test, as a machine loaded by other work: `perCore` processes per
// processor, each spinning in a loop of its own that ends by itself at its deadline (so that
// none outlives a test that crashed), and each killed by its pid when the object goes. They
// run at the ordinary priority, like the program under test.
class BusyMachine {
public:
    BusyMachine(int perCore, std::chrono::seconds bound);
    ~BusyMachine();
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;

    // False (with the reason) when the machine could not be made busy.
    bool ready() const { return !spinners.empty(); }
    const std::string& whyNot() const { return reason; }
    std::size_t count() const { return spinners.size(); }

private:
    std::string reason;
    std::vector<std::unique_ptr<Process>> spinners;
};

} // namespace kit
