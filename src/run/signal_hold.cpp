// Holding the ending and stopping signals while the run asks for or holds the tally's lock.
#include "run/signal_hold.h"

namespace wktally {

namespace {

// Signals held while the tally's lock is asked for and held (besides the real-time ones, see
// HoldSignals): every one whose default action ends or stops the run, but SIGKILL and SIGSTOP,
// which cannot be held, the faults the run itself would raise (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP, SIGSYS), which must end it where they happen, and SIGPIPE and SIGXFSZ, which the run
// ignores throughout (see catchSignals).
constexpr int HeldSignals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM,   SIGABRT, SIGUSR1,
                               SIGUSR2,   SIGALRM, SIGPROF, SIGVTALRM, SIGXCPU, SIGPWR,
                               SIGSTKFLT, SIGIO,   SIGTSTP, SIGTTIN,   SIGTTOU};

}  // namespace

HoldSignals::HoldSignals() {
  sigset_t held;
  sigemptyset(&held);
  for (int signal : HeldSignals) sigaddset(&held, signal);
  // Every real-time signal ends the run by default. The lock's wait lets its own through while it
  // waits (see tally_file.cpp).
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&held, signal);
  sigprocmask(SIG_BLOCK, &held, &previous);
}

void HoldSignals::release() {
  if (!holding) return;
  holding = false;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

HoldSignals::~HoldSignals() {
  release();
}

}  // namespace wktally
