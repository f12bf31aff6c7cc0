// Export from real rings: the three modes, exact subkey names, the
// filters, armor and compression, and an export of nothing.
#include "keymgmt/export.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "openpgp/keyid.h"
#include "tests/keymgmt/import_fixture.h"
#include "tests/support/key_maker.h"
#include "tests/support/openpgp_packets.h"

namespace ovk {
namespace {

using test::bytes;
using test::fixture;
using test::from;
using test::key_maker;
using test::read_file;
using test::shape;
using test::subpacket;


string_list* names(std::initializer_list<const char*> list) {
  string_list* l = nullptr;
  for (const char* n : list) string_list_append(&l, n);
  return l;
}

class ExportTest : public test::import_home {
 protected:
  void SetUp() override {
    import_home::SetUp();
    opt.outfile = xstrdup(home.file("out").c_str());
  }
  void TearDown() override {
    xfree(opt.outfile);
    opt.outfile = nullptr;
    import_home::TearDown();
  }
  void load(const std::string& keys) { ASSERT_EQ(import(keys).rc, 0); }
  // Runs an export command; its code, log and output file (empty when none).
  struct result {
    int rc;
    std::string log;
    std::string out;
    bool exists;
  };
  template <typename F>
  result run(F&& fn) {
    std::remove(home.file("out").c_str());
    result r;
    {
      test::fd_capture err(2);
      r.rc = fn();
      r.log = cut(err.release(), "?: ");
    }
    struct stat st {};
    r.exists = !stat(home.file("out").c_str(), &st);
    r.out = r.exists ? read_file(home.file("out")) : "";
    return r;
  }
};

TEST_F(ExportTest, PublicKeysWholeRingArmoredAndCompressed) {
  std::string bob = fixture("interop/js-bob.cert");
  std::string carol = fixture("interop/sq-carol.cert");
  load(bob + carol);
  auto r = run([] { return export_public_keys(nullptr, 0x02); });
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_EQ(shape(r.out), shape(bob) + shape(carol));
  EXPECT_EQ(shape(ring_bytes()).size(), shape(r.out).size()) << "trust packets are not exported";

  opt.armor = 1;
  r = run([] { return export_public_keys(nullptr, 0x02); });
  opt.armor = 0;
  EXPECT_EQ(r.out.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----\n", 0), 0u) << r.out.substr(0, 60);
  EXPECT_NE(r.out.find("-----END PGP PUBLIC KEY BLOCK-----\n"), std::string::npos);

  opt.compress_keys = 1;
  r = run([] { return export_public_keys(nullptr, 0x02); });
  opt.compress_keys = 0;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ((static_cast<unsigned char>(r.out[0]) & 0x3C) >> 2, PKT_COMPRESSED);
  // What was written reads back in through import as the same keys.
  auto back = import(r.out);
  EXPECT_EQ(from(back.status, "IMPORT_RES"), "IMPORT_RES 2 0 0 0 2 0 0 0 0 0 0 0 0 0\n") << back.log;
}

TEST_F(ExportTest, NothingExportedWritesNoFile) {
  load(fixture("interop/js-bob.cert"));
  auto r = run([] {
    string_list_ptr n(names({"nobody@example.org"}));
    return export_public_keys(n.get(), 0x02);
  });
  EXPECT_EQ(r.rc, 0);
  EXPECT_FALSE(r.exists);
  EXPECT_EQ(r.log, "WARNING: nothing exported\n");
  r = run([] {
    string_list_ptr n(names({"#bad", "bob@example.org"}));
    return export_public_keys(n.get(), 0x02);
  });
  EXPECT_EQ(r.log, "key \"#bad\" not found: malformed user id\n");
  EXPECT_EQ(shape(r.out), shape(fixture("interop/js-bob.cert")));

  iobuf_ptr mem(iobuf_temp());
  key_node* kb = nullptr;
  string_list_ptr none(names({"nobody@example.org"}));
  test::fd_capture quiet(2);
  EXPECT_EQ(export_to_memory(mem.get(), none.get(), &kb, 0x02), -1);
  string_list_ptr bob(names({"bob@example.org"}));
  EXPECT_EQ(export_to_memory(mem.get(), bob.get(), &kb, 0x02), 0);
  ASSERT_NE(kb, nullptr);
  EXPECT_EQ(kb->pkt->pkttype, PKT_PUBLIC_KEY);
  key_node_release(kb);
}

TEST_F(ExportTest, ExactSubkeyNameExportsOnlyThatSubkey) {
  std::string carol = fixture("interop/sq-carol.cert");
  load(carol);
  kbnode_ptr kb(test::parse_keyblock(carol));
  std::vector<std::string> subs;
  for (key_node* n = kb.get(); n; n = n->next)
    if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      uint32_t kid[2];
      keyid_from_public_key(n->pkt->pkt.public_key, kid);
      char buf[20];
      std::snprintf(buf, sizeof buf, "%08X%08X!", kid[0], kid[1]);
      subs.push_back(buf);
    }
  ASSERT_EQ(subs.size(), 3u);
  std::string whole = shape(carol);
  std::string primary_part = whole.substr(0, whole.find('K'));
  auto r = run([&] {
    string_list_ptr n(names({subs[1].c_str()}));
    return export_public_keys(n.get(), 0x02);
  });
  ASSERT_EQ(r.rc, 0) << r.log;
  std::string got = shape(r.out);
  EXPECT_EQ(got.substr(0, got.find('K')), primary_part);
  EXPECT_EQ(std::count(got.begin(), got.end(), 'K'), 1) << got;
  // Two exact names of the same key: both subkeys, the block once.
  r = run([&] {
    string_list_ptr n(names({subs[0].c_str(), subs[2].c_str()}));
    return export_public_keys(n.get(), 0x02);
  });
  got = shape(r.out);
  EXPECT_EQ(std::count(got.begin(), got.end(), 'P'), 1) << got;
  EXPECT_EQ(std::count(got.begin(), got.end(), 'K'), 2) << got;
  // Without "!" the whole block.
  r = run([&] {
    string_list_ptr n(names({subs[1].substr(0, 16).c_str()}));
    return export_public_keys(n.get(), 0x02);
  });
  EXPECT_EQ(shape(r.out), whole);
}

TEST_F(ExportTest, LocalSignaturesSensitiveRevokersAndAttributesFiltered) {
  key_maker km(fixture("interop/js-alice.key"));
  ASSERT_TRUE(km.ok());
  constexpr uint32_t T = 1700000000;
  auto a = km.make_key(T), o = km.make_key(T + 2);
  std::string photo = bytes({1}) + bytes({0x10, 0x00, 0x01, 0x01}) + std::string(12, '\0') + "JPEG";
  std::string attr = test::new_packet(17, bytes({int(photo.size())}) + photo);
  std::string sensitive = subpacket(12, bytes({0xC0, 1}) + std::string(reinterpret_cast<const char*>(o.fpr), 20));
  std::string block = key_maker::key_packet(a, 6) + km.key_sig(a, a, 0x1F, T + 5, sensitive) +
                      key_maker::uid_packet("A") + km.cert(a, a, "A", 0x13, T + 10) +
                      km.cert(o, a, "A", 0x10, T + 20, subpacket(4, bytes({0}))) +
                      attr + km.signature(a, 0x13, T + 10, key_maker::key_hash(a) + key_maker::uid_hash(photo, true, 4));
  {
    // Stored as it is, local signature included, as a key ring holds it.
    keydb_test_reset();
    std::ofstream(pubring(), std::ios::binary | std::ios::trunc) << block;
    register_rings();
  }
  EXPECT_EQ(shape(block), "PSUSSAS");
  struct { uint32_t options; const char* shape; } cases[] = {
      {0x02, "PUSAS"},  // the default: attributes only
      {0x00, "PUS"},
      {0x01, "PUSS"},
      {0x04, "PSUS"},
      {0x07, "PSUSSAS"},
  };
  for (auto& c : cases) {
    auto r = run([&] { return export_public_keys(nullptr, c.options); });
    EXPECT_EQ(shape(r.out), c.shape) << "options " << c.options << r.log;
  }
  char text[] = "export-minimal,no-export-attributes,include-local-sigs,export-clean-uids";
  uint32_t o32 = 0x02;
  EXPECT_TRUE(export_options_parse(text, &o32, 0));
  EXPECT_EQ(o32, 0x31u);
}

TEST_F(ExportTest, SecretKeysAndSecretSubkeys) {
  load(fixture("interop/sq-dave-protected.key"));
  load(fixture("interop/js-alice.key"));
  auto r = run([] { return export_secret_keys(nullptr); });
  ASSERT_EQ(r.rc, 0) << r.log;
  std::string got = shape(r.out);
  EXPECT_EQ(std::count(got.begin(), got.end(), 'p'), 2) << got;

  opt.armor = 1;
  r = run([] { return export_secret_subkeys(nullptr); });
  opt.armor = 0;
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_EQ(r.log, "key 07575039: not protected - skipped\n");
  EXPECT_EQ(r.out.rfind("-----BEGIN PGP PRIVATE KEY BLOCK-----\n", 0), 0u);
  // Dave's primary key went out without its secret parts.
  auto back = import(r.out, 0x04);
  EXPECT_NE(back.log.find("key 55E92A85: already in secret keyring"), std::string::npos) << back.log;
  keydb_test_reset();
  std::remove(secring().c_str());
  register_rings();
  back = import(r.out, 0x04);
  kbnode_ptr kb(test::parse_keyblock(ring_bytes(true)));
  ASSERT_TRUE(kb);
  ASSERT_EQ(kb->pkt->pkttype, PKT_SECRET_KEY);
  EXPECT_EQ(kb->pkt->pkt.secret_key->protect.s2k.mode, S2K_MODE_DUMMY);
}

}  // namespace
}  // namespace ovk
