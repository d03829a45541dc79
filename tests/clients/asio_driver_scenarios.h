// Scenarios of the test user process for the ASIO driver object, hosted by
// TestAsioHost, against the driver's devices on a machine.
#pragma once

#include <string>

// Runs the scenario of that name with its arguments; false when there is none.
bool runAsioDriverScenario(const std::string& name, int argc, char** argv, int* result);
