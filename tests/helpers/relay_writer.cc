// relay_writer: copies a file to standard output in writes of chosen sizes,
// so a test controls every byte the relay gets, zero bytes included.
//
//     relay_writer [-p] FILE [SIZE...]
//
// Each write(2) takes the next SIZE bytes; the last SIZE repeats.  Without
// SIZE the whole file is one write.  With -p, standard output is first put
// in packet mode (O_DIRECT): on a pipe, each write is then a packet that a
// read returns alone.  Exits 0 once everything is written.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int
main(int argc, char **argv)
{
	if (argc > 1 && std::string(argv[1]) == "-p") {
		int flags = fcntl(STDOUT_FILENO, F_GETFL);
		if (flags == -1 ||
		    fcntl(STDOUT_FILENO, F_SETFL, flags | O_DIRECT) == -1) {
			std::perror("O_DIRECT");
			return 1;
		}
		argv++;
		argc--;
	}
	if (argc < 2) {
		std::fprintf(stderr,
		    "usage: relay_writer [-p] FILE [SIZE...]\n");
		return 2;
	}
	std::ifstream in(argv[1], std::ios::binary);
	if (!in) {
		std::perror(argv[1]);
		return 1;
	}
	std::ostringstream s;
	s << in.rdbuf();
	const std::string data = s.str();

	size_t pos = 0;
	for (int i = 2; pos < data.size(); i++) {
		size_t size = data.size();
		if (argc > 2)
			size = std::strtoul(argv[i < argc ? i : argc - 1],
			    nullptr, 10);
		if (size == 0)
			size = 1;
		size_t n = std::min(size, data.size() - pos);
		while (n > 0) {
			ssize_t w = write(STDOUT_FILENO, data.data() + pos, n);
			if (w < 0) {
				std::perror("write");
				return 1;
			}
			pos += static_cast<size_t>(w);
			n -= static_cast<size_t>(w);
		}
	}
	return 0;
}
