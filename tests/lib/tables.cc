// Plumbing for tables of cases; see tables.h.

#include "tables.h"

#include <cctype>

namespace kivren_test {

std::string
case_name(std::string_view text)
{
	std::string name(text);
	for (char &c : name)
		if (!isalnum(static_cast<unsigned char>(c)))
			c = '_';
	return name;
}

} // namespace kivren_test
