// The table every registry shares: lookups by id and name, the fill at the
// first miss, and the gate that refuses a module answering no name.
#include "crypto/registry.h"

#include <gtest/gtest.h>

#include "runtime/logger.h"

namespace ovk {
namespace {

struct fake_descriptor {
  const char* name;
  int algo;
  int size;
};

struct fake_module {
  int algo;
  const char* name;  // what its get-info answers
  bool optional;
};

void fake_fill();
descriptor_table<fake_descriptor, 4> table(fake_fill);
int fills = 0;
const fake_module* modules = nullptr;
size_t nmodules = 0;

void fake_fill() {
  fills++;
  table.begin_fill();
  for (size_t i = 0; i < nmodules; i++) {
    fake_descriptor& d = table.slot(modules[i].algo);
    d.name = modules[i].name;
    d.size = modules[i].algo * 10;
    table.add("fake_fill", modules[i].optional);
  }
}

class RegistryTest : public ::testing::Test {
 protected:
  void use(const fake_module* m, size_t n) {
    modules = m;
    nmodules = n;
  }
  void SetUp() override {
    table.reset();
    fills = 0;
    log_test_reset();
  }
};

// The first lookup of any kind fills the table, once; a miss after that
// does not fill it again. The first entry of a name wins, case ignored.
TEST_F(RegistryTest, FilledOnceInModuleOrder) {
  const fake_module m[] = {{7, "SEVEN", false}, {2, "Two", false}, {9, "two", false}};
  use(m, std::size(m));
  EXPECT_EQ(table.find_name("tWO")->algo, 2);
  EXPECT_EQ(fills, 1);
  EXPECT_EQ(table.find(9)->size, 90);
  EXPECT_EQ(table.find(8), nullptr);
  EXPECT_EQ(table.find_name("eight"), nullptr);
  EXPECT_EQ(fills, 1);
  EXPECT_TRUE(table.filled());
  table.reset();
  EXPECT_EQ(table.find(8), nullptr);
  EXPECT_EQ(fills, 2);
}

// An optional module without a name is left out and its slot goes to the
// next module.
TEST_F(RegistryTest, OptionalModuleWithoutNameIsLeftOut) {
  const fake_module m[] = {{1, nullptr, true}, {3, "THREE", false}, {4, "FOUR", false},
                           {5, "FIVE", false}, {6, "SIX", false}};
  use(m, std::size(m));
  EXPECT_EQ(table.find(1), nullptr);
  EXPECT_EQ(table.find(6)->size, 60);  // four slots hold the four named modules
}

// A built-in module without a name (a failed self-test) stops the program
// as an internal error of the fill function, at the caller's place.
TEST_F(RegistryTest, BuiltInModuleWithoutNameIsABug) {
  const fake_module m[] = {{3, "THREE", false}, {4, nullptr, false}};
  use(m, std::size(m));
  EXPECT_DEATH((void)table.find(3), "this is a bug \\(registry_test.cpp:[0-9]+:fake_fill\\)");
}

TEST_F(RegistryTest, MoreModulesThanSlotsIsABug) {
  const fake_module m[] = {{1, "A", false}, {2, "B", false}, {3, "C", false},
                           {4, "D", false}, {5, "E", false}};
  use(m, std::size(m));
  EXPECT_DEATH((void)table.find(1), "this is a bug");
}

}  // namespace
}  // namespace ovk
