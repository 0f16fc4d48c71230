/* Loaded at run time by the crash-capture tests. */
#include <stddef.h>

static int __attribute__((noinline)) hut_capacity(int beds) { return beds * 2 + 1; }

int __attribute__((noinline)) trail_length_m(int legs) { return hut_capacity(legs) * 1000; }

int (*crashcapture_testlib_entry(void))(int) { return trail_length_m; }

/* Calls next(legs) and adds one: a frame of this library between two of the caller's. */
int __attribute__((noinline)) trail_relay(int (*next)(int), int legs) { return next(legs) + 1; }
