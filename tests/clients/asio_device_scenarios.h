// Scenarios of the test user process for the ASIO library's device object
// against a driver device of the machine.
#pragma once

#include <string>

#include "platform/win32/windows.h"

// Runs the scenario of that name with its arguments; false when there is none.
bool runAsioDeviceScenario(const std::string& name, int argc, char** argv, int* result);

// The path of the driver's first present interface and its device's
// instance, or empty and 0.
std::u16string firstDriverInterface(DWORD* devInst);
