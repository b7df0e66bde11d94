// The case-blind choice among a directory's entries: which one stands for a name asked for.
#include "files/case_blind.h"

namespace wktally {

namespace {

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Returns the first name in byte order among the entries of `seen` equal to `wanted` ignoring case
// whose `allowed` is `allowed`; `wanted` itself before any other when it is among them; else "".
std::string firstMatch(const std::vector<SeenEntry>& seen, const std::string& wanted,
                       bool allowed) {
  std::string best;
  for (const SeenEntry& entry : seen) {
    if (entry.allowed != allowed || !equalIgnoringCase(entry.name, wanted)) continue;
    if (entry.name == wanted) return wanted;
    if (best.empty() || entry.name < best) best = entry.name;
  }
  return best;
}

}  // namespace

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string chooseIgnoringCase(const std::vector<SeenEntry>& seen, const std::string& wanted,
                               bool allowedOnly) {
  std::string chosen = firstMatch(seen, wanted, true);
  if (chosen.empty() && !allowedOnly) chosen = firstMatch(seen, wanted, false);
  return chosen;
}

}  // namespace wktally
