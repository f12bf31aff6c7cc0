// A scratch home for the import, merge and export tests: a public and a
// secret key ring, a trust database, a status file, and runs of the
// import with what they logged, wrote as status lines and left in the rings.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "frontend/services.h"
#include "keymgmt/import.h"
#include "openpgp/getkey-name.h"
#include "openpgp/getkey.h"
#include "openpgp/keydb.h"
#include "openpgp/tdbio.h"
#include "openpgp/trustdb.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"
#include "tests/support/keyring_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/openpgp_packets.h"
#include "tests/support/packet_fixture.h"
#include "tests/support/trust_home_fixture.h"

namespace ovk::test {

// A file of tests/data.
inline std::string fixture(const char* name) { return read_file(data_path(name)); }

// One letter per packet of a ring or export: P/p public/secret primary,
// K/k public/secret subkey, U user ID, A attribute, S signature; the
// ring's trust packets (its signature cache) left out.
inline std::string shape(const std::string& data) {
  std::string out;
  kbnode_ptr kb(parse_keyblock(data));
  for (key_node* n = kb.get(); n; n = n->next) {
    switch (n->pkt->pkttype) {
      case PKT_PUBLIC_KEY: out += 'P'; break;
      case PKT_SECRET_KEY: out += 'p'; break;
      case PKT_PUBLIC_SUBKEY: out += 'K'; break;
      case PKT_SECRET_SUBKEY: out += 'k'; break;
      case PKT_USER_ID: out += n->pkt->pkt.user_id->attribute_data ? 'A' : 'U'; break;
      case PKT_SIGNATURE: out += 'S'; break;
      case PKT_TRUST: break;
      default: out += '?';
    }
  }
  return out;
}

// Everything from the first occurrence of `marker` on ("" without one).
inline std::string from(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  return at == std::string::npos ? "" : text.substr(at);
}

struct import_run {
  int rc;
  std::string log;     // standard error, the log prefix cut
  std::string status;  // status lines, "[ORVIK:] " cut
};

class import_home : public trust_home_test {
 protected:
  void SetUp() override {
    trust_home_test::SetUp();
    opt.trust_model = options{}.trust_model;  // the default, as a run without options has
    opt.batch = 1;
    std::ofstream(home.file("tty")).close();
    tty_test_reset(home.file("tty").c_str());
    register_rings();
  }
  void TearDown() override {
    set_status_fd(-1);
    tty_test_reset();
    trust_home_test::TearDown();
  }
  void register_rings() {
    keydb_test_reset();
    fd_capture quiet(2);
    ASSERT_EQ(keydb_register_resource(pubring().c_str(), KEYDB_ADD_PRIMARY | KEYDB_ADD_FORCE_CREATE, 0), 0);
    ASSERT_EQ(keydb_register_resource(secring().c_str(), KEYDB_ADD_PRIMARY | KEYDB_ADD_FORCE_CREATE, 1), 0);
    ASSERT_EQ(trustdb_set_open_params(1, nullptr), 0);
    init_trustdb();  // created now, so that no run reports it
  }
  std::string pubring() const { return home.file("pubring.ovk"); }
  std::string secring() const { return home.file("secring.ovk"); }
  std::string ring_bytes(bool secret = false) const {
    return read_file(secret ? secring() : pubring());
  }
  ino_t ring_inode(bool secret = false) const {
    struct stat st {};
    stat((secret ? secring() : pubring()).c_str(), &st);
    return st.st_ino;
  }
  // Imports `bytes` as the file "in" of the home; a fresh run of the
  // lookup caches, as a new program run would have. The trust check after
  // an import is left out (fast-import) unless the options ask for it.
  import_run import(const std::string& bytes, uint32_t options = 0x0C,
                    import_stats* stats = nullptr) {
    std::string in = home.file("in");
    std::ofstream(in, std::ios::binary) << bytes;
    getkey_test_reset();
    getkey_name_test_reset();
    int fd = open(home.file("status").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    set_status_fd(fd);
    fd_capture err(2);
    const char* names[] = {in.c_str()};
    import_run r;
    r.rc = import_key_files(names, 1, stats, options);
    set_status_fd(-1);
    r.log = cut(err.release(), "?: ");
    r.status = cut(read_file(home.file("status")), "[ORVIK:] ");
    return r;
  }
  static std::string cut(const std::string& text, const std::string& prefix) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size() - 1;
      std::string line = text.substr(at, end + 1 - at);
      if (!line.compare(0, prefix.size(), prefix)) line = line.substr(prefix.size());
      out += line;
      at = end + 1;
    }
    return out;
  }
};

}  // namespace ovk::test
