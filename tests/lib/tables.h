// Plumbing for tables of cases: a row with a `name` prints as that name in
// gtest's output and names its test case.
//
//     struct KillCase { const char *name; bool restart; };
//     using kivren_test::PrintTo;   // beside the rows, where gtest looks
//     ...
//     INSTANTIATE_TEST_SUITE_P(Restart, KilledChild, ::testing::ValuesIn(cases),
//                              kivren_test::row_name);

#ifndef KIVREN_TEST_TABLES_H
#define KIVREN_TEST_TABLES_H

#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kivren_test {

template <typename Row>
concept NamedRow = requires(const Row &row)
{
	std::string_view(row.name);
};

// How gtest prints a row: its name.  gtest finds it through the row's own
// namespace, so the file that holds the rows says `using kivren_test::PrintTo;`.
template <NamedRow Row>
void
PrintTo(const Row &row, std::ostream *os)
{
	*os << row.name;
}

// `text` as a test-case name: every byte that is not a letter or a digit
// becomes '_'.
std::string case_name(std::string_view text);

// The case-name generator for INSTANTIATE_TEST_SUITE_P: the row's name.
struct RowName {
	template <NamedRow Row>
	std::string operator()(const ::testing::TestParamInfo<Row> &info) const
	{
		return case_name(info.param.name);
	}
};
inline constexpr RowName row_name;

} // namespace kivren_test

#endif
