#pragma once
// Shared by the results program's tests: the captured benchmark outputs in
// testdata/, and splitting the program's tables and CSV back into fields.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tessel::results {

inline std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

inline std::string trim(const std::string& s) {
  const std::size_t a = s.find_first_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(' ') - a + 1);
}

#ifdef TESSEL_RESULTS_TESTDATA
inline std::string testdata(const std::string& name) {
  std::ifstream in(std::string(TESSEL_RESULTS_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
#endif

}  // namespace tessel::results
