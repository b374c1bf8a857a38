// libFuzzer entry point of the relay target (see relay_target.cc).

#include "targets.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return kivren_fuzz_relay(data, size);
}
