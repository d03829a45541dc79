// Create and close of the function device object: the file kinds that the
// name after the device-interface path selects.
#pragma once

#include "common/control_interface.h"
#include "platform/kernel/wdm.h"

// The kind of file the name selects, compared exactly (case-sensitive,
// whole name, counted by its length); an empty name is the plain file.
// Prints "CreateFile Name: ..." when a name is present.
RK_CREATE_FILE_KIND classifyCreateFileName(PFILE_OBJECT file);
