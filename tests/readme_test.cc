// README.md shows what `kivren -h` prints; the copy there must be the text
// the binary prints, so that a change to the usage shows up here.

#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

using kivren_test::read_file;
using kivren_test::run_kivren;
using kivren_test::RunResult;

namespace {

const std::string readme_path = std::string(KIVREN_SOURCE_DIR) + "/README.md";

// The block indented by four spaces after the line `intro`, without the
// indentation; nullopt when there is no such line.
std::optional<std::string>
indented_block_after(const std::string &text, const std::string &intro)
{
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line) && line != intro) {
	}
	if (line != intro)
		return std::nullopt;
	std::string block;
	while (std::getline(in, line) && line.empty()) {
	}
	do {
		if (line.compare(0, 4, "    ") != 0)
			break;
		block += line.substr(4) + "\n";
	} while (std::getline(in, line));
	return block;
}

TEST(Readme, UsageIsWhatKivrenHelpPrints)
{
	std::optional<std::string> text = read_file(readme_path);
	ASSERT_TRUE(text.has_value()) << "cannot read " << readme_path;
	std::optional<std::string> shown =
	    indented_block_after(*text, "`kivren -h` prints:");
	ASSERT_TRUE(shown.has_value())
	    << "no line \"`kivren -h` prints:\" in " << readme_path;
	RunResult run = run_kivren({"-h"});
	ASSERT_TRUE(run.finished);
	ASSERT_EQ(run.status.code(), 0) << run.status.describe();
	EXPECT_EQ(*shown, run.err())
	    << "README.md's usage text differs from what kivren -h prints";
}

} // namespace
