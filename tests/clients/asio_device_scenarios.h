// Scenarios of the test user process for the ASIO library's device object
// against a driver device of the machine.
#pragma once

#include <string>

// Runs the scenario of that name with its arguments; false when there is none.
bool runAsioDeviceScenario(const std::string& name, int argc, char** argv, int* result);
