// Scenarios of the test user process for the ASIO library's timestamp
// filter on the machine's clock.
#pragma once

#include <string>

// Runs the scenario of that name with its arguments; false when there is none.
bool runTimestampFilterScenario(const std::string& name, int argc, char** argv, int* result);
