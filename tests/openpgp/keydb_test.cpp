// The key database: registration and creation of key rings, searching
// across resources, reading, inserting, updating and deleting in public
// and secret rings with their backups, the writable resource, dry runs,
// failures injected at every step of a rewrite, and several processes
// changing one ring at once.
#include "openpgp/keydb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "frontend/services.h"
#include "openpgp/keyring.h"
#include "openpgp/keydesc.h"
#include "platform/platform.h"
#include "platform/replace_file.h"
#include "runtime/dotlock.h"
#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "tests/support/capture.h"
#include "tests/support/key_variants.h"
#include "tests/support/keyring_fixture.h"
#include "tests/support/secure_pool.h"

namespace ovk {
namespace {

namespace fs = std::filesystem;
using test::ring_fixture;

class KeydbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::fresh_secure_pool();  // secret rings hold secret keys
    keydb_test_reset();
    saved_ = opt;
    opt.homedir = const_cast<char*>(home.path().c_str());
  }
  void TearDown() override {
    opt = saved_;
    keydb_test_reset();
    platform_test_replace_reset();
    secmem_test_reset();
  }
  std::string path(const char* name) const { return home.file(name); }
  static void write(const std::string& name, const std::string& content) {
    ASSERT_EQ(platform_replace_file(name.c_str(), content.data(), content.size(), 0600),
              REPLACE_DONE);
  }
  // Every primary fingerprint of the handle's resources, in order.
  static std::vector<std::string> all_blocks(keydb_handle* hd) {
    std::vector<std::string> out;
    EXPECT_EQ(keydb_search_reset(hd), 0);
    int rc;
    for (rc = keydb_search_first(hd); !rc; rc = keydb_search_next(hd)) {
      key_node* kb = nullptr;
      EXPECT_EQ(keydb_get_keyblock(hd, &kb), 0);
      out.push_back(test::primary_fpr(kb));
      key_node_release(kb);
    }
    EXPECT_EQ(rc, -1);
    return out;
  }

  test::temp_dir home;
  options saved_;
};

