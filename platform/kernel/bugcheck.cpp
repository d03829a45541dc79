/*
 * Ends the process with one line that names a violated check and its culprit, and turns code
 * addresses into readable routine names for such lines. Callers keep a raw address while all is
 * well and pay for the symbol lookup only on failure.
 */
#include "platform/kernel/bugcheck.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace plat {
namespace {

std::atomic<unsigned> gReported{0};

const char* codeName(ULONG code) {
    switch (code) {
    case SPIN_LOCK_ALREADY_OWNED: return "SPIN_LOCK_ALREADY_OWNED";
    case SPIN_LOCK_NOT_OWNED: return "SPIN_LOCK_NOT_OWNED";
    case THREAD_NOT_MUTEX_OWNER: return "THREAD_NOT_MUTEX_OWNER";
    case IRQL_NOT_GREATER_OR_EQUAL: return "IRQL_NOT_GREATER_OR_EQUAL";
    case IRQL_NOT_LESS_OR_EQUAL: return "IRQL_NOT_LESS_OR_EQUAL";
    case REFERENCE_BY_POINTER: return "REFERENCE_BY_POINTER";
    case NO_MORE_IRP_STACK_LOCATIONS: return "NO_MORE_IRP_STACK_LOCATIONS";
    case SYSTEM_EXIT_OWNED_MUTEX: return "SYSTEM_EXIT_OWNED_MUTEX";
    case MULTIPLE_IRP_COMPLETE_REQUESTS: return "MULTIPLE_IRP_COMPLETE_REQUESTS";
    case CANCEL_STATE_IN_COMPLETED_IRP: return "CANCEL_STATE_IN_COMPLETED_IRP";
    case PROCESS_HAS_LOCKED_PAGES: return "PROCESS_HAS_LOCKED_PAGES";
    case BAD_POOL_CALLER: return "BAD_POOL_CALLER";
    case DRIVER_VERIFIER_DETECTED_VIOLATION: return "DRIVER_VERIFIER_DETECTED_VIOLATION";
    case IRQL_UNEXPECTED_VALUE: return "IRQL_UNEXPECTED_VALUE";
    case DRIVER_VERIFIER_IOMANAGER_VIOLATION: return "DRIVER_VERIFIER_IOMANAGER_VIOLATION";
    // A code missing above still prints its number, under this general name.
    default: return "BUGCHECK";
    }
}

}  // namespace

void bugCheck(ULONG code, const std::string& check, const std::string& culprit) {
    // Counted first, since nothing after the abort runs.
    gReported++;
    std::string line = "BUGCHECK 0x";
    char hex[16];
    // Eight digits with leading zeros: 0x0A prints as 0000000A.
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(code));
    line += hex;
    line += " ";
    line += codeName(code);
    line += ": " + check + "; culprit: " + culprit + "\n";
    // One write, so that lines of two threads never interleave.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    std::abort();
}

std::string routineName(const void* code) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", code);
    Dl_info info{};
    // dladdr sees only symbols the image exports; a null or unresolved address comes back as
    // printed by %p.
    if (!code || !dladdr(code, &info) || !info.dli_sname) return text;
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // Demangling fails for a plain C name, which is then used as it stands.
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    // The demangled text is malloc'ed and belongs to this function; `name` has its copy by now,
    // and freeing null does nothing.
    std::free(demangled);
    return name + " (" + text + ")";
}

unsigned bugChecksReported() { return gReported.load(); }

}  // namespace plat
