// Scenarios of the test user process for the ASIO library's device manager.
#pragma once

#include <string>

// Runs the scenario of that name with its arguments; false when there is none.
bool runDeviceManagerScenario(const std::string& name, int argc, char** argv, int* result);