TEST_F(KeydbTest, RegistrationNamesPrefixesTypesAndLimits) {
  test::fd_capture err(2);
  // The first public ring is created on demand, a second one only when forced.
  ASSERT_EQ(keydb_register_resource("pubring.ovk", 0, 0), 0);
  EXPECT_TRUE(fs::exists(path("pubring.ovk")));
  EXPECT_EQ(fs::status(path("pubring.ovk")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(keydb_register_resource("second.ovk", 0, 0), ERR_FILE_OPEN);
  EXPECT_FALSE(fs::exists(path("second.ovk")));
  EXPECT_EQ(keydb_register_resource("second.ovk", KEYDB_ADD_FORCE_CREATE, 0), 0);
  EXPECT_EQ(keydb_register_resource("third.ovk", KEYDB_ADD_NO_CREATE | KEYDB_ADD_FORCE_CREATE, 0),
            ERR_FILE_OPEN);
  // The prefix skips the type test; the prefix alone is a file name.
  write(path("foreign-le"), std::string("\xCE\x9A\x57\x13rest", 8));
  write(path("foreign-be"), std::string("\x13\x57\x9A\xCE", 4));
  write(path("short"), std::string("\xCE\x9A\x57", 3));
  EXPECT_EQ(keydb_register_resource("foreign-le", 0, 0), ERR_GENERAL);
  EXPECT_EQ(keydb_register_resource("foreign-be", 0, 0), ERR_GENERAL);
  EXPECT_EQ(keydb_register_resource("orvik-ring:foreign-le", 0, 0), 0);
  EXPECT_EQ(keydb_register_resource("short", 0, 0), 0);
  EXPECT_EQ(keydb_register_resource("orvik-ring:", KEYDB_ADD_FORCE_CREATE, 0), 0);
  EXPECT_TRUE(fs::exists(path("orvik-ring:")));
  // An absolute name and a name with a directory part are not joined to home.
  test::temp_dir other;
  write(other.file("abs.ovk"), "");
  EXPECT_EQ(keydb_register_resource(other.file("abs.ovk").c_str(), 0, 0), 0);
  std::string log = err.release();
  EXPECT_NE(log.find("keyring `" + path("pubring.ovk") + "' created"), std::string::npos) << log;
  EXPECT_NE(log.find("keyblock resource `" + path("second.ovk") + "': " +
                     error_code_text(ERR_FILE_OPEN)),
            std::string::npos);
  EXPECT_NE(log.find("unknown type of key resource `foreign-be'"), std::string::npos);

  // The same file twice is one entry; a fresh handle names the first.
  ASSERT_EQ(keydb_register_resource(path("pubring.ovk").c_str(), KEYDB_ADD_PRIMARY, 0), 0);
  {
    keydb_handle_ptr hd(keydb_handle_new(0));
    EXPECT_EQ(hd->used, 6);
    EXPECT_EQ(std::string(keydb_found_resource_name(hd.get())), path("pubring.ovk"));
  }
  // Up to 40 resources; the 41st is refused.
  int rc = 0;
  test::fd_capture quiet(2);
  for (int i = 0; i < 40 && !rc; i++) {
    std::string name = "r" + std::to_string(i);
    write(path(name.c_str()), "");
    rc = keydb_register_resource(name.c_str(), 0, 0);
  }
  EXPECT_EQ(rc, ERR_RESOURCE_LIMIT);
  keydb_handle_ptr hd(keydb_handle_new(0));
  EXPECT_EQ(hd->used, MAX_KEYDB_RESOURCES);
  EXPECT_EQ(keydb_get_keyblock(nullptr, nullptr), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(keydb_found_resource_name(nullptr), nullptr);
}

// Insert, search, read, update and delete in a public and a secret ring;
// the public ring keeps its previous content as ".bak", the secret one
// leaves no backup; no ".tmp" remains.
TEST_F(KeydbTest, ChangesInPublicAndSecretRings) {
  for (bool secret : {false, true}) {
    SCOPED_TRACE(secret ? "secret" : "public");
    keydb_test_reset();
    const char* name = secret ? "secring.ovk" : "pubring.ovk";
    ASSERT_EQ(keydb_register_resource(name, KEYDB_ADD_PRIMARY, secret), 0);
    ring_fixture blocks(secret, "unused.ovk");  // only makes blocks; resets again below
    keydb_test_reset();
    ASSERT_EQ(keydb_register_resource(name, KEYDB_ADD_PRIMARY, secret), 0);
    std::string ring = path(name);
    std::string bak = path(secret ? "secring.bak" : "pubring.bak");
    kbnode_ptr a(blocks.block(0)), b(blocks.block(1)), b2(blocks.block(1, 1000));

    keydb_handle_ptr hd(keydb_handle_new(secret));
    ASSERT_EQ(keydb_locate_writable(hd.get()), 0);
    ASSERT_EQ(keydb_store_new_keyblock(hd.get(), a.get()), 0);
    ASSERT_EQ(keydb_locate_writable(hd.get()), 0);
    ASSERT_EQ(keydb_store_new_keyblock(hd.get(), b.get()), 0);
    std::string two = test::ring_bytes(a.get()) + test::ring_bytes(b.get());
    EXPECT_EQ(test::read_file(ring), two);
    EXPECT_EQ(fs::exists(bak), !secret);
    EXPECT_FALSE(fs::exists(path(secret ? "secring.tmp" : "pubring.tmp")));

    ASSERT_EQ(keydb_search_reset(hd.get()), 0);
    ASSERT_EQ(keydb_search_long_keyid(hd.get(), blocks.info[1].keyid), 0);
    key_node* kb = nullptr;
    ASSERT_EQ(keydb_get_keyblock(hd.get(), &kb), 0);
    EXPECT_EQ(test::primary_fpr(kb), test::hex(blocks.info[1].fpr, 20));
    EXPECT_EQ(kb->user_flag, 1);
    key_node_release(kb);
    struct stat old_st, bak_st;
    ASSERT_EQ(stat(ring.c_str(), &old_st), 0);
    ASSERT_EQ(keydb_update_found_keyblock(hd.get(), b2.get()), 0);
    EXPECT_EQ(test::read_file(ring), test::ring_bytes(a.get()) + test::ring_bytes(b2.get()));
    if (!secret) {
      // The backup is the old file itself, linked before the rename.
      EXPECT_EQ(test::read_file(bak), two);
      ASSERT_EQ(stat(bak.c_str(), &bak_st), 0);
      EXPECT_EQ(bak_st.st_ino, old_st.st_ino);
    }

    ASSERT_EQ(keydb_search_reset(hd.get()), 0);
    ASSERT_EQ(keydb_search_fingerprint(hd.get(), blocks.info[0].fpr), 0);
    ASSERT_EQ(keydb_delete_found_keyblock(hd.get()), 0);
    EXPECT_EQ(test::read_file(ring), test::ring_bytes(b2.get()));
    // Found is used up by the change; searching again finds the rest only.
    EXPECT_EQ(all_blocks(hd.get()), std::vector<std::string>{test::primary_fpr(b2.get())});
    EXPECT_EQ(keydb_search_next(hd.get()), -1);
    EXPECT_EQ(keydb_get_keyblock(hd.get(), &kb), -1);
    EXPECT_FALSE(fs::exists(path(secret ? "secring.tmp" : "pubring.tmp")));
    if (secret) {
      EXPECT_FALSE(fs::exists(bak));
    }
  }
}

// Searches run through the resources in order; the writable resource is
// the primary ring even when it is not the first; dry runs change nothing.
TEST_F(KeydbTest, SearchAcrossResourcesPrimaryAndDryRun) {
  ring_fixture blocks(false, "unused.ovk");
  keydb_test_reset();
  write(path("one.ovk"), blocks.bytes(0) + blocks.bytes(1));
  write(path("two.ovk"), blocks.bytes(2));
  ASSERT_EQ(keydb_register_resource("one.ovk", 0, 0), 0);
  ASSERT_EQ(keydb_register_resource("two.ovk", KEYDB_ADD_PRIMARY, 0), 0);
  keydb_handle_ptr hd(keydb_handle_new(0));
  std::vector<std::string> expect;
  for (int i = 0; i < 3; i++) expect.push_back(test::hex(blocks.info[i].fpr, 20));
  EXPECT_EQ(all_blocks(hd.get()), expect);

  ASSERT_EQ(keydb_search_reset(hd.get()), 0);
  key_search_desc d{};
  d.mode = DESC_MODE_EXACT;
  d.name = blocks.info[2].uids[0].c_str();
  size_t index = 9;
  ASSERT_EQ(keydb_search2(hd.get(), &d, 1, &index), 0);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(std::string(keydb_found_resource_name(hd.get())), path("two.ovk"));

  ASSERT_EQ(keydb_locate_writable(hd.get()), 0);
  EXPECT_EQ(hd->current, 1);
  kbnode_ptr extra(blocks.block(3));
  opt.dry_run = 1;
  EXPECT_EQ(keydb_store_new_keyblock(hd.get(), extra.get()), 0);
  ASSERT_EQ(keydb_search_reset(hd.get()), 0);
  ASSERT_EQ(keydb_search_first(hd.get()), 0);
  EXPECT_EQ(keydb_update_found_keyblock(hd.get(), extra.get()), 0);
  EXPECT_EQ(keydb_delete_found_keyblock(hd.get()), 0);
  EXPECT_EQ(test::read_file(path("one.ovk")), blocks.bytes(0) + blocks.bytes(1));
  EXPECT_EQ(test::read_file(path("two.ovk")), blocks.bytes(2));
  opt.dry_run = 0;
  ASSERT_EQ(keydb_locate_writable(hd.get()), 0);
  ASSERT_EQ(keydb_store_new_keyblock(hd.get(), extra.get()), 0);
  EXPECT_EQ(test::read_file(path("two.ovk")), blocks.bytes(2) + blocks.bytes(3));
}

// After the first scan a key-ID lookup opens no ring that lacks the key and
// goes straight to the block in each ring that has it: a key in both rings
// is found in the first, then in the second; a block stored through the
// database is found the same way.
TEST_F(KeydbTest, KeyIdLookupsAfterTheFirstScanSkipOtherRings) {
  ring_fixture blocks(false, "unused.ovk");
  keydb_test_reset();
  write(path("one.ovk"), blocks.bytes(0) + blocks.bytes(2));
  write(path("two.ovk"), blocks.bytes(1) + blocks.bytes(2));
  ASSERT_EQ(keydb_register_resource("one.ovk", 0, 0), 0);
  ASSERT_EQ(keydb_register_resource("two.ovk", KEYDB_ADD_PRIMARY, 0), 0);
  keydb_handle_ptr hd(keydb_handle_new(0));
  ASSERT_EQ(all_blocks(hd.get()).size(), 4u);

  keydb_handle_ptr h1(keydb_handle_new(0));
  ASSERT_EQ(keydb_search_long_keyid(h1.get(), blocks.info[1].keyid), 0);
  EXPECT_EQ(h1->found, 1);
  EXPECT_EQ(h1->active[0].kr->current.stream, nullptr) << "the ring without the key was read";
  EXPECT_EQ(h1->active[1].kr->current.jumped, 1);

  keydb_handle_ptr h2(keydb_handle_new(0));
  for (int ring = 0; ring < 2; ring++) {
    ASSERT_EQ(keydb_search_long_keyid(h2.get(), blocks.info[2].keyid), 0);
    EXPECT_EQ(h2->found, ring);
    EXPECT_EQ(h2->active[ring].kr->current.jumped, 1);
    key_node* kb = nullptr;
    ASSERT_EQ(keydb_get_keyblock(h2.get(), &kb), 0);
    EXPECT_EQ(test::primary_fpr(kb), test::hex(blocks.info[2].fpr, 20));
    key_node_release(kb);
  }
  EXPECT_EQ(keydb_search_long_keyid(h2.get(), blocks.info[2].keyid), -1);

  kbnode_ptr extra(blocks.block(3));
  ASSERT_EQ(keydb_locate_writable(hd.get()), 0);
  ASSERT_EQ(keydb_store_new_keyblock(hd.get(), extra.get()), 0);
  keydb_handle_ptr h3(keydb_handle_new(0));
  ASSERT_EQ(keydb_search_fingerprint(h3.get(), blocks.info[3].fpr), 0);
  EXPECT_EQ(h3->found, 1);
  EXPECT_EQ(h3->active[0].kr->current.stream, nullptr);
  EXPECT_EQ(h3->active[1].kr->current.jumped, 1);
}

// Every write, flush, close, backup and rename of an update fails in turn:
// the update fails, the ring is byte for byte the old one and no temporary
// file is left; once the failure comes after the last call of its kind the
// update goes through. A failed directory flush comes after the rename.
TEST_F(KeydbTest, FaultsAtEveryStepLeaveOldOrNewRing) {
  ring_fixture blocks(false, "unused.ovk");
  keydb_test_reset();
  // Large enough that the copy takes several writes.
  std::string old;
  for (int i = 0; i < 200; i++) old += blocks.bytes(i % 4, static_cast<uint32_t>(i));
  std::string ring = path("pubring.ovk");
  write(ring, old);
  ASSERT_EQ(keydb_register_resource("pubring.ovk", 0, 0), 0);
  kbnode_ptr target(blocks.block(1, 5));
  uint32_t kid[2];
  {
    test::block_info bi = test::describe_block(target.get());
    kid[0] = bi.keyid[0];
    kid[1] = bi.keyid[1];
  }
  kbnode_ptr replacement(blocks.block(1, 100000));
  std::string new_ring = old;
  std::string tb = test::ring_bytes(target.get()), rb = test::ring_bytes(replacement.get());
  new_ring.replace(new_ring.find(tb), tb.size(), rb);

  for (replace_step step : {REPLACE_WRITE, REPLACE_FSYNC, REPLACE_CLOSE, REPLACE_BACKUP,
                            REPLACE_RENAME, REPLACE_DIRSYNC}) {
    for (int nth = 1;; nth++) {
      SCOPED_TRACE("step " + std::to_string(step) + " call " + std::to_string(nth));
      write(ring, old);
      keydb_handle_ptr hd(keydb_handle_new(0));
      ASSERT_EQ(keydb_search_long_keyid(hd.get(), kid), 0);
      platform_test_fail_replace(step, nth, ENOSPC);
      int rc;
      {
        test::fd_capture err(2);
        rc = keydb_update_found_keyblock(hd.get(), replacement.get());
      }
      platform_test_replace_reset();
      std::string now = test::read_file(ring);
      EXPECT_FALSE(fs::exists(path("pubring.tmp")));
      if (step == REPLACE_DIRSYNC) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(now, new_ring);
        break;
      }
      if (rc == 0) {
        EXPECT_EQ(now, new_ring);
        EXPECT_GT(nth, 1) << "the first call of the step was never made";
        break;
      }
      EXPECT_EQ(now, old) << "a failed update changed the ring";
      ASSERT_LT(nth, 50);
    }
  }
}

// The cache rebuild: a good cache of a signature whose digest algorithm is
// unknown is cleared, every other signature is checked afresh, a block that
// is no public key is left out (noisy) or stops the rebuild (quiet).
TEST_F(KeydbTest, RebuildingSignatureCaches) {
  ring_fixture blocks(false, "unused.ovk");
  ring_fixture secrets(true, "unused-sec.ovk");
  kbnode_ptr sec(secrets.block(0));
  keydb_test_reset();
  kbnode_ptr a(blocks.block(0)), b(blocks.block(1));
  int sigs_a = 0;
  for (key_node* n = a.get(); n; n = n->next)
    if (n->pkt->pkttype == PKT_SIGNATURE) {
      n->pkt->pkt.signature->sig_flags |= SIG_FLAG_CHECKED | SIG_FLAG_VALID;
      if (!sigs_a++) n->pkt->pkt.signature->digest_algo = 99;
    }
  std::string ring = path("pubring.ovk");
  write(ring, test::ring_bytes(a.get()) + test::ring_bytes(sec.get()) + test::ring_bytes(b.get()));
  std::string before = test::read_file(ring);
  ASSERT_EQ(keydb_register_resource("pubring.ovk", 0, 0), 0);

  // Quiet: the stray block stops the rebuild and the ring stays.
  {
    test::fd_capture err(2);
    keydb_recache_public_keyrings(0);
    std::string log = err.release();
    EXPECT_NE(log.find("unexpected keyblock found (pkttype=5)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Hint: backup your keys"), std::string::npos);
    EXPECT_NE(log.find("failed to rebuild keyring cache"), std::string::npos);
  }
  EXPECT_EQ(test::read_file(ring), before);

  static int checked;
  checked = 0;
  keyring_set_sig_check([](key_node*, key_node* sig) {
    checked++;
    uint16_t& flags = sig->pkt->pkt.signature->sig_flags;
    flags = static_cast<uint16_t>((flags & ~SIG_FLAG_VALID) | SIG_FLAG_CHECKED);  // checked and bad
    return ERR_BAD_SIGNATURE;
  });
  {
    test::fd_capture err(2);
    keydb_recache_public_keyrings(1);
    std::string log = err.release();
    EXPECT_NE(log.find("unexpected keyblock found (pkttype=5) - deleted"), std::string::npos);
    EXPECT_NE(log.find("2 keys cached"), std::string::npos) << log;
  }
  for (key_node* n = a.get(); n; n = n->next)
    if (n->pkt->pkttype == PKT_SIGNATURE) n->pkt->pkt.signature->sig_flags = 0;
  int sig_no = 0;
  for (key_node* n = a.get(); n; n = n->next)
    if (n->pkt->pkttype == PKT_SIGNATURE && sig_no++) n->pkt->pkt.signature->sig_flags = SIG_FLAG_CHECKED;
  for (key_node* n = b.get(); n; n = n->next)
    if (n->pkt->pkttype == PKT_SIGNATURE) n->pkt->pkt.signature->sig_flags = SIG_FLAG_CHECKED;
  EXPECT_EQ(test::read_file(ring), test::ring_bytes(a.get()) + test::ring_bytes(b.get()));
  EXPECT_EQ(test::read_file(path("pubring.bak")), before);
  int sigs_b = 0;
  for (key_node* n = b.get(); n; n = n->next) sigs_b += n->pkt->pkttype == PKT_SIGNATURE;
  EXPECT_EQ(checked, sigs_a - 1 + sigs_b);
  keyring_set_sig_check(nullptr);
}

// Eight processes insert eight different keys into one ring at once; every
// key is there afterwards and the ring reads to its end.
TEST_F(KeydbTest, EightProcessesInsertIntoOneRing) {
  ring_fixture blocks(false, "unused.ovk");
  keydb_test_reset();
  ASSERT_EQ(keydb_register_resource("pubring.ovk", 0, 0), 0);
  constexpr int kProcs = 8;
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (!pid) {
      // The lock waits grow by seconds; here a short real wait will do.
      platform_set_sleep_hook([](unsigned) { usleep(2000); });
      test::fd_capture quiet(2);
      kbnode_ptr kb(blocks.block(i, 7000));
      keydb_handle_ptr hd(keydb_handle_new(0));
      int rc = keydb_locate_writable(hd.get());
      if (!rc) rc = keydb_store_new_keyblock(hd.get(), kb.get());
      _exit(rc ? 1 : 0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  keydb_handle_ptr hd(keydb_handle_new(0));
  std::vector<std::string> got = all_blocks(hd.get());
  std::set<std::string> want;
  for (int i = 0; i < kProcs; i++) {
    kbnode_ptr kb(blocks.block(i, 7000));
    want.insert(test::primary_fpr(kb.get()));
  }
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(got.size(), static_cast<size_t>(kProcs));
}

// A process killed while it holds the ring's lock does not block the next
// change.
TEST_F(KeydbTest, KilledLockHolderDoesNotBlock) {
  ring_fixture blocks(false, "unused.ovk");
  keydb_test_reset();
  ASSERT_EQ(keydb_register_resource("pubring.ovk", 0, 0), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (!pid) {
    keydb_handle_ptr hd(keydb_handle_new(0));
    if (keydb_lock_all(hd.get())) _exit(1);
    (void)!::write(ready[1], "L", 1);
    for (;;) pause();
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  kbnode_ptr kb(blocks.block(0));
  keydb_handle_ptr hd(keydb_handle_new(0));
  ASSERT_EQ(keydb_locate_writable(hd.get()), 0);
  EXPECT_EQ(keydb_store_new_keyblock(hd.get(), kb.get()), 0);
  EXPECT_EQ(test::read_file(path("pubring.ovk")), blocks.bytes(0));
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace ovk
