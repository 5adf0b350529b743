#pragma once
// Shared by the results program's tests: the captured benchmark outputs in
// testdata/.
#include <fstream>
#include <sstream>
#include <string>

namespace tessel::results {

inline std::string testdata(const std::string& name) {
  std::ifstream in(std::string(TESSEL_RESULTS_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tessel::results
