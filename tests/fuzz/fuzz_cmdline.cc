// libFuzzer entry point of the command-line target (see cmdline_target.cc).

#include "targets.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return kivren_fuzz_cmdline(data, size);
}
