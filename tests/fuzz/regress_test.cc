// Every seed of the fuzz corpora, run through its target: a finding aborts
// the case, with the target's message on standard error.

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <string>
#include <vector>

#include "files.h"
#include "tables.h"
#include "targets.h"

namespace {

// Lists a corpus directory's files and makes each path one parameterized case, which reads the
// file and passes its bytes to the matching fuzz target in this process. A directory that can't be
// opened gives an empty list, which only the closing count test turns into a failure.
std::vector<std::string>
seeds(const std::string &corpus)
{
	std::vector<std::string> names;
	std::string dir = std::string(KIVREN_FUZZ_CORPUS) + "/" + corpus;
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				names.push_back(dir + "/" + e->d_name);
		closedir(d);
	}
	// readdir returns entries in no fixed order; sorting keeps the order of cases stable between
	// runs.
	std::sort(names.begin(), names.end());
	return names;
}

// A seed's case is named after its file.
std::string
seed_name(const testing::TestParamInfo<std::string> &info)
{
	return kivren_test::case_name(
	    info.param.substr(info.param.rfind('/') + 1));
}

void
run_seed(int (*target)(const uint8_t *, size_t), const std::string &path)
{
	// A failed read becomes an empty string, so the assertion below catches both cases before the
	// target runs.
	std::string data = kivren_test::read_file(path).value_or("");
	ASSERT_FALSE(data.empty()) << path << " is empty or unreadable";
	EXPECT_EQ(target(reinterpret_cast<const uint8_t *>(data.data()),
	              data.size()),
	    0);
}

class CmdlineSeed : public testing::TestWithParam<std::string> {};
class RelaySeed : public testing::TestWithParam<std::string> {};

TEST_P(CmdlineSeed, MatchesTheReferenceReading)
{
	run_seed(kivren_fuzz_cmdline, GetParam());
}

TEST_P(RelaySeed, CutsAsTheRulesSay)
{
	run_seed(kivren_fuzz_relay, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Corpus, CmdlineSeed,
    testing::ValuesIn(seeds("cmdline")), seed_name);
INSTANTIATE_TEST_SUITE_P(Corpus, RelaySeed, testing::ValuesIn(seeds("relay")),
    seed_name);

TEST(FuzzCorpus, BothCorporaHaveSeeds)
{
	// Without these minimums, an unopenable corpus would leave its suite with no seeds to run.
	EXPECT_GE(seeds("cmdline").size(), 5u);
	EXPECT_GE(seeds("relay").size(), 5u);
}

} // namespace
