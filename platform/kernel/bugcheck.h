// Bug checks. What would stop a Windows machine with Driver Verifier's
// standard checks on stops this one, in every build: one line on standard
// error naming the check, the bug-check code Windows uses and the culprit,
// then an abort. The line goes to the platform's own channel, never to the
// debug sink where the driver's own log lines go. Callable from any thread at
// any IRQL; takes no lock.
#pragma once

#include <string>

#include "platform/kernel/nt.h"

namespace plat {

// The codes, with the names Windows gives them.
constexpr ULONG SPIN_LOCK_ALREADY_OWNED = 0x0F;
constexpr ULONG SPIN_LOCK_NOT_OWNED = 0x10;
constexpr ULONG THREAD_NOT_MUTEX_OWNER = 0x11;
constexpr ULONG IRQL_NOT_GREATER_OR_EQUAL = 0x09;
constexpr ULONG IRQL_NOT_LESS_OR_EQUAL = 0x0A;
constexpr ULONG REFERENCE_BY_POINTER = 0x18;
constexpr ULONG NO_MORE_IRP_STACK_LOCATIONS = 0x35;
constexpr ULONG SYSTEM_EXIT_OWNED_MUTEX = 0x39;
constexpr ULONG MULTIPLE_IRP_COMPLETE_REQUESTS = 0x44;
constexpr ULONG CANCEL_STATE_IN_COMPLETED_IRP = 0x48;
constexpr ULONG PROCESS_HAS_LOCKED_PAGES = 0x76;
constexpr ULONG BAD_POOL_CALLER = 0xC2;
constexpr ULONG DRIVER_VERIFIER_DETECTED_VIOLATION = 0xC4;
constexpr ULONG IRQL_UNEXPECTED_VALUE = 0xC8;
constexpr ULONG DRIVER_VERIFIER_IOMANAGER_VIOLATION = 0xC9;

// Prints "BUGCHECK 0x000000CODE NAME: <check>; culprit: <culprit>" and
// aborts. `check` says what was violated, `culprit` who did it (the routine,
// the driver, the object).
[[noreturn]] void bugCheck(ULONG code, const std::string& check, const std::string& culprit);

// The name of the routine that holds a code address (demangled when the
// image exports its symbols), else the address itself.
std::string routineName(const void* code);
// The code address the routine this is used in returns to: its caller. Cheap;
// resolve it with routineName only when a check fails.
#define PLAT_CALLER_ADDRESS() static_cast<const void*>(__builtin_extract_return_addr(__builtin_return_address(0)))
#define PLAT_CALLER() ::plat::routineName(PLAT_CALLER_ADDRESS())

// Bug checks reported in this process; a test fixture's teardown asserts
// none.
unsigned bugChecksReported();

}  // namespace plat
