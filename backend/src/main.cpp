/*
 * Runs the logger service and returns its exit code; an exception that leaves run destroys the
 * service, prints a FATAL line to stderr and ends the process with code 1.
 */
#include "platform/Signals.h"
#include "service/LoggerService.h"

#include <Poco/Exception.h>

#include <iostream>
#include <memory>

int main(int argc, char** argv)
{
    // Before any thread exists, so that every thread inherits the signal mask.
    platform::prepareProcessSignals();

    // Declared outside the try block so that the handlers can destroy it before they print.
    auto service = std::make_unique<LoggerService>();
    try {
        return service->run(argc, argv);
    } catch (const Poco::Exception& e) {
        service.reset();
        std::cerr << "FATAL: " << e.displayText() << std::endl;
    } catch (const std::exception& e) {
        service.reset();
        std::cerr << "FATAL: " << e.what() << std::endl;
    } catch (...) {
        service.reset();
        std::cerr << "FATAL: unknown exception" << std::endl;
    }
    return 1;
}
