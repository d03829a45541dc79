// Scenarios of the test user process for the host program's session: the
// ASIO host of the main job, run against the test's machine.
#pragma once

#include <string>

// Runs the scenario of that name with its arguments; false when there is none.
bool runHostSessionScenario(const std::string& name, int argc, char** argv, int* result);
