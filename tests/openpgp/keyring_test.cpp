// Key-ring files: the backup and temporary names, the name matching of the
// user-ID modes, searches by every mode with the marks they leave, the
// signature caches of trust packets, damaged rings, the key-ID table (absence
// answered without reading, hits read from their block, filled on a second
// lookup, shared v3 key IDs), and blocks found
// again after another process replaced the ring.
#include "openpgp/keyring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "openpgp/keyid.h"
#include "openpgp/keydesc.h"
#include "platform/replace_file.h"
#include "runtime/errors.h"
#include "runtime/memory.h"
#include "tests/support/key_variants.h"
#include "tests/support/keyring_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/openpgp_packets.h"

namespace ovk {
namespace {

using test::ring_fixture;

// The first block of the handle's ring, searched and read; NULL (and a
// failure) when either step fails.
key_node* read_first(keyring_handle* hd) {
  key_search_desc d{};
  d.mode = DESC_MODE_FIRST;
  key_node* kb = nullptr;
  EXPECT_EQ(keyring_search(hd, &d, 1, nullptr), 0);
  EXPECT_EQ(keyring_get_keyblock(hd, &kb), 0);
  return kb;
}

TEST(KeyringNames, BackupAndTemporaryNames) {
  struct {
    const char* file;
    const char* bak;
    const char* tmp;
  } cases[] = {
      {"pubring.ovk", "pubring.bak", "pubring.tmp"},
      {"/h/secring.ovk", "/h/secring.bak", "/h/secring.tmp"},
      {"keys.OVK", "keys.OVK.bak", "keys.OVK.tmp"},
      {"ring", "ring.bak", "ring.tmp"},
      {".ovk", ".ovk.bak", ".ovk.tmp"},  // nothing before the suffix
      {"a.ovk.x", "a.ovk.x.bak", "a.ovk.x.tmp"},
  };
  for (const auto& c : cases) {
    char* bak = nullptr;
    char* tmp = nullptr;
    keyring_tmp_names(c.file, &bak, &tmp);
    EXPECT_STREQ(bak, c.bak) << c.file;
    EXPECT_STREQ(tmp, c.tmp) << c.file;
    xfree(bak);
    xfree(tmp);
  }
}

TEST(KeyringNames, CompareName) {
  struct {
    int mode;
    const char* name;
    const char* uid;
    bool match;
  } cases[] = {
      {DESC_MODE_EXACT, "Alice <Alice-Home>", "Alice <Alice-Home>", true},
      {DESC_MODE_EXACT, "alice", "Alice", false},
      {DESC_MODE_EXACT, "Alice", "Alice ", false},
      {DESC_MODE_SUBSTRING, "LICE <a", "Alice <Alice-Home>", true},
      {DESC_MODE_SUBSTRING, "bob", "Alice <Alice-Home>", false},
      {DESC_MODE_MAIL_EXACT, "<alice-HOME>", "Alice <Alice-Home>", true},
      {DESC_MODE_MAIL_EXACT, "alice-home", "Alice <Alice-Home>", false},
      {DESC_MODE_MAIL_EXACT, "<alice-hom>", "Alice <Alice-Home>", false},
      {DESC_MODE_MAIL_SUBSTRING, "HOME", "Alice <Alice-Home>", true},
      {DESC_MODE_MAIL_SUBSTRING, "Alice ", "Alice <Alice-Home>", false},
      {DESC_MODE_MAIL_END, "Home>", "Alice <Alice-Home>", false},
      {DESC_MODE_MAIL_SUBSTRING, "", "Alice <>", false},  // no address
      {DESC_MODE_MAIL_EXACT, "<>", "Alice <>", false},
      {DESC_MODE_MAIL_SUBSTRING, "a", "", false},
      {DESC_MODE_MAIL_SUBSTRING, "x", "<x", false},
      {DESC_MODE_MAIL_SUBSTRING, "b>c", "<a> <b>c>", false},  // the first ">" ends it
      {DESC_MODE_WORDS, "BOB SMITH ", "Bob Smith (work)", true},
      {DESC_MODE_WORDS, "BOB SMITH ", "Smith, Bob", false},
      {DESC_MODE_WORDS, "BOB ", "Bobby", false},
      {DESC_MODE_WORDS, "SMITH ", "bob-smith", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compare_name(c.mode, c.name, c.uid, std::strlen(c.uid)), c.match ? 0 : -1)
        << "mode " << c.mode << " name '" << c.name << "' uid '" << c.uid << "'";
}

// One search per mode over a ring of the four peers' certificates: the
// block found, the marks on the node that matched (user_flag, never
// node_flag) and the index of the description.
TEST(KeyringSearch, EveryModeFindsItsBlockAndMarksTheMatch) {
  ring_fixture f;
  f.write_ring({0, 1, 2, 3});
  const test::block_info& carol = f.info[2];
  ASSERT_GE(carol.subkeys.size(), 1u);

  struct expect {
    key_search_desc desc;
    int block;       // index in the ring, -1: no match
    int key_mark;    // 1-based key whose node has user_flag 1, 0: none
    int uid_mark;    // 1-based user ID with user_flag 2, 0: none
  };
  std::vector<expect> cases;
  auto add = [&](int mode, int block, int key_mark, int uid_mark) -> key_search_desc& {
    cases.push_back({key_search_desc{}, block, key_mark, uid_mark});
    cases.back().desc.mode = mode;
    return cases.back().desc;
  };
  std::string uid2 = carol.uids[1];
  std::string mail = uid2.substr(uid2.find('<'));
  std::string mail_part = mail.substr(1, mail.size() - 2);
  std::string sub = uid2.substr(1);
  add(DESC_MODE_EXACT, 2, 0, 2).name = uid2.c_str();
  add(DESC_MODE_SUBSTRING, 2, 0, 2).name = sub.c_str();
  add(DESC_MODE_MAIL_EXACT, 2, 0, 2).name = mail.c_str();
  add(DESC_MODE_MAIL_SUBSTRING, 2, 0, 2).name = mail_part.c_str();
  add(DESC_MODE_MAIL_END, -1, 0, 0).name = mail.c_str();
  add(DESC_MODE_EXACT, -1, 0, 0).name = "nobody";
  key_search_desc& s = add(DESC_MODE_SHORT_KEYID, 2, 2, 0);
  s.keyid[1] = carol.subkeys[0][1];
  key_search_desc& l = add(DESC_MODE_LONG_KEYID, 2, 1, 0);
  l.keyid[0] = carol.keyid[0];
  l.keyid[1] = carol.keyid[1];
  std::memcpy(add(DESC_MODE_FPR_16, 1, 1, 0).fingerprint, f.info[1].fpr, 16);
  std::memcpy(add(DESC_MODE_FPR_20, 3, 1, 0).fingerprint, f.info[3].fpr, 20);
  std::memcpy(add(DESC_MODE_FPR_ANY, 0, 1, 0).fingerprint, f.info[0].fpr, 20);
  add(DESC_MODE_FIRST, 0, 1, 0);

  for (expect& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.desc.mode));
    keyring_handle_ptr hd(f.handle());
    key_search_desc descs[2] = {};
    descs[0].mode = DESC_MODE_EXACT;
    descs[0].name = "no such user";
    descs[1] = c.desc;
    size_t index = 99;
    int rc = keyring_search(hd.get(), descs, 2, &index);
    if (c.block < 0) {
      EXPECT_EQ(rc, -1);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(index, 1u);
    key_node* kb = nullptr;
    ASSERT_EQ(keyring_get_keyblock(hd.get(), &kb), 0);
    kbnode_ptr holder(kb);
    EXPECT_EQ(test::primary_fpr(kb), test::hex(f.info[c.block].fpr, 20));
    int keys = 0, uids = 0;
    for (key_node* n = kb; n; n = n->next) {
      EXPECT_EQ(n->node_flag, 0);
      bool key = n->pkt->pkttype == PKT_PUBLIC_KEY || n->pkt->pkttype == PKT_PUBLIC_SUBKEY;
      if (key) keys++;
      if (n->pkt->pkttype == PKT_USER_ID) uids++;
      EXPECT_EQ(n->user_flag & 1, key && keys == c.key_mark ? 1 : 0) << "key " << keys;
      EXPECT_EQ(n->user_flag & 2, n->pkt->pkttype == PKT_USER_ID && uids == c.uid_mark ? 2 : 0);
    }
  }
}

TEST(KeyringSearch, NextWalksEveryBlockOnceAndAfterAUserIdMatchGoesOn) {
  ring_fixture f;
  f.write_ring({0, 1, 2, 3});
  keyring_handle_ptr hd(f.handle());
  key_search_desc d{};
  d.mode = DESC_MODE_FIRST;
  std::vector<std::string> seen;
  int rc;
  while (!(rc = keyring_search(hd.get(), &d, 1, nullptr))) {
    d.mode = DESC_MODE_NEXT;
    key_node* kb = nullptr;
    ASSERT_EQ(keyring_get_keyblock(hd.get(), &kb), 0);
    seen.push_back(test::primary_fpr(kb));
    key_node_release(kb);
  }
  EXPECT_EQ(rc, -1);
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(seen[i], test::hex(f.info[i].fpr, 20));
  EXPECT_EQ(keyring_get_keyblock(hd.get(), nullptr), -1);
  EXPECT_EQ(keyring_search(hd.get(), &d, 1, nullptr), -1);

  // A match on the first user ID of block 2: NEXT gives block 3.
  keyring_handle_ptr h2(f.handle());
  key_search_desc u{};
  u.mode = DESC_MODE_EXACT;
  u.name = f.info[2].uids[0].c_str();
  ASSERT_EQ(keyring_search(h2.get(), &u, 1, nullptr), 0);
  ASSERT_EQ(keyring_search(h2.get(), &d, 1, nullptr), 0);
  key_node* kb = nullptr;
  ASSERT_EQ(keyring_get_keyblock(h2.get(), &kb), 0);
  EXPECT_EQ(test::primary_fpr(kb), test::hex(f.info[3].fpr, 20));
  key_node_release(kb);

  // A mode the search does not know fails and the failure sticks.
  keyring_handle_ptr h3(f.handle());
  key_search_desc bad{};
  bad.mode = 14;
  EXPECT_EQ(keyring_search(h3.get(), &bad, 1, nullptr), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(keyring_search(h3.get(), &d, 1, nullptr), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(keyring_search_restart(h3.get()), 0);
  EXPECT_EQ(keyring_search(h3.get(), &d, 1, nullptr), 0);
}

// The skip callback sees every candidate with its key ID and rejects it.
TEST(KeyringSearch, SkipCallbackRejectsCandidates) {
  ring_fixture f;
  f.write_ring({0, 1, 2});
  struct state {
    std::vector<uint32_t> seen;
    uint32_t reject_low;
  } st{{}, f.info[0].keyid[1]};
  key_search_desc d{};
  d.mode = DESC_MODE_FIRST;
  d.skip_fn = [](void* opaque, const uint32_t kid[2], user_id*) {
    auto* s = static_cast<state*>(opaque);
    s->seen.push_back(kid[1]);
    return kid[1] == s->reject_low;
  };
  d.skip_opaque = &st;
  keyring_handle_ptr hd(f.handle());
  ASSERT_EQ(keyring_search(hd.get(), &d, 1, nullptr), 0);
  key_node* kb = nullptr;
  ASSERT_EQ(keyring_get_keyblock(hd.get(), &kb), 0);
  // The primary of block 0 was rejected; its subkey was the next candidate.
  EXPECT_EQ(test::primary_fpr(kb), test::hex(f.info[0].fpr, 20));
  ASSERT_EQ(st.seen.size(), 2u);
  EXPECT_EQ(st.seen[1], f.info[0].subkeys[0][1]);
  key_node_release(kb);
}

// Cache byte 3: checked and good; 1: checked and bad; 0: not checked; a
// trust packet after a user ID means nothing. Writing puts the same bytes
// back after every signature.
TEST(KeyringTrust, SignatureCachesReadAndWritten) {
  ring_fixture f;
  kbnode_ptr kb(f.block(0));
  // The signatures get cache bytes 3, 1, 0 in turn; the first user ID a
  // trust packet of its own, which the read drops and the write leaves out.
  const std::string after_uid = test::bytes({0xB0, 2, 0, 3});
  std::string ring, expected;
  int sig_no = 0;
  const int caches[] = {3, 1, 0};
  std::vector<int> expect_flags;
  bool first_uid = true;
  for (key_node* n = kb.get(); n; n = n->next) {
    key_node* next = n->next;
    n->next = nullptr;
    std::string b = test::ring_bytes(n);
    n->next = next;
    if (n->pkt->pkttype == PKT_SIGNATURE) {
      int c = caches[sig_no++ % 3];
      b.back() = static_cast<char>(c);
      expect_flags.push_back(c);
    }
    ring += b;
    expected += b;
    if (n->pkt->pkttype == PKT_USER_ID && first_uid) {
      ring += after_uid;
      first_uid = false;
    }
  }
  ASSERT_GE(sig_no, 3);
  f.write_file(ring);
  keyring_handle_ptr hd(f.handle());
  key_node* read = read_first(hd.get());
  ASSERT_NE(read, nullptr);
  kbnode_ptr got(read);
  std::vector<int> flags;
  for (key_node* n = read; n; n = n->next) {
    EXPECT_NE(n->pkt->pkttype, PKT_TRUST);
    if (n->pkt->pkttype == PKT_SIGNATURE)
      flags.push_back(n->pkt->pkt.signature->sig_flags & (SIG_FLAG_CHECKED | SIG_FLAG_VALID));
  }
  EXPECT_EQ(flags, expect_flags);
  EXPECT_EQ(test::ring_bytes(read), expected);
}

// Damaged rings: what the search and the read report, and that no change
// of the ring goes through (the ring stays byte for byte as it was).
TEST(KeyringDamage, TruncatedGarbageAndUnknownPackets) {
  ring_fixture f;
  std::string a = f.bytes(0), b = f.bytes(1);
  std::string unknown = test::new_packet(40, "odd");
  struct {
    const char* name;
    std::string ring;
    int search_next_rc;   // the search after the first block
    int get_first_rc;     // reading the first block
    const char* message;  // logged by the search, the read or the change
  } cases[] = {
      {"truncated block", a + b.substr(0, b.size() - 10), 0, 0, "read error"},
      {"garbage between blocks", a + "garbage!" + b, ERR_INVALID_PACKET, ERR_INVALID_KEYRING,
       "invalid packet (ctb=67)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.write_file(c.ring);
    test::fd_capture err(2);
    keyring_handle_ptr hd(f.handle());
    key_search_desc d{};
    d.mode = DESC_MODE_FIRST;
    ASSERT_EQ(keyring_search(hd.get(), &d, 1, nullptr), 0);
    key_node* kb = nullptr;
    EXPECT_EQ(keyring_get_keyblock(hd.get(), &kb), c.get_first_rc);
    key_node_release(kb);
    keyring_handle_ptr h2(f.handle());
    ASSERT_EQ(keyring_search(h2.get(), &d, 1, nullptr), 0);
    d.mode = DESC_MODE_NEXT;
    int rc = keyring_search(h2.get(), &d, 1, nullptr);
    EXPECT_EQ(rc, c.search_next_rc);
    if (!rc) {
      EXPECT_EQ(keyring_get_keyblock(h2.get(), nullptr), ERR_INVALID_KEYRING);
    }
    // No change goes through: append, and delete of the first block.
    kbnode_ptr extra(f.block(3));
    keyring_handle_ptr h3(f.handle());
    EXPECT_NE(keyring_append_keyblock(h3.get(), extra.get()), 0);
    d.mode = DESC_MODE_FIRST;
    keyring_handle_ptr h4(f.handle());
    ASSERT_EQ(keyring_search(h4.get(), &d, 1, nullptr), 0);
    EXPECT_NE(keyring_delete_keyblock(h4.get()), 0);
    EXPECT_EQ(test::read_file(f.ring), c.ring);
    EXPECT_FALSE(std::filesystem::exists(f.tmp()));
    EXPECT_NE(err.release().find(c.message), std::string::npos);
  }

  // A packet of unknown type inside a block is passed over by the read
  // (and counted), a change elsewhere keeps it byte for byte, and deleting
  // its block removes it with the block.
  std::string with_unknown = a.substr(0, f.first_packet_size(0)) + unknown + a.substr(f.first_packet_size(0));
  f.write_file(with_unknown + b);
  keyring_handle_ptr hd(f.handle());
  kbnode_ptr first(read_first(hd.get()));
  EXPECT_EQ(test::ring_bytes(first.get()), a);
  key_search_desc d{};
  d.mode = DESC_MODE_NEXT;
  ASSERT_EQ(keyring_search(hd.get(), &d, 1, nullptr), 0);
  kbnode_ptr changed(f.block(1, 77));
  ASSERT_EQ(keyring_update_keyblock(hd.get(), changed.get()), 0);
  EXPECT_EQ(test::read_file(f.ring), with_unknown + test::ring_bytes(changed.get()));
  EXPECT_EQ(test::read_file(f.bak()), with_unknown + b);
  keyring_handle_ptr h2(f.handle());
  d.mode = DESC_MODE_FIRST;
  ASSERT_EQ(keyring_search(h2.get(), &d, 1, nullptr), 0);
  ASSERT_EQ(keyring_delete_keyblock(h2.get()), 0);
  EXPECT_EQ(test::read_file(f.ring), test::ring_bytes(changed.get()));
}

// A change copies the rest of the ring as it stands: packets the parser
// would frame anew or pass over (a literal packet in partial lengths, an
// old-format packet of type 0, a user ID with a 4-byte length) stay byte
// for byte.
TEST(KeyringRewrite, UnchangedPartsAreCopiedRaw) {
  ring_fixture f;
  std::string odd = test::bytes({0xCB, 0xE9}) + std::string(512, 'p') + test::bytes({0x03}) + "end" +
                    test::bytes({0x80, 0x01, 0x00}) +
                    test::bytes({0xB6, 0, 0, 0, 4}) + "Odd!";
  std::string a = f.bytes(0);
  size_t cut = f.first_packet_size(0);
  std::string odd_block = a.substr(0, cut) + odd + a.substr(cut);
  f.write_file(f.bytes(1) + odd_block + f.bytes(2));
  keyring_handle_ptr hd(f.handle());
  key_search_desc d{};
  d.mode = DESC_MODE_FPR_20;
  std::memcpy(d.fingerprint, f.info[2].fpr, 20);
  ASSERT_EQ(keyring_search(hd.get(), &d, 1, nullptr), 0);
  ASSERT_EQ(keyring_delete_keyblock(hd.get()), 0);
  EXPECT_EQ(test::read_file(f.ring), f.bytes(1) + odd_block);
  kbnode_ptr extra(f.block(3));
  keyring_handle_ptr h2(f.handle());
  ASSERT_EQ(keyring_append_keyblock(h2.get(), extra.get()), 0);
  EXPECT_EQ(test::read_file(f.ring), f.bytes(1) + odd_block + f.bytes(3));
}

// The key-ID table answers absence without opening the ring once every
// public ring was read to its end, but not after another process changed
// the ring; a deleted key stays in the table and is looked for in the file.
TEST(KeyringKeyidTable, AbsenceWithoutReadingUntilTheRingChanges) {
  ring_fixture f;
  f.write_ring({0, 1});
  key_search_desc all{};
  all.mode = DESC_MODE_FIRST;
  {
    keyring_handle_ptr hd(f.handle());
    int rc;
    while (!(rc = keyring_search(hd.get(), &all, 1, nullptr))) all.mode = DESC_MODE_NEXT;
    ASSERT_EQ(rc, -1);
  }
  key_search_desc miss{};
  miss.mode = DESC_MODE_LONG_KEYID;
  miss.keyid[0] = 0x01020304;
  miss.keyid[1] = 0x05060708;
  {
    keyring_handle_ptr hd(f.handle());
    EXPECT_EQ(keyring_search(hd.get(), &miss, 1, nullptr), -1);
    EXPECT_EQ(hd->current.stream, nullptr) << "the ring was opened";
    EXPECT_EQ(hd->current.at_end, 1);
  }
  // Another process adds block 2: its key is found, not answered absent.
  kbnode_ptr added(f.block(2));
  std::string grown = test::read_file(f.ring) + test::ring_bytes(added.get());
  ASSERT_EQ(platform_replace_file(f.ring.c_str(), grown.data(), grown.size(), 0600), REPLACE_DONE);
  key_search_desc hit{};
  hit.mode = DESC_MODE_LONG_KEYID;
  hit.keyid[0] = f.info[2].keyid[0];
  hit.keyid[1] = f.info[2].keyid[1];
  {
    keyring_handle_ptr hd(f.handle());
    EXPECT_EQ(keyring_search(hd.get(), &hit, 1, nullptr), 0);
  }
  // Deleted here: the key ID stays in the table, the ring is read, -1.
  {
    keyring_handle_ptr hd(f.handle());
    ASSERT_EQ(keyring_search(hd.get(), &hit, 1, nullptr), 0);
    ASSERT_EQ(keyring_delete_keyblock(hd.get()), 0);
  }
  {
    keyring_handle_ptr hd(f.handle());
    EXPECT_EQ(keyring_search(hd.get(), &hit, 1, nullptr), -1);
    EXPECT_NE(hd->current.stream, nullptr) << "the ring was not read";
    EXPECT_EQ(hd->current.at_end, 1);
  }
}

// Reads the handle's ring from the first block to the end, which fills the
// key-ID table.
void scan_all(keyring_handle* hd) {
  key_search_desc d{};
  d.mode = DESC_MODE_FIRST;
  int rc;
  while (!(rc = keyring_search(hd, &d, 1, nullptr))) d.mode = DESC_MODE_NEXT;
  ASSERT_EQ(rc, -1);
}

// Zeroes the first n bytes of the ring in place and puts its modification
// time back: the file keeps the identity the table recorded, and a search
// that reads those bytes fails, so only one that skips them finds anything.
void blank_prefix(const std::string& ring, size_t n) {
  int fd = open(ring.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  std::string zeros(n, '\0');
  EXPECT_EQ(pwrite(fd, zeros.data(), n, 0), static_cast<ssize_t>(n));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  EXPECT_EQ(futimens(fd, times), 0);
  close(fd);
}

key_search_desc long_keyid(const uint32_t* kid) {
  key_search_desc d{};
  d.mode = DESC_MODE_LONG_KEYID;
  d.keyid[0] = kid[0];
  d.keyid[1] = kid[1];
  return d;
}

// The block the handle found, read, with the 1-based number of the key node
// marked as the match (0: none).
std::string found_block(keyring_handle* hd, int* key_mark) {
  key_node* kb = nullptr;
  EXPECT_EQ(keyring_get_keyblock(hd, &kb), 0);
  if (!kb) return "";
  kbnode_ptr holder(kb);
  *key_mark = 0;
  int keys = 0;
  for (key_node* n = kb; n; n = n->next)
    if (n->pkt->pkttype == PKT_PUBLIC_KEY || n->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      keys++;
      if (n->user_flag & 1) *key_mark = keys;
    }
  return test::primary_fpr(kb);
}

key_search_desc fingerprint_desc(int mode, const uint8_t* fpr) {
  key_search_desc d{};
  d.mode = mode;
  std::memcpy(d.fingerprint, fpr, 20);
  return d;
}

// One lookup on a new handle: it finds the block of `fpr`, marks its
// primary key, and went there through the table (jumped 1) or not (0;
// -1: either).
void expect_lookup(const ring_fixture& f, key_search_desc d, int jumped, const uint8_t* fpr) {
  keyring_handle_ptr hd(f.handle());
  ASSERT_EQ(keyring_search(hd.get(), &d, 1, nullptr), 0);
  if (jumped >= 0) {
    EXPECT_EQ(hd->current.jumped, jumped);
  }
  int mark = 0;
  EXPECT_EQ(found_block(hd.get(), &mark), test::hex(fpr, 20));
  EXPECT_EQ(mark, 1);
}

// After one full scan, a lookup of a key by key ID, short key ID or
// fingerprint goes straight to its block: with every byte before that block
// zeroed (identity kept) it still finds the block and marks the key, and a
// search that reads from the start fails. NEXT after such a hit goes on
// after that block.
TEST(KeyringKeyidTable, HitAfterTheFirstScanReadsOnlyItsBlock) {
  ring_fixture f;
  f.write_ring({0, 1, 2, 3});
  {
    keyring_handle_ptr hd(f.handle());
    scan_all(hd.get());
  }
  {
    // A first lookup, of another key.
    keyring_handle_ptr hd(f.handle());
    key_search_desc d = long_keyid(f.info[3].keyid);
    ASSERT_EQ(keyring_search(hd.get(), &d, 1, nullptr), 0);
    EXPECT_EQ(hd->current.jumped, 1);
  }
  const test::block_info& b2 = f.info[2];
  ASSERT_GE(b2.subkeys.size(), 1u);
  blank_prefix(f.ring, f.bytes(0).size() + f.bytes(1).size());
  {
    keyring_handle_ptr hd(f.handle());
    key_search_desc first{};
    first.mode = DESC_MODE_FIRST;
    test::fd_capture err(2);
    ASSERT_NE(keyring_search(hd.get(), &first, 1, nullptr), 0) << "the blanked ring still reads";
  }

  struct {
    const char* what;
    key_search_desc desc;
    int key_mark;
  } cases[] = {
      {"long key ID", long_keyid(b2.keyid), 1},
      {"long key ID of the subkey", long_keyid(b2.subkeys[0].data()), 2},
      {"short key ID of the subkey", {}, 2},
      {"fingerprint", {}, 1},
  };
  cases[2].desc.mode = DESC_MODE_SHORT_KEYID;
  cases[2].desc.keyid[1] = b2.subkeys[0][1];
  cases[3].desc.mode = DESC_MODE_FPR_ANY;
  std::memcpy(cases[3].desc.fingerprint, b2.fpr, 20);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    keyring_handle_ptr hd(f.handle());
    ASSERT_EQ(keyring_search(hd.get(), &c.desc, 1, nullptr), 0);
    int mark = -1;
    EXPECT_EQ(found_block(hd.get(), &mark), test::hex(b2.fpr, 20));
    EXPECT_EQ(mark, c.key_mark);
    // NEXT goes on after the block: block 3, then the end.
    key_search_desc next{};
    next.mode = DESC_MODE_NEXT;
    ASSERT_EQ(keyring_search(hd.get(), &next, 1, nullptr), 0);
    EXPECT_EQ(found_block(hd.get(), &mark), test::hex(f.info[3].fpr, 20));
    EXPECT_EQ(keyring_search(hd.get(), &next, 1, nullptr), -1);
    // The same description again finds no later block holding the key.
    keyring_handle_ptr h2(f.handle());
    ASSERT_EQ(keyring_search(h2.get(), &c.desc, 1, nullptr), 0);
    EXPECT_EQ(keyring_search(h2.get(), &c.desc, 1, nullptr), -1);
  }
}

// The table follows the changes made here (the blocks after a change move
// with it, an appended block is placed at the old end): a lookup after each
// still reads only its block. A change by another process, or a cache
// rebuild, makes it untrusted: the lookup reads the ring from the start and
// is still right, and the table fills again.
TEST(KeyringKeyidTable, ChangesMoveOrUntrustTheTable) {
  ring_fixture f;
  std::string b0 = f.bytes(0), b1 = f.bytes(1), b2 = f.bytes(2), b3 = f.bytes(3);
  kbnode_ptr bigger(f.block(3, 5));  // another certificate: another size than block 0
  kbnode_ptr appended(f.block(1, 9));
  std::string big = test::ring_bytes(bigger.get()), app = test::ring_bytes(appended.get());
  ASSERT_NE(big.size(), b0.size());
  test::block_info app_info = test::describe_block(appended.get());
  struct {
    const char* what;
    int change;  // 0 delete block 0, 1 replace block 0 by `bigger`, 2 append `appended`
    const uint32_t* target;
    const uint8_t* target_fpr;
    size_t before;  // bytes before the target block afterwards
  } cases[] = {
      {"delete", 0, f.info[2].keyid, f.info[2].fpr, b1.size()},
      {"update", 1, f.info[2].keyid, f.info[2].fpr, big.size() + b1.size()},
      {"append", 2, app_info.keyid, app_info.fpr, b0.size() + b1.size() + b2.size()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    keyring_test_reset();
    f.write_file(b0 + b1 + b2);
    ASSERT_EQ(keyring_register_filename(f.ring.c_str(), 0, &f.token), 1);
    {
      keyring_handle_ptr hd(f.handle());
      scan_all(hd.get());
    }
    {
      keyring_handle_ptr hd(f.handle());
      if (c.change == 2) {
        ASSERT_EQ(keyring_append_keyblock(hd.get(), appended.get()), 0);
      } else {
        key_search_desc d = long_keyid(f.info[0].keyid);
        ASSERT_EQ(keyring_search(hd.get(), &d, 1, nullptr), 0);
        ASSERT_EQ(c.change ? keyring_update_keyblock(hd.get(), bigger.get())
                           : keyring_delete_keyblock(hd.get()),
                  0);
      }
    }
    blank_prefix(f.ring, c.before);
    keyring_handle_ptr hd(f.handle());
    key_search_desc d = long_keyid(c.target);
    ASSERT_EQ(keyring_search(hd.get(), &d, 1, nullptr), 0);
    EXPECT_EQ(hd->current.jumped, 1);
    int mark = 0;
    EXPECT_EQ(found_block(hd.get(), &mark), test::hex(c.target_fpr, 20));
    EXPECT_EQ(mark, 1);
  }

  // Another process reverses the ring: the lookup is not taken from the
  // table, finds the right block, and the scan fills the table again.
  keyring_test_reset();
  f.write_file(b0 + b1 + b2 + b3);
  ASSERT_EQ(keyring_register_filename(f.ring.c_str(), 0, &f.token), 1);
  {
    keyring_handle_ptr hd(f.handle());
    scan_all(hd.get());
  }
  f.write_file(b3 + b2 + b1 + b0);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round ? "refilled" : "replaced");
    keyring_handle_ptr hd(f.handle());
    key_search_desc d = long_keyid(f.info[1].keyid);
    ASSERT_EQ(keyring_search(hd.get(), &d, 1, nullptr), 0);
    EXPECT_EQ(hd->current.jumped, round);
    int mark = 0;
    EXPECT_EQ(found_block(hd.get(), &mark), test::hex(f.info[1].fpr, 20));
    if (!round) scan_all(hd.get());
  }

  // A cache rebuild adds trust packets everywhere: the offsets are stale.
  ASSERT_EQ(keyring_recache_file(f.token, 0), 0);
  keyring_handle_ptr hd(f.handle());
  key_search_desc d = long_keyid(f.info[0].keyid);
  ASSERT_EQ(keyring_search(hd.get(), &d, 1, nullptr), 0);
  EXPECT_EQ(hd->current.jumped, 0);
  int mark = 0;
  EXPECT_EQ(found_block(hd.get(), &mark), test::hex(f.info[0].fpr, 20));
}

// Without a full read first: the first lookup reads the ring from the
// start, the second reads it whole once for the table and goes to its
// block, after which lookups read only their block and an absent key opens
// nothing. Another process's change is noticed between two lookups: the
// next one reads from the start and finds the right block, the one after
// fills the table again from the new file.
TEST(KeyringKeyidTable, SecondLookupFillsTheTableAndAChangeIsNoticed) {
  ring_fixture f;
  f.write_ring({0, 1, 2, 3});
  auto lookup = [&](const uint32_t* kid, int jumped, const uint8_t* fpr) {
    expect_lookup(f, long_keyid(kid), jumped, fpr);
  };
  lookup(f.info[0].keyid, 0, f.info[0].fpr);
  expect_lookup(f, fingerprint_desc(DESC_MODE_FPR_20, f.info[2].fpr), 1, f.info[2].fpr);
  {
    keyring_handle_ptr hd(f.handle());
    const uint32_t absent[2] = {0x01020304, 0x05060708};
    key_search_desc d = long_keyid(absent);
    EXPECT_EQ(keyring_search(hd.get(), &d, 1, nullptr), -1);
    EXPECT_EQ(hd->current.stream, nullptr) << "the ring was opened";
  }
  lookup(f.info[3].keyid, 1, f.info[3].fpr);

  f.write_file(f.bytes(3) + f.bytes(2) + f.bytes(1) + f.bytes(0));
  lookup(f.info[1].keyid, 0, f.info[1].fpr);
  lookup(f.info[0].keyid, 1, f.info[0].fpr);
  blank_prefix(f.ring, f.bytes(3).size() + f.bytes(2).size());
  lookup(f.info[1].keyid, 1, f.info[1].fpr);
}

// A ring that cannot be read to its end gives the table nothing to
// answer with: every lookup reads it from the start, finds the keys before
// the damage, and one for a key not there reports the damage instead of
// "not found".
TEST(KeyringKeyidTable, DamagedRingIsNotAnsweredFromTheTable) {
  ring_fixture f;
  f.write_file(f.bytes(0) + f.bytes(1) + "garbage!" + f.bytes(2));
  test::fd_capture err(2);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    keyring_handle_ptr hd(f.handle());
    key_search_desc d = long_keyid(f.info[1].keyid);
    ASSERT_EQ(keyring_search(hd.get(), &d, 1, nullptr), 0);
    EXPECT_EQ(hd->current.jumped, 0);
  }
  keyring_handle_ptr hd(f.handle());
  key_search_desc d = long_keyid(f.info[3].keyid);
  EXPECT_EQ(keyring_search(hd.get(), &d, 1, nullptr), ERR_INVALID_PACKET);
}

// Version 3 key IDs are the low 64 bits of the modulus: two v3 keys with
// the same key ID and different fingerprints, with a v4 block between them.
// Whether the table was filled by a full read or by the second lookup, a
// search by key ID finds both blocks in turn, one by either key's
// fingerprint (16 bytes, or zero-padded to 20) finds that key's block,
// and a v4 fingerprint still goes to its block.
TEST(KeyringKeyidTable, SharedV3KeyIdsAndFingerprints) {
  std::string low = "\x11\x22\x33\x44\x55\x66\x77\x88";
  auto v3_block = [&](char fill, const char* uid) {
    return test::new_packet(PKT_PUBLIC_KEY,
                            test::v3_rsa_key_body(1200000000u, std::string(56, fill) + low)) +
           test::new_packet(PKT_USER_ID, uid);
  };
  std::string a = v3_block('\xA1', "A"), b = v3_block('\xB2', "B");
  kbnode_ptr ka(test::parse_keyblock(a)), kb(test::parse_keyblock(b));
  ASSERT_TRUE(ka && kb);
  test::block_info ia = test::describe_block(ka.get()), ib = test::describe_block(kb.get());
  ASSERT_EQ(ia.keyid[0], ib.keyid[0]);
  ASSERT_EQ(ia.keyid[1], ib.keyid[1]);
  ASSERT_NE(test::hex(ia.fpr, 20), test::hex(ib.fpr, 20));

  for (int full_read = 0; full_read < 2; full_read++) {
    SCOPED_TRACE(full_read ? "after a full read" : "filled by the second lookup");
    ring_fixture f;
    f.write_file(a + f.bytes(0) + b);
    if (full_read) {
      keyring_handle_ptr hd(f.handle());
      scan_all(hd.get());
    }
    {
      SCOPED_TRACE("shared key ID");
      keyring_handle_ptr hd(f.handle());
      key_search_desc d = long_keyid(ia.keyid);
      int mark = 0;
      ASSERT_EQ(keyring_search(hd.get(), &d, 1, nullptr), 0);
      EXPECT_EQ(found_block(hd.get(), &mark), test::hex(ia.fpr, 20));
      ASSERT_EQ(keyring_search(hd.get(), &d, 1, nullptr), 0);
      EXPECT_EQ(found_block(hd.get(), &mark), test::hex(ib.fpr, 20));
      EXPECT_EQ(keyring_search(hd.get(), &d, 1, nullptr), -1);
    }
    for (const test::block_info* want : {&ib, &ia})
      for (int mode : {DESC_MODE_FPR_16, DESC_MODE_FPR_ANY}) {
        SCOPED_TRACE(mode);
        expect_lookup(f, fingerprint_desc(mode, want->fpr), -1, want->fpr);
      }
    expect_lookup(f, fingerprint_desc(DESC_MODE_FPR_ANY, f.info[0].fpr), 1, f.info[0].fpr);
  }
}

// A search remembers the file it read; when another process replaces the
// ring before the read or the change, the block is found again by its
// fingerprint, so neither returns nor changes another key.
TEST(KeyringConcurrency, ReplacedRingIsSearchedAgain) {
  ring_fixture f;
  f.write_ring({0, 1, 2});
  keyring_handle_ptr hd(f.handle());
  key_search_desc d{};
  d.mode = DESC_MODE_LONG_KEYID;
  d.keyid[0] = f.info[1].keyid[0];
  d.keyid[1] = f.info[1].keyid[1];
  ASSERT_EQ(keyring_search(hd.get(), &d, 1, nullptr), 0);
  // Someone else puts block 3 in front: every offset moves.
  std::string moved = f.bytes(3) + f.bytes(0) + f.bytes(1) + f.bytes(2);
  ASSERT_EQ(platform_replace_file(f.ring.c_str(), moved.data(), moved.size(), 0600), REPLACE_DONE);
  key_node* kb = nullptr;
  ASSERT_EQ(keyring_get_keyblock(hd.get(), &kb), 0);
  EXPECT_EQ(test::primary_fpr(kb), test::hex(f.info[1].fpr, 20));
  key_node_release(kb);

  // Replaced again, now with the same size (block 0 and 3 swap places).
  std::string swapped = f.bytes(0) + f.bytes(3) + f.bytes(1) + f.bytes(2);
  ASSERT_EQ(platform_replace_file(f.ring.c_str(), swapped.data(), swapped.size(), 0600),
            REPLACE_DONE);
  kbnode_ptr changed(f.block(1, 99));
  ASSERT_EQ(keyring_update_keyblock(hd.get(), changed.get()), 0);
  EXPECT_EQ(test::read_file(f.ring),
            f.bytes(0) + f.bytes(3) + test::ring_bytes(changed.get()) + f.bytes(2));

  // The block is gone by the time of the read: -1, nothing else returned.
  keyring_handle_ptr h2(f.handle());
  d.keyid[0] = f.info[2].keyid[0];
  d.keyid[1] = f.info[2].keyid[1];
  ASSERT_EQ(keyring_search(h2.get(), &d, 1, nullptr), 0);
  std::string without = f.bytes(0) + f.bytes(3);
  ASSERT_EQ(platform_replace_file(f.ring.c_str(), without.data(), without.size(), 0600),
            REPLACE_DONE);
  EXPECT_EQ(keyring_get_keyblock(h2.get(), &kb), -1);
  EXPECT_EQ(keyring_delete_keyblock(h2.get()), -1);
  EXPECT_EQ(test::read_file(f.ring), without);
}

}  // namespace
}  // namespace ovk
