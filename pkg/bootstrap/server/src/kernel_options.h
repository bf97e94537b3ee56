// The kernel's command line, turned into its options record.
#pragma once

#include <zv/kernel_options.h>

// Sets the flags and values named in cmdline (the kernel's command line,
// beginning with the kernel's name) in options; never clears anything.
void kcmdline_parse(char const *cmdline, Zv_kernel_options::Options *options);
