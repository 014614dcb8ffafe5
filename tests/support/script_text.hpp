// Test support: the text of a page script file (a function expression) as it goes into a larger
// script, without its trailing newline and semicolon.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::testing {

inline std::string read_page_script(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  std::string out = text.str();
  while (!out.empty() && (out.back() == '\n' || out.back() == ';')) out.pop_back();
  return out;
}

}  // namespace quorvel::testing
