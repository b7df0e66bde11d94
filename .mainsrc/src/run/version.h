// The texts that name the program and its version: the credit line of the banner and of the
// bulletins' foot, and what `wktally --version` prints. Both kept here, side by side, so that the
// banner, the bulletins and the version text never disagree.
#pragma once

namespace wktally {

// The line naming the program, in the banner and at the foot of the bulletins.
inline constexpr const char* CreditLine = "WKTALLY 1.0 - Calls by Day of the Week";

// What `wktally --version` prints: the name and version, then the copyright (as in LICENSE) and the
// licence, in the form GNU programs use.
inline constexpr const char* VersionText =
    "wktally 1.0\n"
    "Copyright (C) 2026 The wktally developers\n"
    "License ISC: ISC license <https://opensource.org/license/isc-license-txt>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

}  // namespace wktally
