// Worker threads started for the codec's own work run with the signals
// that come from outside the process blocked, so a program's handlers
// (cleanup on Ctrl+C, a resize) always run on one of the program's own
// threads and never in the middle of a worker's task. The faults a thread
// causes itself stay deliverable, for the sanitizers and a core dump.
// Private to the codec and its tools; not part of any public header.
#pragma once

#if !defined(_WIN32)
#include <csignal>
#include <pthread.h>
#endif

// Blocks those signals in the calling thread while it lives; a thread
// started meanwhile inherits the mask.
struct WorkerSignalMask {
#if !defined(_WIN32)
    sigset_t before;
    WorkerSignalMask()
    {
        sigset_t outside;
        sigfillset(&outside);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
            sigdelset(&outside, fault);
        pthread_sigmask(SIG_BLOCK, &outside, &before);
    }
    ~WorkerSignalMask()
    {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
#else
    WorkerSignalMask() {}
#endif
    WorkerSignalMask(const WorkerSignalMask&) = delete;
    WorkerSignalMask& operator=(const WorkerSignalMask&) = delete;
};
