/* Code of the C library and its helpers that a run does not execute, kept together after the
   rest of the program's code.  The system maps a run's code in blocks of 16 pages around each page
   it touches; scattered among the code a run does execute, these would be mapped into every run
   and count in its peak memory.  Gathered here, no run touches their pages.  Each stays in the
   program and works wherever it is: a member named here that a run does call, or one this C
   library does not have, changes only the memory a run takes.

     floating-point conversions of scanf and printf (the time zone is read with sscanf, of
       integers only; the program prints no floating-point number), with their float128
       arithmetic and case-blind compares;
     wide-character printf, character-set conversion, dlopen, locales and message catalogues
       (the program never sets a locale; strerror looks for a catalogue only on a failure);
     the unwinder proper, which runs only when a failure is thrown (its frame registration,
       called at start, stays with the rest). */
SECTIONS
{
  .text.unrun : {
    *libc.a:strtod_l.o(.text .text.*)
    *libc.a:strtof_l.o(.text .text.*)
    *libc.a:strtold_l.o(.text .text.*)
    *libc.a:strtof128_l.o(.text .text.*)
    *libc.a:printf_fp.o(.text .text.*)
    *libc.a:printf_fphex.o(.text .text.*)
    *libgcc.a:*tf*.o(.text .text.*)
    *libc.a:strncase_l-*.o(.text .text.*)
    *libc.a:strcasecmp_l-*.o(.text .text.*)
    *libc.a:vfwprintf-internal.o(.text .text.*)
    *libc.a:gconv_simple.o(.text .text.*)
    *libc.a:gconv_db.o(.text .text.*)
    *libc.a:gconv_conf.o(.text .text.*)
    *libc.a:dl-open.o(.text .text.*)
    *libc.a:dl-close.o(.text .text.*)
    *libc.a:setlocale.o(.text .text.*)
    *libc.a:findlocale.o(.text .text.*)
    *libc.a:loadlocale.o(.text .text.*)
    *libc.a:loadarchive.o(.text .text.*)
    *libc.a:dcigettext.o(.text .text.*)
    *libc.a:loadmsgcat.o(.text .text.*)
    *libgcc_eh.a:unwind-dw2.o(.text .text.*)
  }
}
INSERT AFTER .text;
