// The fuzz targets' bodies, free of libFuzzer: the fuzzers call them from
// LLVMFuzzerTestOneInput, and the regression test runs them over the seed
// corpora with any compiler.  Each returns 0 and abort()s on a finding.
//
// The command-line target needs the link options
// -Wl,--wrap=exit,--wrap=errx: the program's exits are intercepted and
// turned into a jump back into the target.

#ifndef KIVREN_FUZZ_TARGETS_H
#define KIVREN_FUZZ_TARGETS_H

#include <cstddef>
#include <cstdint>

// Input: arguments separated by zero bytes (argv[0] is "kivren").
int kivren_fuzz_cmdline(const uint8_t *data, size_t size);

// Input: a sink choice, a table of read sizes, then the child's bytes.
int kivren_fuzz_relay(const uint8_t *data, size_t size);

#endif
