#!/usr/bin/env bash
# The pure core makes no file, terminal or signal call, and reads no clock: no object of the static
# library LIBRARY leaves such a function for the linker to find, nor any function of the program
# that the library does not hold itself.
#
#   bash tests/pure_core_test.sh LIBRARY
#
# Prints each call found, with the object it is in, and exits 1 when there is one.
set -eu

library=${1:?usage: pure_core_test.sh LIBRARY}
command -v nm >/dev/null || { echo "pure_core: nm not installed" >&2; exit 1; }

# The C library's file, terminal, signal and clock calls, by their plain names: the checked
# (__read_chk), 64-bit (open64) and glibc-internal (__open_2) forms are reduced to these first.
forbidden='
access faccessat chdir fchdir chmod fchmod fchmodat chown fchown fchownat lchown
open openat creat close close_range read pread readv preadv write pwrite writev pwritev
lseek ftruncate truncate fsync fdatasync sync syncfs fallocate posix_fallocate
fcntl ioctl flock lockf dup dup2 dup3 pipe pipe2 mkfifo mkfifoat mknod mknodat
stat fstat lstat fstatat statx statfs fstatfs statvfs fstatvfs
mkdir mkdirat rmdir unlink unlinkat rename renameat renameat2 link linkat symlink symlinkat
readlink readlinkat realpath getcwd mmap munmap sendfile copy_file_range
opendir fdopendir readdir readdir_r closedir rewinddir scandir getdents
getxattr lgetxattr fgetxattr listxattr llistxattr flistxattr setxattr fsetxattr removexattr
fremovexattr poll ppoll select pselect epoll_wait
fopen fdopen freopen fclose fread fwrite fgets fputs fputc fgetc getc putc getchar putchar puts
printf fprintf vprintf vfprintf dprintf vdprintf fflush fseek ftell rewind fileno perror
isatty ttyname ttyname_r tcgetattr tcsetattr tcflush tcdrain tcflow tcgetpgrp tcsetpgrp
cfmakeraw cfsetispeed cfsetospeed
signal sigaction sigprocmask pthread_sigmask sigsuspend sigwait sigwaitinfo sigtimedwait
sigemptyset sigfillset sigaddset sigdelset sigismember raise kill killpg alarm pause
timer_create timer_settime timer_delete setitimer
time clock_gettime gettimeofday localtime localtime_r gmtime gmtime_r mktime tzset
nanosleep clock_nanosleep sleep usleep
syscall fork vfork execve execvp system popen
'
# The C++ library's files and standard streams.
forbidden_cxx='std::basic_[io]?fstream|std::basic_filebuf|std::(cin|cout|cerr|clog)\b|std::ios_base::Init|std::filesystem::'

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
  plain=$(sed -E 's/^_+//; s/_chk$//; s/_2$//; s/64$//' <<<"$symbol")
  if grep -qxF -- "$plain" <<<"$(tr ' ' '\n' <<<"$forbidden")"; then
    echo "pure_core: $object calls $symbol"
    found=1
    continue
  fi
  case $symbol in
    _Z*) ;;
    *) continue ;;
  esac
  readable=$(c++filt -- "$symbol")
  if grep -qE -- "$forbidden_cxx" <<<"$readable"; then
    echo "pure_core: $object uses $readable"
    found=1
  elif [[ $readable == wktally::* ]] && ! grep -qxF -- "$symbol" <<<"$defined"; then
    echo "pure_core: $object calls $readable, which is not in the pure core"
    found=1
  fi
done <<<"$undefined"
exit "$found"
