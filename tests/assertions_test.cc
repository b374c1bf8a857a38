// Assertions stop the program on a programming error in every build, the
// optimised ones included: the checks are compiled into the binary, and one
// reached on purpose in the program's library ends the process.

#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "pidfiles.h"
#include "settings.h"

using namespace kivren_test;

namespace {

TEST(Assertions, AreCompiledIntoTheBinary)
{
	auto binary = read_file(kivren_path());
	ASSERT_TRUE(binary) << kivren_path();
	// The text of the event loop's own assertion and the C library's
	// assertion handler it calls.
	EXPECT_NE(binary->find("Unexpected kevent filter type"),
	    std::string::npos);
	EXPECT_NE(binary->find("__assert_fail"), std::string::npos);
}

// Emptying the child pidfile without one is a programming error.
TEST(AssertionsDeathTest, StopTheProgram)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	supervisor_state state;
	EXPECT_DEATH(pidfile_truncate(&state), "Assertion .*fd >= 0.* failed");
}

} // namespace
