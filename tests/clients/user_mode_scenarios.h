// Scenarios of the test user process for the user-mode services and the
// code built on them (the ASIO library's foundation, the launcher).
#pragma once

#include <string>

// Runs the scenario of that name with its arguments; false when there is none.
bool runUserModeScenario(const std::string& name, int argc, char** argv, int* result);
