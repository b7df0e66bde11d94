// Holding the signals that would end or stop the run while it asks for or holds the tally's locks.
#pragma once

#include <signal.h>

namespace wktally {

// While one holds, every signal whose default action ends or stops the run waits (besides SIGKILL
// and SIGSTOP, which cannot, and the faults the run itself raises), so that no run stops or ends
// while it asks for or holds the tally's locks, and both bulletins are put in place or neither.
// What was held takes effect once it is let go: by release(), or when it goes.
struct HoldSignals {
  sigset_t previous;
  bool holding = true;
  HoldSignals();
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;
  // Lets the held signals through now.
  void release();
  ~HoldSignals();
};

}  // namespace wktally
