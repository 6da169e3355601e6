// The version: the header's macros, zorp_version() and the files that
// pkg-config and CMake's find_package read say the same.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "zorp.h"

namespace {

#ifdef ZORP_PC_FILE
// The first line of the file at path that starts with key, less the key;
// "" when there is none.
std::string after(const char *path, const std::string &key) {
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);)
    if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
  return "";
}
#endif

TEST(Version, OnePlace) {
  std::ostringstream parts;
  parts << ZORP_VERSION_MAJOR << '.' << ZORP_VERSION_MINOR << '.' << ZORP_VERSION_PATCH;
  EXPECT_EQ(parts.str(), ZORP_VERSION_STRING);
  ASSERT_NE(zorp_version(), nullptr);
  EXPECT_STREQ(zorp_version(), ZORP_VERSION_STRING);
#ifdef ZORP_PC_FILE
  EXPECT_EQ(after(ZORP_PC_FILE, "Version: "), ZORP_VERSION_STRING) << ZORP_PC_FILE;
  EXPECT_EQ(after(ZORP_CMAKE_VERSION_FILE, "set(PACKAGE_VERSION "), "\"" ZORP_VERSION_STRING "\")")
      << ZORP_CMAKE_VERSION_FILE;
#endif
}

}  // namespace
