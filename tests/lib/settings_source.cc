/*
 * Extracts option tables, keywords and usage text from the program's source text, so that tests
 * can compare them with what they expect. Each query reads settings.cc anew, cuts out one named
 * initializer and picks its rows or string literals with regular expressions. If something is not
 * found, a non-fatal test failure is recorded and an empty result returned, so callers must cope
 * with that.
 */
#include "settings_source.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

std::string
read_source_file(const std::string &relative_path)
{
	std::string path = std::string(KIVREN_SOURCE_DIR) + "/" + relative_path;
	std::ifstream in(path);
	if (!in)
		ADD_FAILURE() << "cannot read " << path;
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

static std::string
settings_source()
{
	return read_source_file("usr.sbin/kivren/settings.cc");
}

// The text between "NAME[] = {" (or "NAME =") and the "};" that ends it.
static std::string
initializer_of(const std::string &source, const std::string &name)
{
	std::smatch m;
	// The word boundary keeps a longer identifier ending in this name from matching, and the '='
	// skips mere uses of it. The first match wins.
	std::regex start("\\b" + name + "\\s*(\\[\\s*\\])?\\s*=");
	if (!std::regex_search(source, m, start)) {
		ADD_FAILURE() << "no definition of " << name << " in settings.cc";
		return {};
	}
	size_t from = m.position(0) + m.length(0);
	// The text ends at the first semicolon, so the initializer must not contain one earlier, not
	// even inside a literal.
	size_t to = source.find(';', from);
	return source.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

std::vector<source_long_option>
source_long_options()
{
	std::string body = initializer_of(settings_source(), "long_options");
	// {"name", required_argument, nullptr, 'n'} yields "name", true and 'n'; optional_argument
	// gives true as well. A row without a quoted name, such as an all-zero terminator, does not
	// match.
	std::regex row("\\{\\s*\"([^\"]+)\"\\s*,\\s*(no_argument|required_argument|optional_argument)"
	    "\\s*,\\s*[^,]+,\\s*'(.)'\\s*\\}");
	std::vector<source_long_option> rows;
	for (std::sregex_iterator it(body.begin(), body.end(), row), end; it != end; ++it)
		rows.push_back({(*it)[1], (*it)[2] != "no_argument", (*it)[3].str()[0]});
	EXPECT_FALSE(rows.empty()) << "long_options table not found";
	return rows;
}

// Adjacent string literals of an initializer, joined, with \n unescaped.
static std::string
joined_literals(const std::string &body)
{
	// A backslash takes the next character with it, so an escaped quote does not end the literal.
	std::regex literal("\"((?:[^\"\\\\]|\\\\.)*)\"");
	std::string text;
	for (std::sregex_iterator it(body.begin(), body.end(), literal), end; it != end; ++it) {
		std::string piece = (*it)[1];
		for (size_t i = 0; i < piece.size(); i++) {
			if (piece[i] == '\\' && i + 1 < piece.size()) {
				i++;
				text += piece[i] == 'n' ? '\n' : piece[i];
			} else {
				text += piece[i];
			}
		}
	}
	return text;
}

std::string
source_short_options()
{
	std::string text = joined_literals(initializer_of(settings_source(), "short_options"));
	EXPECT_FALSE(text.empty()) << "short_options not found";
	return text;
}

std::vector<std::string>
source_keywords(const std::string &table)
{
	std::string body = initializer_of(settings_source(), table);
	// Only rows whose second value is a decimal number match, with or without a minus sign.
	std::regex row("\\{\\s*\"([^\"]+)\"\\s*,\\s*-?\\d+\\s*\\}");
	std::vector<std::string> names;
	for (std::sregex_iterator it(body.begin(), body.end(), row), end; it != end; ++it)
		names.push_back((*it)[1]);
	EXPECT_FALSE(names.empty()) << table << " not found";
	return names;
}

std::string
source_usage_synopsis()
{
	std::string text = joined_literals(initializer_of(settings_source(), "usage_synopsis"));
	EXPECT_FALSE(text.empty()) << "usage_synopsis not found";
	return text;
}
