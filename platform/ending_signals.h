// The signals whose default action ends the process and that come from
// outside it: a key, kill, a timer, a resource limit. Left to its default,
// one would end a program without its cleanup (the terminal's mode, a
// half-written temporary file). Faults of the program itself (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) are not among them: a
// handler that returns would only fault again. Needs nothing but the C
// library, so the console and zebtool share it; each adds the few whose
// handling is its own (SIGPIPE, SIGXFSZ, the real-time signals).
#pragma once

#include <csignal>

inline constexpr int ENDING_SIGNALS[] = {
    SIGHUP,    SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
};
