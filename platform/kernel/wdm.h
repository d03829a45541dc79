// Everything the driver's code sees of the kernel: include this one header.
#pragma once

#include <cstring>

#include "platform/kernel/dbg.h"
#include "platform/kernel/ex.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/mm.h"
#include "platform/kernel/nt.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/zw.h"
