// Scenarios of the test user process for the configuration manager, the
// hub node requests and the ASIO library's hub probe over the machine's
// device tree.
#pragma once

#include <string>

// Runs the scenario of that name with its arguments; false when there is none.
bool runHubProbeScenario(const std::string& name, int argc, char** argv, int* result);
