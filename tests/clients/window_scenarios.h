// Scenarios of the test user process for window classes, window procedures
// and sent and broadcast messages.
#pragma once

#include <string>

// Runs the scenario of that name with its arguments; false when there is none.
bool runWindowScenario(const std::string& name, int argc, char** argv, int* result);
