#!/usr/bin/env bash
# The pure core decides and computes only: every function its objects leave for the linker to find
# in the static library LIBRARY is on the list below, or is one of the program's that the library
# holds itself. Anything else (a file, terminal, signal, clock or process call, a socket, a random
# source, a system call) fails the test, whether or not anyone thought to forbid it by name.
#
#   bash tests/pure_core_test.sh LIBRARY
#
# Prints each symbol found that is not on the list, with the object it is in, and exits 1 when
# there is one.
set -eu

library=${1:?usage: pure_core_test.sh LIBRARY}
command -v nm >/dev/null || { echo "pure_core: nm not installed" >&2; exit 1; }
command -v c++filt >/dev/null || { echo "pure_core: c++filt not installed" >&2; exit 1; }

# What the core may use, as extended regular expressions over whole names (C++ names demangled):
allowed=(
  # memory and strings, the one number format (into a buffer), the message of an error number,
  # and the rounding of the chart's scaling
  'memcmp|memcpy|memmove|memset|memchr|strlen|strerror|snprintf|floor'
  # the C++ runtime: exceptions, unwinding, allocation, static objects, type information
  '__cxa_[a-z_]+|_Unwind_Resume|__gxx_personality_v0|__dso_handle|_GLOBAL_OFFSET_TABLE_'
  '__stack_chk_fail|operator (new|delete)(\[\])?\(.*\)|(vtable|typeinfo) for __cxxabiv1::.*'
  # the C++ library's strings and the failures its containers throw
  'std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >::.*'
  'std::allocator<char>::~?allocator\((std::allocator<char> const&)?\)|std::__throw_[a-z_]+\(.*\)'
  'std::__glibcxx_assert_fail\(.*\)'
  # what the sanitizers' instrumentation calls (the sanitize preset)
  '__(asan|ubsan|sanitizer)_[A-Za-z0-9_]+'
)
pattern="^($(IFS='|'; echo "${allowed[*]}"))\$"

# Every undefined symbol of each object, as "object symbol".
undefined=$(nm -A -u -P "$library" | awk '$3 == "U" { sub(/:$/, "", $1); print $1, $2 }')
defined=$(nm -g -P --defined-only "$library" | awk 'NF > 1 && $2 != "U" { print $1 }' | sort -u)
# An empty list would pass by saying nothing: a C++ library always needs something from outside.
if [ -z "$undefined" ]; then
  echo "pure_core: nm listed no undefined symbol in $library: nothing checked" >&2
  exit 1
fi

found=0
while read -r object symbol; do
  symbol=${symbol%%@*}
  # The library's own functions, wherever they are.
  if grep -qxF -- "$symbol" <<<"$defined"; then continue; fi
  readable=$symbol
  case $symbol in _Z*) readable=$(c++filt -- "$symbol") ;; esac
  if ! grep -qE -- "$pattern" <<<"$readable"; then
    echo "pure_core: $object uses $readable, which the pure core may not"
    found=1
  fi
done <<<"$undefined"
exit "$found"
