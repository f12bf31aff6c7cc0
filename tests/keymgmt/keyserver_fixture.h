// A home for the keyserver tests: key rings and a trust database (the
// import fixture), the helper stand-in's directory as the directory the
// helpers are run from, a scratch directory for the temporary files, and
// the keyserver options set back afterwards.
#pragma once

#include <gtest/gtest.h>

#include "frontend/services.h"
#include "keymgmt/keyserver-helper.h"
#include "keymgmt/services.h"
#include "runtime/memory.h"
#include "tests/keymgmt/import_fixture.h"
#include "tests/keymgmt/standin_fixture.h"

namespace ovk::test {

class keyserver_home : public import_home {
 protected:
  void SetUp() override {
    import_home::SetUp();
    keyserver_test_set_helper_dir(helpers.path().c_str());
    keyserver_test_reset();
    opt.temp_dir = xstrdup(scratch.path().c_str());
  }
  void TearDown() override {
    keyserver_spec_free(opt.keyserver);
    opt.keyserver = nullptr;
    string_list_free(opt.keyserver_other_options);
    opt.keyserver_other_options = nullptr;
    xfree(opt.temp_dir);
    opt.temp_dir = nullptr;
    keyserver_test_set_helper_dir(nullptr);
    keyserver_test_reset();
    import_home::TearDown();
  }
  // The configured keyserver.
  void keyserver(const char* uri) {
    keyserver_spec_free(opt.keyserver);
    opt.keyserver = keyserver_spec_parse(uri, 0, nullptr, 0);
    ASSERT_NE(opt.keyserver, nullptr) << uri;
  }

  standin_dir helpers;
  temp_dir scratch;
};

}  // namespace ovk::test
