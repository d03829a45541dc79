// Scenarios of the test user process for the module loader and COM.
#pragma once

#include <string>

// Runs the scenario of that name with its arguments; false when there is none.
bool runModuleScenario(const std::string& name, int argc, char** argv, int* result);
