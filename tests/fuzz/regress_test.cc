// Every seed of the fuzz corpora, run through its target: a finding aborts
// the case, with the target's message on standard error.

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "targets.h"

namespace {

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
	std::sort(names.begin(), names.end());
	return names;
}

std::string
slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string
case_name(const testing::TestParamInfo<std::string> &info)
{
	std::string name = info.param.substr(info.param.rfind('/') + 1);
	for (char &c : name)
		if (!isalnum(static_cast<unsigned char>(c)))
			c = '_';
	return name;
}

void
run_seed(int (*target)(const uint8_t *, size_t), const std::string &path)
{
	std::string data = slurp(path);
	ASSERT_FALSE(data.empty()) << path << " is empty or unreadable";
	EXPECT_EQ(target(reinterpret_cast<const uint8_t *>(data.data()), data.size()), 0);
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

INSTANTIATE_TEST_SUITE_P(Corpus, CmdlineSeed, testing::ValuesIn(seeds("cmdline")), case_name);
INSTANTIATE_TEST_SUITE_P(Corpus, RelaySeed, testing::ValuesIn(seeds("relay")), case_name);

TEST(FuzzCorpus, BothCorporaHaveSeeds)
{
	EXPECT_GE(seeds("cmdline").size(), 5u);
	EXPECT_GE(seeds("relay").size(), 5u);
}

} // namespace
