// The runtime and platform folders include only the folders below them and
// the two service headers through which they call upward.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace ovk {
namespace {

TEST(LayeringTest, RuntimeAndPlatformIncludeNothingAbove) {
  const std::filesystem::path root = std::filesystem::path(OVK_TEST_DATA_DIR) / ".." / "..";
  const std::regex include("^\\s*#\\s*include\\s*\"([a-z_]+)/([^\"]+)\"");
  const std::string allowed_services[] = {"frontend/services.h", "keymgmt/services.h"};
  struct folder {
    const char* name;
    std::string below;  // folders it may include, with "|" around each
  };
  for (const folder& f : {folder{"platform", "|platform|"}, folder{"runtime", "|platform|runtime|"}}) {
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(root / f.name)) {
      std::ifstream in(e.path());
      files++;
      std::string line;
      for (int no = 1; std::getline(in, line); no++) {
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        std::string header = m[1].str() + "/" + m[2].str();
        bool ok = f.below.find("|" + m[1].str() + "|") != std::string::npos;
        for (const auto& s : allowed_services) ok |= header == s && std::string(f.name) == "runtime";
        EXPECT_TRUE(ok) << e.path().string() << ":" << no << " includes " << header;
      }
    }
    EXPECT_GT(files, 2u) << f.name;
  }
}

}  // namespace
}  // namespace ovk
