// Key listings over key rings and a trust database in a scratch home: the
// colon and the human layouts compared with golden files (the peers' keys
// and hand-made blocks with every record and flag the layouts know), and
// the printers other commands reuse.
//
// The golden files under tests/data/openpgp/keylist/ are the reviewed
// output. OVK_UPDATE_GOLDEN=1 rewrites them from the code's output, which
// must then be read line by line against the layout before committing.
// The peers' keys expire on 2028-12-31; their golden lines change then.
#include "openpgp/keylist.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey-name.h"
#include "openpgp/getkey.h"
#include "openpgp/kbnode.h"
#include "openpgp/keydb.h"
#include "openpgp/keyid.h"
#include "openpgp/selfsig.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/tdbio.h"
#include "openpgp/trustdb.h"
#include "runtime/memory.h"
#include "runtime/ttyio.h"
#include "tests/support/capture.h"
#include "tests/support/key_maker.h"
#include "tests/support/keyring_fixture.h"
#include "tests/support/openpgp_packets.h"
#include "tests/support/packet_fixture.h"

namespace ovk {
namespace {

using test::be16_bytes;
using test::be32_bytes;
using test::bytes;
using test::key_maker;
using test::new_packet;
using test::subpacket;

// Several tests spell this time out as 1600000000, 1600000002 or 2020-09-13, and the golden files
// hold it too, so a new value means changing those as well.
constexpr uint32_t T0 = 1600000000;  // 2020-09-13 12:26:40 UTC
// Keys made to expire long after any run of the tests (2102).
constexpr uint32_t FAR_EXPIRY = 2600000000u;

std::string peer(const char* name) { return test::read_file(test::data_path(std::string("interop/") + name)); }

// Builds the body of a notation subpacket: four flag bytes, the first 0x80 for human-readable
// text, then two 16-bit lengths, the name and the value. notation("rank", "first") gives 80 00 00
// 00, 00 04, 00 05, "rank", "first". The lengths count bytes, so a value may hold newlines or
// control characters.
std::string notation(const std::string& name, const std::string& value, bool human = true) {
  return bytes({human ? 0x80 : 0, 0, 0, 0}) + be16_bytes(unsigned(name.size())) +
         be16_bytes(unsigned(value.size())) + name + value;
}

// A photo ID: one image subpacket with a version 1 JPEG header.
std::string photo_attribute(size_t image_bytes) {
  // Sixteen bytes: the header's own length in little-endian order (0x0010), version 1, format 1,
  // and twelve zero bytes.
  std::string header = bytes({0x10, 0x00, 0x01, 0x01}) + std::string(12, '\0');
  std::string data = bytes({1}) + header + std::string(image_bytes, '\xAB');
  // The length counts the type byte too. For 40 image bytes it is 1 + 16 + 40 = 57, and the whole
  // attribute is 58 bytes, the size the "uat" record shows. The one-byte form of a subpacket
  // length ends at 191, so image_bytes may be 174 at most.
  return bytes({int(data.size())}) + data;  // one-byte subpacket length
}

// Continues the search behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty string matches at each position and the loop
// would not end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

// Fixture with a scratch home, a file that takes the terminal output, and helpers that must run in
// a fixed order: rings() first, then trust(), then output(). The settings under test live in the
// global `opt`, so options set for one listing stay in force for the next one in the same test
// until they are cleared.
class KeylistTest : public test::packet_layer_test {
 protected:
  void SetUp() override {
    packet_layer_test::SetUp();
    // A heap copy, because TearDown() hands it to xfree().
    opt.homedir = xstrdup(home.path().c_str());
    opt.trust_model = TRUST_MODEL_PGP;
    reset_state();
    tty_file = home.file("tty");
    // Creates the file empty, so that tty_text() has something to read even when a test prints
    // nothing to the terminal.
    std::ofstream(tty_file).close();
    tty_test_reset(tty_file.c_str());
  }
  // A failed ASSERT leaves the test body at once, so what a test may have left set, such as the
  // status descriptor or show_subpackets, is put back here. The freed options are set to null
  // because `opt` outlives the test. The scratch home is a member and is removed after this
  // function, so its files still exist while the modules are reset.
  void TearDown() override {
    keylist_test_reset();
    set_status_fd(-1);
    tty_test_reset();
    reset_state();
    keydb_test_reset();
    xfree(opt.homedir);
    opt.homedir = nullptr;
    xfree(opt.show_subpackets);
    opt.show_subpackets = nullptr;
    packet_layer_test::TearDown();
  }
  // Drops what the trust database and key lookup modules hold in memory; the database file in the
  // scratch home stays. rings() does not call this, so a test that changes its rings calls trust()
  // afterwards, which does.
  void reset_state() {
    trustdb_test_reset();
    tdbio_test_reset();
    getkey_test_reset();
    getkey_name_test_reset();
  }
  // Binary mode keeps the packet bytes unchanged. An existing file is replaced, which lets a test
  // write pubring.ovk a second time with other contents.
  void write(const std::string& name, const std::string& content) {
    std::ofstream(home.file(name), std::ios::binary) << content;
  }
  // Registers the rings (public first) with their contents.
  void rings(const std::vector<std::pair<std::string, std::string>>& pub,
             const std::vector<std::pair<std::string, std::string>>& sec = {}) {
    // Forgets the rings of an earlier call; without this, a test that splits the fixture's ring
    // would see the old registrations as well.
    keydb_test_reset();
    test::fd_capture quiet(2);
    bool first = true;
    for (auto& [name, content] : pub) {
      write(name, content);
      // An ASSERT returns from the function it stands in and needs that function to return void,
      // as rings() and trust() do. The last argument is 0 for a public ring and 1 for a secret
      // one.
      ASSERT_EQ(keydb_register_resource(home.file(name).c_str(), first ? KEYDB_ADD_PRIMARY : 0, 0), 0);
      first = false;
    }
    // The secret rings have a primary of their own, so the first of them gets the flag again.
    first = true;
    for (auto& [name, content] : sec) {
      write(name, content);
      ASSERT_EQ(keydb_register_resource(home.file(name).c_str(), first ? KEYDB_ADD_PRIMARY : 0, 1), 0);
      first = false;
    }
  }
  // A trust database in which `ultimate` is ultimately trusted and the
  // owner trusts given hold, validated, with fixed times in its version
  // record so that the "tru" record is the same in every run.
  void trust(const std::vector<const uint32_t*>& ultimate,
             const std::vector<std::pair<const uint32_t*, unsigned>>& ownertrust = {}) {
    // Starts without cached keys or trust values, since the rings may have changed after the last
    // call.
    reset_state();
    for (auto* k : ultimate) trustdb_add_trusted_keyid(k);
    // Passes 1 here, where the database may not exist yet, and 0 below, when the stored one is
    // opened again.
    ASSERT_EQ(trustdb_set_open_params(1, nullptr), 0);
    test::fd_capture quiet(2);
    init_trustdb();
    for (auto& [kid, v] : ownertrust) {
      public_key pk{};
      // Owner trust is stored through the key itself, so the key has to be in a registered ring
      // before trust() is called. `pk` is on the stack; the lookup fills its fields, and those
      // alone are released.
      ASSERT_EQ(getkey_find_pubkey(&pk, kid), 0);
      trustdb_store_ownertrust(&pk, v);
      release_public_key_fields(&pk);
    }
    // Runs after the owner trusts are stored, because they decide whose certifications count
    // towards the validity of other keys.
    ASSERT_EQ(trustdb_run_validation(0), 0);
    tdb_record rec;
    ASSERT_EQ(tdbio_fetch_record(0, &rec, TDB_REC_VERSION), 0);
    // The creation time would otherwise be that of the test run. A next_check of 0 means that no
    // check is due: it lies in the past, yet the listing does not flag it with "o".
    rec.r.ver.created = T0;
    rec.r.ver.next_check = 0;
    ASSERT_EQ(tdbio_write_record(&rec), 0);
    // The changed record has to reach the file before reset_state() drops the cache. The
    // ultimately trusted keys are not named again after that, so a listing learns of them from the
    // stored database.
    ASSERT_EQ(tdbio_flush_cache(), 0);
    // A fresh run over the stored database: nothing cached in memory.
    reset_state();
    ASSERT_EQ(trustdb_set_open_params(0, nullptr), 0);
  }
  // Standard output of `run`, the home directory written as "@HOME@" and
  // its length of a header's underline as "@HOME-DASHES@".
  template <typename F>
  std::string output(F&& run) {
    // Takes descriptor 1 rather than a C++ stream, so the text is caught however the code under
    // test writes it.
    test::fd_capture out(1);
    run();
    std::string s = out.release();
    replace_all(s, home.path(), "@HOME@");
    // A header's underline is as long as the file name with its directory, which differs from run
    // to run. The part that stands for the directory becomes a fixed mark and the rest stays: for
    // "/pubring.ovk", 12 dashes follow the mark.
    replace_all(s, "\n" + std::string(home.path().size(), '-'), "\n@HOME-DASHES@");
    return s;
  }
  std::string tty_text() { return test::read_file(tty_file); }
  // Compares with the golden file (or rewrites it, see the top).
  void golden(const std::string& name, const std::string& got) {
    std::string path = test::data_path("openpgp/keylist/" + name);
    // With the variable set, the function returns before the comparison, so such a run checks
    // nothing against the golden files. Otherwise a mismatch does not end the test, and a test
    // with several golden files reports on each of them.
    if (std::getenv("OVK_UPDATE_GOLDEN")) {
      std::ofstream(path, std::ios::binary) << got;
      return;
    }
    EXPECT_EQ(test::read_file(path), got) << "golden file " << name;
  }
  test::temp_dir home;
  std::string tty_file;
};

// ---- the peers' keys ----

// js-alice (ultimately trusted; her second user ID revoked), js-bob (his
// encryption subkey expired), sq-carol and sq-dave (three and two subkeys,
// expiring).
class PeerKeylistTest : public KeylistTest {
 protected:
  void SetUp() override {
    KeylistTest::SetUp();
    std::string ring = peer("js-alice.cert") + peer("js-bob.cert") + peer("sq-carol.cert") +
                       peer("sq-dave.cert");
    rings({{"pubring.ovk", ring}});
    // Parsed on its own just to learn the key ID, which is copied into the fixture; the block is
    // freed at the end of SetUp(). The rings are already registered here, as trust() requires.
    kbnode_ptr alice(test::parse_keyblock(peer("js-alice.cert")));
    ASSERT_TRUE(alice);
    keyid_from_public_key(alice->pkt->pkt.public_key, alice_kid);
    trust({alice_kid});
  }
  uint32_t alice_kid[2];
};

TEST_F(PeerKeylistTest, ColonKeysSignaturesAndFixedListMode) {
  // The option holds the separator character itself; 0 selects the human layout.
  opt.with_colons = ':';
  opt.fingerprint = 1;
  golden("peers-colon-keys.txt", output([] { keylist_public_keys_command(nullptr); }));

  opt.fingerprint = 0;
  opt.list_sigs = opt.check_sigs = 1;
  golden("peers-colon-sigs.txt", output([] { keylist_public_keys_command(nullptr); }));
  EXPECT_EQ(tty_text(), "") << "colon listings print no statistics";

  // Options carry over from the listing before, so the signature options are cleared before the
  // next golden file is made.
  opt.list_sigs = opt.check_sigs = 0;
  opt.fixed_list_mode = 1;
  opt.with_key_data = 1;
  opt.fingerprint = 2;
  string_list* names = nullptr;
  string_list_append(&names, "Alice");
  // `names` is null until the append creates the list, so the owner has to be made after it. The
  // listing borrows the list, and `hold` frees it at the end of the test.
  string_list_ptr hold(names);
  golden("peers-colon-fixed.txt", output([&] { keylist_public_keys_command(names); }));
}

TEST_F(PeerKeylistTest, HumanKeysAndCheckedSignatures) {
  opt.fingerprint = 1;
  golden("peers-human-keys.txt", output([] { keylist_public_keys_command(nullptr); }));

  // The same keys again with more shown: the unusable user IDs and subkeys, their signatures
  // checked. Counts of zero print no statistics, so an empty terminal file means that no signature
  // was bad, unchecked or failed.
  opt.fingerprint = 2;
  opt.list_options = LIST_SHOW_UID_VALIDITY | LIST_SHOW_UNUSABLE_UIDS | LIST_SHOW_UNUSABLE_SUBKEYS;
  opt.list_sigs = opt.check_sigs = 1;
  golden("peers-human-sigs.txt", output([] { keylist_public_keys_command(nullptr); }));
  EXPECT_EQ(tty_text(), "") << "every signature of the peers' keys is good";
}

// ---- hand-made blocks ----

// Key blocks with every record and flag the layouts show:
//  P (ultimately trusted): user IDs "Pat <pat@example.org>" and, listed
//    third but primary, "Pat Primary"; an attribute (photo ID) between
//    them; a designated revoker; a subkey and a revoked subkey;
//    certifications of every class, a local non-revocable one, a trust
//    signature with a regular expression, one with notations, policy URL
//    and preferred keyserver, an expired one, a bad one, one by a missing
//    key, one from before its key existed and a timestamp signature.
//  Q: fully trusted by P's certification, expiring; a user ID with ':'
//    and control characters; an expired user ID.
//  R: revoked.
//  V: a version 3 key.
class MadeKeylistTest : public KeylistTest {
 protected:
  void SetUp() override {
    KeylistTest::SetUp();
    km = std::make_unique<key_maker>(peer("js-alice.key"));
    ASSERT_TRUE(km->ok());
    // The creation time is part of what a version 4 fingerprint hashes. Distinct times therefore
    // keep the key IDs apart even where the key material is the same, and they also fix which
    // signatures are older than their signer.
    P = km->make_key(T0);
    Q = km->make_key(T0 + 10);
    R = km->make_key(T0 + 20);
    S1 = km->make_key(T0 + 30);
    S2 = km->make_key(T0 + 40);
    V = km->make_key(T0 + 50, 3);
    M = km->make_key(T0 + 60);  // never in a ring
    // Subpacket 27 holds the key flags: 0x03 is certify and sign, 0x0C is encrypt communications
    // and storage.
    std::string certify_sign = subpacket(27, bytes({0x03}));
    std::string encrypt = subpacket(27, bytes({0x0C}));

    const std::string pat = "Pat <pat@example.org>", patp = "Pat Primary";
    std::string photo = photo_attribute(40);
    std::string p = key_maker::key_packet(P, 6);
    // The body of a designated revoker (subpacket 12): a class byte, the algorithm number and the
    // 20-byte fingerprint. It is carried by a direct key signature, class 0x1F, which stands
    // before the first user ID because it belongs to the key.
    std::string revoker = bytes({0xC0, 1}) + std::string(reinterpret_cast<const char*>(Q.fpr), 20);
    p += km->key_sig(P, P, 0x1F, T0 + 1, subpacket(12, revoker));
    p += key_maker::uid_packet(pat) + km->cert(P, P, pat, 0x13, T0 + 1, certify_sign);
    p += km->cert(Q, P, pat, 0x10, T0 + 100);
    p += km->cert(Q, P, pat, 0x11, T0 + 101);
    // Subpacket 4 with 0 makes the certification local, and subpacket 7 with 0 makes it
    // non-revocable.
    p += km->cert(Q, P, pat, 0x12, T0 + 102,
                  subpacket(4, bytes({0})) + subpacket(7, bytes({0})));
    // Subpacket 5 is a trust signature of depth 1 and amount 120. Subpacket 6 limits it by a
    // regular expression, whose terminating NUL is part of the data and so is added by hand.
    p += km->cert(Q, P, pat, 0x10, T0 + 103,
                  subpacket(5, bytes({1, 120})) + subpacket(6, std::string("<[^>]+[@.]example\\.org>$") + '\0'));
    // The third argument of subpacket() marks it critical. The newline and the colon in the second
    // notation's value need escaping in the colon layout, where they would otherwise end a record
    // or a field.
    p += km->cert(Q, P, pat, 0x10, T0 + 104,
                  subpacket(20, notation("rank", "first")) +
                      subpacket(20, notation("team@example.org", "blue\nline:"), true) +
                      subpacket(26, "https://example.org/policy") +
                      subpacket(24, "hkp://keys.example.org", true));
    // Subpacket 3 counts seconds from the signature's own creation: T0 + 105 + 86400 is one day
    // later and long past.
    p += km->cert(Q, P, pat, 0x10, T0 + 105, subpacket(3, be32_bytes(86400)));
    test::sig_options bad;
    bad.flip_mpi = true;
    p += km->cert(Q, P, pat, 0x10, T0 + 106, "", bad);
    p += km->cert(M, P, pat, 0x10, T0 + 107);
    p += km->cert(R, P, pat, 0x10, T0 + 5);  // before R was made
    p += km->signature(Q, 0x40, T0 + 108, "");
    // cert() takes a user ID string, so the certification of the photo is put together by hand.
    // The hash covers the key and then the attribute, which is hashed as an attribute and not as a
    // name; otherwise the signature would not verify.
    p += new_packet(17, photo) +
         km->signature(P, 0x13, T0 + 2, key_maker::key_hash(P) + key_maker::uid_hash(photo, true, 4),
                       certify_sign);
    // Subpacket 25 marks this user ID as primary. It comes after the others in the block, so the
    // listing has to move it to the front.
    p += key_maker::uid_packet(patp) +
         km->cert(P, P, patp, 0x13, T0 + 3, certify_sign + subpacket(25, bytes({1})));
    p += key_maker::key_packet(S1, 14) + km->subkey_sig(P, S1, 0x18, T0 + 31, encrypt);
    // The revocation, class 0x28, follows the binding signature, class 0x18, by one second and
    // applies to this subkey alone.
    p += key_maker::key_packet(S2, 14) + km->subkey_sig(P, S2, 0x18, T0 + 41, encrypt) +
         km->subkey_sig(P, S2, 0x28, T0 + 42);

    // The colon would split a field, and the 0x07 byte is a control character; both layouts must
    // escape what would upset them.
    const std::string quinn = "Quinn: \"Q\"\x07 <q@example.org>", qold = "Quinn Old";
    std::string q = key_maker::key_packet(Q, 6);
    // Subpacket 9 counts seconds from the key's creation and is not a date. 1600000010 +
    // 2600000000 = 4200000010 still fits in 32 bits, whose limit is 4294967295.
    q += key_maker::uid_packet(quinn) +
         km->cert(Q, Q, quinn, 0x13, T0 + 11,
                  certify_sign + subpacket(9, be32_bytes(FAR_EXPIRY)) + subpacket(25, bytes({1})));
    // P is ultimately trusted, so this certification is what makes Quinn's user ID valid; Q's own
    // certifications can then count through the owner trust set below.
    q += km->cert(P, Q, quinn, 0x10, T0 + 200);
    // The self-signature lapses 60 seconds after T0 + 12, which leaves the user ID expired while
    // the key itself is not.
    q += key_maker::uid_packet(qold) +
         km->cert(Q, Q, qold, 0x13, T0 + 12, certify_sign + subpacket(3, be32_bytes(60)));

    // The key revocation, class 0x20, belongs to the key and stands before its user ID.
    std::string r = key_maker::key_packet(R, 6) + km->key_sig(R, R, 0x20, T0 + 300) +
                    key_maker::uid_packet("Rory") + km->cert(R, R, "Rory", 0x13, T0 + 21, certify_sign);

    // Version 3 signatures have no subpackets, hence the empty string passed to cert(). Digest 2
    // is SHA-1.
    test::sig_options v3;
    v3.version = 3;
    v3.digest = 2;
    std::string v = key_maker::key_packet(V, 6) + key_maker::uid_packet("Vic v3") +
                    km->cert(V, V, "Vic v3", 0x10, T0 + 51, "", v3);

    // Kept in the fixture so that a test can cut the same bytes into two rings.
    public_ring = p + q + r + v;
    rings({{"pubring.ovk", public_ring}});
    trust({P.keyid}, {{Q.keyid, TRUST_VALUE_FULL}});
  }
  // The signing key lives in this test's secure pool.
  void TearDown() override {
    // Must go before the base class cleans up. Left to its destructor, the key maker would be
    // freed after TearDown(), when the pool that holds its key is no longer there for it.
    km.reset();
    KeylistTest::TearDown();
  }
  std::unique_ptr<key_maker> km;
  key_maker::key P, Q, R, S1, S2, V, M;
  std::string public_ring;
};

TEST_F(MadeKeylistTest, ColonRecordsOfEveryKind) {
  opt.with_colons = ':';
  opt.list_sigs = opt.check_sigs = 1;
  opt.fingerprint = 2;
  // A list of subpacket types ended by 0. It comes from xmalloc() because TearDown() frees it with
  // xfree() if the test stops early.
  opt.show_subpackets = static_cast<unsigned char*>(xmalloc(3));
  opt.show_subpackets[0] = SIGSUBPKT_NOTATION;
  opt.show_subpackets[1] = SIGSUBPKT_POLICY;
  opt.show_subpackets[2] = 0;
  golden("made-colon-sigs.txt", output([] { keylist_public_keys_command(nullptr); }));

  xfree(opt.show_subpackets);
  // Null, so that TearDown() does not free the list a second time.
  opt.show_subpackets = nullptr;
  opt.check_sigs = 0;
  opt.fingerprint = 0;
  opt.fixed_list_mode = 1;
  golden("made-colon-fixed.txt", output([] { keylist_public_keys_command(nullptr); }));

  // No trust letters and no issuer names: nothing is looked up.
  opt.fixed_list_mode = 0;
  opt.fast_list_mode = 1;
  opt.no_expensive_trust_checks = 1;
  golden("made-colon-fast.txt", output([] { keylist_public_keys_command(nullptr); }));
}

TEST_F(MadeKeylistTest, ColonIssuerFingerprintWithoutTheSignatureCache) {
  opt.with_colons = ':';
  opt.list_sigs = opt.check_sigs = 1;
  opt.no_sig_cache = 1;
  // The name limits the listing to Q's block, so the two fingerprints looked for below come from
  // its self-signature and from P's certification.
  string_list* names = nullptr;
  string_list_append(&names, "Quinn");
  string_list_ptr hold(names);
  std::string out = output([&] { keylist_public_keys_command(names); });
  // Q's self-signature and P's certification carry their issuer's
  // fingerprint in field 13.
  std::string q_fpr = test::hex(Q.fpr, 20), p_fpr = test::hex(P.fpr, 20);
  EXPECT_NE(out.find(":13x::" + q_fpr + ":\n"), std::string::npos) << out;
  EXPECT_NE(out.find(":10x::" + p_fpr + ":\n"), std::string::npos) << out;
}

TEST_F(MadeKeylistTest, HumanListingWithNotationsPoliciesAndStatistics) {
  opt.list_sigs = opt.check_sigs = 1;
  opt.fingerprint = 1;
  opt.list_options = LIST_SHOW_POLICY_URLS | LIST_SHOW_NOTATIONS | LIST_SHOW_KEYSERVER_URLS |
                     LIST_SHOW_SIG_EXPIRE | LIST_SHOW_UID_VALIDITY;
  golden("made-human-sigs.txt", output([] { keylist_public_keys_command(nullptr); }));
  // Bad: the flipped one, the one with an unknown critical notation and
  // the timestamp signature (checked as a certification of the user ID
  // before it); the missing key; the signature older than its key.
  EXPECT_EQ(tty_text(),
            "3 bad signatures\n"
            "1 signature not checked due to a missing key\n"
            "1 signature not checked due to an error\n");

  // Without the check: blank marks, the unusable user IDs and subkeys
  // with their signatures shown.
  opt.check_sigs = 0;
  opt.fingerprint = 0;
  opt.keyid_format = KEYID_FORMAT_0XLONG;
  opt.list_options = LIST_SHOW_UNUSABLE_UIDS | LIST_SHOW_UNUSABLE_SUBKEYS;
  golden("made-human-long.txt", output([] { keylist_public_keys_command(nullptr); }));
}

TEST_F(MadeKeylistTest, TwoKeyringsGiveTwoUnderlinedHeaders) {
  // P's block comes first in the ring, so Q's key packet marks its end. The first ring then holds
  // P, the second Q, R and V.
  size_t q_at = public_ring.find(key_maker::key_packet(Q, 6));
  rings({{"pubring.ovk", public_ring.substr(0, q_at)}, {"second.ovk", public_ring.substr(q_at)}});
  // The rings have changed, so the cached keys and the stored validity are worked out again for
  // them.
  trust({P.keyid});
  std::string out = output([] { keylist_public_keys_command(nullptr); });
  // Each underline as long as its name.
  std::string first = "@HOME@/pubring.ovk\n@HOME-DASHES@" + std::string(strlen("/pubring.ovk"), '-') + "\n";
  std::string second = "@HOME@/second.ovk\n@HOME-DASHES@" + std::string(strlen("/second.ovk"), '-') + "\n";
  EXPECT_EQ(out.find(first), 0u) << out;
  // A blank line ends the first ring's keys, and the second header is followed directly by a key.
  EXPECT_NE(out.find("\n\n" + second + "pub "), std::string::npos) << out;

  opt.with_colons = ':';
  out = output([] { keylist_public_keys_command(nullptr); });
  EXPECT_EQ(out.find("@HOME@"), std::string::npos) << "colon mode prints no header";

  opt.with_colons = 0;
  opt.list_options = LIST_SHOW_KEYRING;
  string_list* names = nullptr;
  string_list_append(&names, "Rory");
  string_list_ptr hold(names);
  out = output([&] { keylist_public_keys_command(names); });
  // Asked for by name, a key gets a header with a "Keyring: " prefix. The prefix counts towards
  // the underline, so its 9 dashes are added to those for the file name.
  std::string header = "Keyring: @HOME@/second.ovk\n@HOME-DASHES@" +
                       std::string(strlen("Keyring: /second.ovk"), '-') + "\n";
  EXPECT_EQ(out.find(header + "pub "), 0u) << out;
}

TEST_F(MadeKeylistTest, NamedKeyThatIsMissingLogsTheLookupError) {
  string_list* names = nullptr;
  string_list_append(&names, "nobody@nowhere.example");
  string_list_ptr hold(names);
  test::fd_capture err(2);
  std::string out = output([&] { keylist_public_keys_command(names); });
  EXPECT_EQ(out, "");
  EXPECT_NE(err.release().find("error reading key: "), std::string::npos);
}

// ---- secret keys ----

TEST_F(KeylistTest, SecretKeysWithStubsAndCardKeys) {
  key_maker km(peer("js-alice.key"));
  ASSERT_TRUE(km.ok());
  key_maker::key A = km.make_key(T0), B = km.make_key(T0 + 1), C = km.make_key(T0 + 2);
  // The listing shows part of this number: the bytes 00 05 and 00 00 12 34 come out as "0005
  // 00001234".
  std::string serial = bytes({0xD2, 0x76, 0x00, 0x01, 0x24, 0x01, 0x02, 0x00, 0x00, 0x05,
                              0x00, 0x00, 0x12, 0x34, 0x00, 0x00});
  // The byte before the serial number is its length, 16 here and 4 in the next one. The short
  // number is printed whole, as CAFE0001.
  std::string card = bytes({255, 7, 101, 2, 'Z', 'E', 'V', 2, 16}) + serial;
  std::string other_card = bytes({255, 7, 101, 2, 'Z', 'E', 'V', 2, 4, 0xCA, 0xFE, 0x00, 0x01});
  std::string sec = new_packet(PKT_SECRET_KEY, test::rsa_secret_key_body(A.body, true)) +
                    key_maker::uid_packet("Sam <sam@example.org>") +
                    km.cert(A, A, "Sam <sam@example.org>", 0x13, T0 + 5,
                            subpacket(9, be32_bytes(FAR_EXPIRY))) +
                    new_packet(PKT_SECRET_SUBKEY, B.body + card) +
                    km.subkey_sig(A, B, 0x18, T0 + 6, subpacket(27, bytes({0x0C}))) +
                    new_packet(PKT_SECRET_SUBKEY, C.body + other_card) +
                    km.subkey_sig(A, C, 0x18, T0 + 7, subpacket(27, bytes({0x02})));
  // The public ring is registered but empty, so what the listings show comes from the secret ring.
  rings({{"pubring.ovk", ""}}, {{"secring.ovk", sec}});
  trust({});

  opt.with_colons = ':';
  opt.fixed_list_mode = 1;
  opt.fingerprint = 2;
  opt.list_sigs = opt.check_sigs = 1;  // a secret block's signatures are listed unchecked
  golden("secret-colon.txt", output([] { keylist_secret_keys_command(nullptr); }));

  opt.with_colons = 0;
  opt.fixed_list_mode = 0;
  golden("secret-human.txt", output([] { keylist_secret_keys_command(nullptr); }));

  kbnode_ptr kb(test::parse_keyblock(sec));
  ASSERT_TRUE(kb);
  test::fd_capture out(1);
  // Works on a block parsed straight from the bytes, with no self-signature merged into the key.
  // That is why A shows "expires: never" although its self-signature carries an expiry.
  keylist_show_card_secret_keys(stdout, kb.get());
  EXPECT_EQ(out.release(),
            "sec#  2048R/" + std::string(keystr(A.keyid)) + "  created: 2020-09-13  expires: never     \n"
            "ssb>  2048R/" + std::string(keystr(B.keyid)) + "  created: 2020-09-13  expires: never     \n"
            "                      card-no: 0005 00001234\n"
            "ssb>  2048R/" + std::string(keystr(C.keyid)) + "  created: 2020-09-13  expires: never     \n"
            "                      card-no: CAFE0001\n");
}

// ---- single records and printers ----

TEST_F(KeylistTest, TrustRecordFlags) {
  // With no keys in the ring, the listing consists of the "tru" record alone and can be compared
  // whole.
  rings({{"pubring.ovk", ""}});
  ASSERT_EQ(trustdb_set_open_params(1, nullptr), 0);
  {
    test::fd_capture quiet(2);
    init_trustdb();
  }
  tdb_record rec;
  ASSERT_EQ(tdbio_fetch_record(0, &rec, TDB_REC_VERSION), 0);
  // These are the stored values. The rows below change the options of the running program, and the
  // flags report where the two differ.
  rec.r.ver.created = T0;
  rec.r.ver.trust_model = TRUST_MODEL_CLASSIC;
  rec.r.ver.marginals = 3;
  rec.r.ver.completes = 1;
  rec.r.ver.cert_depth = 5;
  ASSERT_EQ(tdbio_write_record(&rec), 0);
  ASSERT_EQ(tdbio_flush_cache(), 0);
  opt.with_colons = ':';
  // The first four numbers go into the options, next_check goes into the record. The last three
  // fields of the result are the stored 3:1:5 even where the options say 2, 2 and 4. The letters
  // m, c and d appear with the classic model; when the model differs, "t" stands alone.
  struct row {
    int model, marginals, completes, depth;
    uint32_t next_check;
    const char* tru;
  } rows[] = {
      {TRUST_MODEL_CLASSIC, 3, 1, 5, 0, "tru::0:1600000000:0:3:1:5\n"},
      {TRUST_MODEL_PGP, 3, 1, 5, 4000000000u, "tru:t:0:1600000000:4000000000:3:1:5\n"},
      {TRUST_MODEL_CLASSIC, 2, 2, 4, 0, "tru:mcd:0:1600000000:0:3:1:5\n"},
      {TRUST_MODEL_ALWAYS, 2, 2, 4, 0, "tru:t:0:1600000000:0:3:1:5\n"},
      // Due in the past: "o" (the listing then runs the due validation).
      {TRUST_MODEL_CLASSIC, 3, 1, 5, T0, "tru:o:0:1600000000:1600000000:3:1:5\n"},
  };
  for (auto& r : rows) {
    // Read anew in each round, since a listing may change the record. The row with the past date
    // runs a validation, so a row added after it would start from whatever that run stored.
    ASSERT_EQ(tdbio_fetch_record(0, &rec, TDB_REC_VERSION), 0);
    rec.r.ver.next_check = r.next_check;
    ASSERT_EQ(tdbio_write_record(&rec), 0);
    ASSERT_EQ(tdbio_flush_cache(), 0);
    opt.trust_model = r.model;
    opt.marginals_needed = r.marginals;
    opt.completes_needed = r.completes;
    opt.max_cert_depth = r.depth;
    test::fd_capture quiet(2);
    std::string out = output([] { keylist_public_keys_command(nullptr); });
    EXPECT_EQ(out, r.tru) << r.model;
  }
}

TEST_F(KeylistTest, FingerprintLinesOfVersion4And3Keys) {
  key_maker km(peer("js-alice.key"));
  key_maker::key k4 = km.make_key(T0), k3 = km.make_key(T0, 3);
  kbnode_ptr b4(test::parse_keyblock(key_maker::key_packet(k4, 6)));
  kbnode_ptr b3(test::parse_keyblock(key_maker::key_packet(k3, 6)));
  public_key* pk4 = b4->pkt->pkt.public_key;
  public_key* pk3 = b3->pkt->pkt.public_key;
  std::string g4;
  // Ten groups of two bytes, with a second space before the sixth: i is 10 there.
  for (int i = 0; i < 20; i += 2) g4 += std::string(i == 10 ? "  " : " ") + test::hex(k4.fpr + i, 2);
  uint8_t f3[20];
  size_t n3 = 0;
  fingerprint_from_public_key(pk3, f3, &n3);
  // A version 3 fingerprint is an MD5 hash, so it fills 16 of the 20 bytes. It is grouped by
  // single bytes, with the wider gap after the eighth.
  ASSERT_EQ(n3, 16u);
  std::string g3;
  for (int i = 0; i < 16; i++) g3 += std::string(i == 8 ? "  " : " ") + test::hex(f3 + i, 1);

  EXPECT_EQ(output([&] { keylist_show_fingerprint(pk4, nullptr, 0); }),
            "      Key fingerprint =" + g4 + "\n");
  EXPECT_EQ(output([&] { keylist_show_fingerprint(pk3, nullptr, 0); }),
            "      Key fingerprint =" + g3 + "\n");
  opt.with_colons = ':';
  EXPECT_EQ(output([&] { keylist_show_fingerprint(pk3, nullptr, 0); }),
            "fpr:::::::::" + test::hex(f3, 16) + ":\n");
  opt.with_colons = 0;

  test::fd_capture err(2);
  // The last argument chooses the output: 0 is standard output, 1 standard error, 2 the terminal.
  // The two results differ by the leading space of the terminal form.
  keylist_show_fingerprint(pk4, nullptr, 1);
  keylist_show_fingerprint(pk4, nullptr, 2);
  EXPECT_EQ(err.release(), "Primary key fingerprint:" + g4 + "\n");
  EXPECT_EQ(tty_text(), " Primary key fingerprint:" + g4 + "\n");

  // A subkey said to be the primary prints nothing.
  kbnode_ptr sub(test::parse_keyblock(key_maker::key_packet(k4, 14)));
  test::fd_capture err2(2);
  // The bit 0x80 says that the key is a primary, but this packet has tag 14, a subkey. The
  // function logs the contradiction and prints no fingerprint.
  EXPECT_EQ(output([&] { keylist_show_fingerprint(sub->pkt->pkt.public_key, nullptr, 0x80); }), "");
  EXPECT_NE(err2.release().find("primary key is not really primary!"), std::string::npos);
}

TEST_F(KeylistTest, NotationsAndUrlsGoToTheirStreamsEscaped) {
  std::string hashed = subpacket(20, notation("rank", "a\x1b[2Jb")) +
                       subpacket(20, notation("team@example.org", "blue"), true) +
                       subpacket(20, notation("blob", std::string("\x01\x02", 2), false)) +
                       subpacket(26, "https://example.org/p\r") +
                       subpacket(24, "hkp://keys.example.org", true);
  // The signature value is a dummy: nothing here verifies it, the printers just read the
  // subpackets.
  std::string body = test::v4_signature(0x10, 1, hashed, "", test::wire_mpi("\x01"));
  signature* sig = getkey_parse_signature_buffer(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  ASSERT_TRUE(sig);

  // The second argument is the indent, the third the mode. Notations come out in the reverse of
  // their order in the packet, so "blob" precedes "rank". The standard kind leaves out names with
  // an "@", which the user kind shows. The escape byte and the carriage return are written out as
  // text, so they have no effect on a terminal.
  EXPECT_EQ(output([&] {
              keylist_show_notations(sig, 2, 0, NOTATION_KIND_STANDARD);
              keylist_show_policy_urls(sig, 2, 0);
              keylist_show_pref_keyserver(sig, 2, 0);
            }),
            "  Signature notation: blob=[ not human readable ]\n"
            "  Signature notation: rank=a\\x1b[2Jb\n"
            "  Signature policy: https://example.org/p\\r\n"
            "  Critical preferred keyserver: hkp://keys.example.org\n");
  EXPECT_EQ(output([&] { keylist_show_notations(sig, 0, 0, NOTATION_KIND_USER); }),
            "Critical signature notation: team@example.org=blue\n");

  // Mode 1: the log and the status lines; mode 2: the status lines only.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  set_status_fd(fds[1]);
  test::fd_capture err(2);
  // The kind limits the log but not the status lines: one notation is logged, while all three
  // appear on the status descriptor.
  std::string out = output([&] {
    keylist_show_notations(sig, 2, 1, NOTATION_KIND_USER);
    keylist_show_policy_urls(sig, 2, 2);
    keylist_show_pref_keyserver(sig, 2, 2);
  });
  set_status_fd(-1);
  EXPECT_EQ(out, "") << "nothing on standard output in modes 1 and 2";
  EXPECT_EQ(err.release(), "?: Critical signature notation: team@example.org=blue\n");
  char buf[4096];
  // One read is enough. The lines are already in the pipe, and read() returns what is there
  // without waiting for the end of the stream.
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  // Status lines escape with percent signs where the human text uses backslashes: the carriage
  // return is %0D here and \r above. The 22 before the keyserver is the length of its URL.
  EXPECT_EQ(std::string(buf, size_t(n)),
            "[ORVIK:] NOTATION_NAME blob\n"
            "[ORVIK:] NOTATION_DATA [%20not%20human%20readable%20]\n"
            "[ORVIK:] NOTATION_NAME team@example.org\n"
            "[ORVIK:] NOTATION_DATA blue\n"
            "[ORVIK:] NOTATION_NAME rank\n"
            "[ORVIK:] NOTATION_DATA a%1B[2Jb\n"
            "[ORVIK:] POLICY_URL https://example.org/p%0D\n"
            "[ORVIK:] SIG_SUBPACKET 24 3 22 hkp://keys.example.org\n");
  free_signature(sig);
}

TEST_F(KeylistTest, ShowPhotosHandsEachImageToTheViewer) {
  key_maker km(peer("js-alice.key"));
  key_maker::key k = km.make_key(T0);
  std::string photo = photo_attribute(40);
  std::string block = key_maker::key_packet(k, 6) + key_maker::uid_packet("Ann") +
                      km.cert(k, k, "Ann", 0x13, T0 + 1) + new_packet(17, photo) +
                      km.signature(k, 0x13, T0 + 2,
                                   key_maker::key_hash(k) + key_maker::uid_hash(photo, true, 4),
                                   std::string());
  rings({{"pubring.ovk", block}});
  trust({k.keyid});
  test::temp_dir dir;
  std::string seen = dir.file("seen");
  // The "viewer" copies the image file, named by %i, to a place that outlives the listing. Of the
  // 58 bytes of the attribute, the length byte, the type byte and the 16-byte header are taken
  // off, and the 40 image bytes must remain.
  opt.photo_viewer = xstrdup(("cp %i " + seen).c_str());
  opt.list_options |= LIST_SHOW_PHOTOS;
  std::string out = output([] { keylist_public_keys_command(nullptr); });
  opt.list_options &= ~LIST_SHOW_PHOTOS;
  // TearDown() does not free this option, so the test does it itself.
  xfree(opt.photo_viewer);
  opt.photo_viewer = nullptr;
  // The image after its 16-byte header.
  EXPECT_EQ(test::read_file(seen), photo.substr(2 + 16)) << out;
}

TEST_F(KeylistTest, PhotoDataGoesToTheAttributeStreamWithStatusLines) {
  key_maker km(peer("js-alice.key"));
  key_maker::key k = km.make_key(T0);
  std::string photo = photo_attribute(40);
  std::string block = key_maker::key_packet(k, 6) + key_maker::uid_packet("Ann") +
                      km.cert(k, k, "Ann", 0x13, T0 + 1) + new_packet(17, photo) +
                      km.signature(k, 0x13, T0 + 2,
                                   key_maker::key_hash(k) + key_maker::uid_hash(photo, true, 4),
                                   subpacket(25, bytes({1})));
  rings({{"pubring.ovk", block}});
  trust({k.keyid});
  int attr[2], status[2];
  ASSERT_EQ(pipe(attr), 0);
  ASSERT_EQ(pipe(status), 0);
  // A second descriptor for the same pipe, kept for the second half of the test, because closing
  // the attribute stream also closes attr[1].
  int attr_fd = fcntl(attr[1], F_DUPFD_CLOEXEC, 100);  // the listing closes its copy
  keylist_open_attribute_fd(attr[1]);
  keylist_open_attribute_fd(attr[1]);  // the same descriptor again changes nothing
  set_status_fd(status[1]);
  opt.with_colons = ':';
  std::string out = output([] { keylist_public_keys_command(nullptr); });
  // Closing also flushes the stream, so the bytes are in the pipe before the read below.
  keylist_open_attribute_fd(-1);  // closes the stream and its descriptor
  set_status_fd(-1);
  EXPECT_NE(out.find("\nuat:u::::" + std::string("2020-09-13::")), std::string::npos) << out;
  // 58 is the size of the whole attribute: length byte, type byte, 16 header bytes and 40 image
  // bytes.
  EXPECT_NE(out.find("::1 58:\n"), std::string::npos) << "one subpacket, 58 bytes: " << out;

  char buf[256];
  ssize_t n = read(attr[0], buf, sizeof buf);
  // The buffer has room for 256 bytes, so a result of 56 also shows that the photo was written
  // once and nothing followed it. The pipe is empty again for the second dump.
  ASSERT_EQ(n, 56);  // the subpacket's data after its type byte
  EXPECT_EQ(std::string(buf, 56), photo.substr(2));
  // Flags 0: self-signature merging marks only plain user IDs primary.
  n = read(status[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  // After the fingerprint come the 56 bytes of data, type 1, the first subpacket of one, the
  // creation time from the self-signature (T0 + 2), no expiry, and the flags.
  EXPECT_EQ(std::string(buf, size_t(n)),
            "[ORVIK:] ATTRIBUTE " + test::hex(k.fpr, 20) + " 56 1 1 1 1600000002 0 0\n");

  // The flags of a primary, revoked and expired photo; a key is needed.
  kbnode_ptr kb(test::parse_keyblock(block));
  // The first user ID in the block is the plain "Ann", so the search goes on until it finds one
  // with attribute data.
  key_node* node = key_node_find(kb.get(), PKT_USER_ID);
  while (node && !node->pkt->pkt.user_id->attribute_data) node = key_node_find_next(node, PKT_USER_ID);
  ASSERT_TRUE(node);
  user_id* uid = node->pkt->pkt.user_id;
  // Set by hand, since a block that was just parsed has no merged flags. The three together give
  // the 7 at the end of the status line.
  uid->primary = uid->revoked = uid->expired = 1;
  uid->created = T0 + 2;
  uid->expires = T0 + 9;
  keylist_open_attribute_fd(attr_fd);
  test::fd_capture status_err(2);
  set_status_fd(2);
  dump_attribs(uid, kb->pkt->pkt.public_key, nullptr);
  set_status_fd(-1);
  keylist_open_attribute_fd(-1);
  EXPECT_NE(status_err.release().find(" 56 1 1 1 1600000002 1600000009 7\n"), std::string::npos);
  EXPECT_EQ(read(attr[0], buf, sizeof buf), 56);
  close(attr[0]);
  close(status[0]);
}

TEST_F(KeylistTest, PrimaryUserIdAndPrimaryPhotoAreMovedFirst) {
  // Builds a user ID node on the heap, which the block's owner frees later. The name is stored
  // behind the struct, and the zeroed extra byte ends it. A single byte of attribute data is
  // enough to make the node count as a photo.
  auto uid = [](const char* name, bool attribute, int primary) {
    auto* u = static_cast<user_id*>(xmalloc_zeroed(sizeof(user_id) + strlen(name) + 1));
    u->ref = 1;
    u->len = int(strlen(name));
    memcpy(u->name, name, strlen(name));
    if (attribute) {
      u->attribute_data = static_cast<uint8_t*>(xmalloc(1));
      u->attribute_len = 1;
    }
    u->primary = primary;
    auto* p = static_cast<packet*>(xmalloc(sizeof(packet)));
    p->pkttype = PKT_USER_ID;
    p->pkt.user_id = u;
    return key_node_new(p);
  };
  // A packet with a type and no content; the reordering goes by the packet type alone for these
  // nodes.
  auto other = [](int type) {
    auto* p = static_cast<packet*>(xmalloc(sizeof(packet)));
    p->pkttype = type;
    p->pkt.generic = nullptr;
    return key_node_new(p);
  };
  // Writes the block as text, user IDs by name and other packets by their number: 12 is trust, 2 a
  // signature, 14 a subkey.
  auto names = [](key_node* kb) {
    std::string s;
    for (key_node* n = kb; n; n = n->next)
      s += n->pkt->pkttype == PKT_USER_ID ? std::string(n->pkt->pkt.user_id->name) + " "
                                          : std::to_string(n->pkt->pkttype) + " ";
    return s;
  };
  // key, uid a, sig, photo x, sig, uid b (primary), sig, sig, photo y
  // (primary), subkey, sig.
  key_node* kb = other(PKT_TRUST);
  for (key_node* n : {uid("a", false, 0), other(PKT_SIGNATURE), uid("x", true, 0),
                      other(PKT_SIGNATURE), uid("b", false, 1), other(PKT_SIGNATURE),
                      other(PKT_SIGNATURE), uid("y", true, 1), other(PKT_PUBLIC_SUBKEY),
                      other(PKT_SIGNATURE)})
    key_node_append(kb, n);
  // The first node is not moved by the reordering, so the owner taken here still points at the
  // head afterwards.
  kbnode_ptr hold(kb);
  keylist_reorder_primary_uid(&kb);
  // A user ID moves together with the signatures up to the next user ID or subkey: "b" takes its
  // two along, "y" has none. The primary name comes before the primary photo, and the others keep
  // their order.
  EXPECT_EQ(names(kb), "12 b 2 2 y a 2 x 2 14 2 ");
  keylist_reorder_primary_uid(&kb);  // already in order
  EXPECT_EQ(names(kb), "12 b 2 2 y a 2 x 2 14 2 ");
}

TEST_F(KeylistTest, SignatureStatisticsSingularAndPlural) {
  struct row {
    keylist_stats stats;
    const char* text;
  } rows[] = {
      {{0, 0, 0}, ""},
      {{1, 1, 1},
       "1 bad signature\n1 signature not checked due to a missing key\n"
       "1 signature not checked due to an error\n"},
      {{2, 3, 4},
       "2 bad signatures\n3 signatures not checked due to missing keys\n"
       "4 signatures not checked due to errors\n"},
  };
  for (auto& r : rows) {
    // Emptied for each row, so that tty_text() returns the text of this row alone.
    std::ofstream(tty_file, std::ios::trunc).close();
    tty_test_reset(tty_file.c_str());
    keylist_signature_stats(&r.stats);
    EXPECT_EQ(tty_text(), r.text);
  }
}

// The key line of a block without user IDs is ended by its subkey or by
// the end of the block; the primary's fingerprint and key data follow it
// either way.
TEST_F(KeylistTest, KeyWithoutUserIdsKeepsItsFingerprintAndKeyData) {
  key_maker km(peer("js-alice.key"));
  key_maker::key k = km.make_key(T0), sub = km.make_key(T0 + 1);
  std::string alone = key_maker::key_packet(k, 6);
  std::string with_sub = alone + key_maker::key_packet(sub, 14) + km.subkey_sig(k, sub, 0x18, T0 + 2);
  // The first block is ended by its subkey, the second is a bare key packet at the end of the
  // ring; these are the two ways in which the key line gets closed.
  rings({{"pubring.ovk", with_sub + key_maker::key_packet(km.make_key(T0 + 3), 6)}});
  trust({});
  opt.with_colons = ':';
  opt.with_key_data = 1;
  // Level 1 gives a fingerprint for the primary key and none for the subkey. The key data has two
  // "pkd" lines per key, as an RSA public key consists of two numbers.
  opt.fingerprint = 1;
  opt.no_expensive_trust_checks = 1;
  std::string out = output([] { keylist_public_keys_command(nullptr); });
  std::vector<std::string> types;
  // Takes the first three characters of each line. It relies on the last line ending in a newline
  // too, because npos + 1 wraps round to 0.
  for (size_t at = 0; at < out.size(); at = out.find('\n', at) + 1) types.push_back(out.substr(at, 3));
  EXPECT_EQ(types, (std::vector<std::string>{"tru", "pub", "fpr", "pkd", "pkd", "sub", "pkd", "pkd",
                                             "pub", "fpr", "pkd", "pkd"}))
      << out;
}

TEST_F(KeylistTest, KeyWithoutAGoodSelfSignatureIsInvalid) {
  key_maker km(peer("js-alice.key"));
  key_maker::key k = km.make_key(T0);
  test::sig_options bad;
  bad.flip_mpi = true;
  rings({{"pubring.ovk", key_maker::key_packet(k, 6) + key_maker::uid_packet("Ivy") +
                             km.cert(k, k, "Ivy", 0x13, T0 + 1, "", bad)}});
  trust({k.keyid});  // even an ultimately trusted key
  opt.with_colons = ':';
  std::string out = output([] { keylist_public_keys_command(nullptr); });
  // Skips the "tru" line; the field after "pub" must be "i" for invalid.
  EXPECT_EQ(out.substr(out.find('\n') + 1, 6), "pub:i:") << out;
}

TEST_F(KeylistTest, SecretPrimaryIsKnownAsPrimaryWithoutALookup) {
  key_maker km(peer("js-alice.key"));
  key_maker::key k = km.make_key(T0);
  kbnode_ptr kb(test::parse_keyblock(new_packet(PKT_SECRET_KEY, test::rsa_secret_key_body(k.body, true))));
  ASSERT_TRUE(kb);
  test::fd_capture err(2);
  // No ring is registered in this test, so a lookup could not find the key; the bit 0x80 supplies
  // the answer instead. The text is expected at position 0, so no message was logged before it.
  keylist_show_fingerprint(nullptr, kb->pkt->pkt.secret_key, 1 | 0x80);
  EXPECT_EQ(err.release().find("Primary key fingerprint: " + test::hex(k.fpr, 2) + " "), 0u);
}

TEST_F(KeylistTest, AttributeDescriptorThatCannotBeOpenedIsFatal) {
  // The call ends the process, so it runs in a child of the test. Descriptor 987 is a number that
  // the test has not opened.
  EXPECT_EXIT(keylist_open_attribute_fd(987), testing::ExitedWithCode(2),
              "can't open fd 987 for attribute output: ");
}

TEST_F(KeylistTest, OneLineSummaryAndAKeyBlockWithoutItsKey) {
  key_maker km(peer("js-alice.key"));
  key_maker::key k = km.make_key(T0);
  rings({{"pubring.ovk", key_maker::key_packet(k, 6) + key_maker::uid_packet("Ann\x1b <a@x>") +
                             km.cert(k, k, "Ann\x1b <a@x>", 0x13, T0 + 1)}});
  public_key pk{};
  ASSERT_EQ(getkey_find_pubkey(&pk, k.keyid), 0);
  // The escape byte in the user ID must come out as the text \x1b here as well.
  EXPECT_EQ(output([&] { keylist_pubkey_oneline(stdout, &pk); }),
            "pub  2048R/" + std::string(keystr(k.keyid)) + " 2020-09-13 Ann\\x1b <a@x>\n");
  release_public_key_fields(&pk);

  // A block that starts with a user ID has no key to describe. Both layouts have to print nothing
  // on standard output and leave a message in the log.
  kbnode_ptr uid_only(test::parse_keyblock(key_maker::uid_packet("lost")));
  test::fd_capture err(2);
  EXPECT_EQ(output([&] { keylist_human_listing(uid_only.get(), 0, 0, nullptr); }), "");
  opt.with_colons = ':';
  EXPECT_EQ(output([&] { keylist_colon_listing(uid_only.get(), 0, 0); }), "");
  std::string log = err.release();
  EXPECT_NE(log.find("Oops; key lost!"), std::string::npos) << log;
}

}  // namespace
}  // namespace ovk
