// Self-signature merging over hand-made key blocks: which self-signature
// gives usage, expiry, revocation, preferences and the primary user ID;
// subkeys with and without back signatures; designated revokers.
#include "openpgp/selfsig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "openpgp/getkey.h"
#include "runtime/datetime.h"
#include "tests/support/capture.h"
#include "tests/support/key_maker.h"
#include "tests/support/keydb_fixture.h"
#include "tests/support/memory_keydb.h"
#include "tests/support/openpgp_packets.h"

namespace ovk {
namespace {

using test::be32_bytes;
using test::bytes;
using test::key_maker;
using test::subpacket;

// Flag bits as the cases below use them: 0x01 certify, 0x02 sign, 0x04 and 0x08 encrypt, 0x20
// authenticate.
std::string key_flags(int f) { return subpacket(27, bytes({f})); }
// The value counts seconds from the creation of the key the signature covers; it is not a date.
// With v = 100 a key made at t expires at t + 100.
std::string key_expire(uint32_t v) { return subpacket(9, be32_bytes(v)); }
// Reads exactly 20 bytes at fpr, so it takes a version 4 fingerprint. The leading bytes are the
// class, 0x80, and the public-key algorithm, 1 for RSA.
std::string revoker(const uint8_t* fpr) {
  return subpacket(12, bytes({0x80, 1}) + std::string(reinterpret_cast<const char*>(fpr), 20));
}

// The keys and builders a case puts its block together from: a is the primary key, s its subkey, r
// the designated revoker. The tests fill it by position, so the order of the members matters. It
// refers to the key_maker without owning it, and the key_maker must outlive it.
struct env {
  key_maker& km;
  uint32_t t;  // creation time of the primary key
  key_maker::key a, s, r;
  std::string pa() const { return key_maker::key_packet(a, 6); }
  std::string ps() const { return key_maker::key_packet(s, 14); }
  std::string uid(const std::string& name) const { return key_maker::uid_packet(name); }
  // Self-certification by a. The signature covers the user ID, so name must be the same string as
  // in the uid() packet before it, or the signature does not verify.
  std::string cert(const std::string& name, uint32_t at, const std::string& extra = "",
                   const key_maker::sig_options& o = key_maker::sig_options()) const {
    return km.cert(a, a, name, 0x13, at, extra, o);
  }
  // Binding signature made by a over s. Subpackets in extra are covered by the signature, those in
  // unhashed are not.
  std::string bind(uint32_t at, const std::string& extra = "",
                   const std::string& unhashed = "") const {
    return km.subkey_sig(a, s, 0x18, at, extra, unhashed);
  }
};

// Marks a value the case says nothing about. Times are held as long so that 0xFFFFFFFF stays apart
// from -1, which needs a long of 64 bits.
constexpr long ANY = -1;

// What a case expects after the merge. A case sets just the fields it is about, and the rest stay
// ANY and are skipped. The subkey fields are compared with the first subkey of the block, and only
// when there is one.
struct expect {
  long valid = ANY, revocation_state = ANY, usage = ANY, expires = ANY, expired_at = ANY;
  // Counted from 0 in block order. When set, each other user ID must have primary clear.
  long primary_uid = ANY;  // index of the one user ID with primary set
  long uid0_revoked = ANY, revoker_unchecked = ANY;
  long sub_valid = ANY, sub_usage = ANY, back_signature = ANY, sub_revocation_state = ANY,
       sub_revoked_date = ANY, sub_expired_at = ANY;
};

// One key block and the result wanted from it. Both are functions because the keys and the
// creation time exist only once the test runs; the table itself is built without them.
struct merge_case {
  const char* name;
  std::function<std::string(const env&)> block;
  // Expected values; times relative to the primary key's creation.
  std::function<expect(const env&)> want;
  // The cases set these last members by position, so a new option belongs at the end: "false,
  // true, 2" keeps the first two defaults and changes only the compliance mode.
  bool allow_non_selfsigned = false;
  bool revoker_in_keydb = true;
  int compliance = 0;
};

// A and a subkey of algorithm 20 (Elgamal that signs and encrypts).
std::string elgamal_block(const env& e) {
  // The packet body is written by hand: version 4, creation time, algorithm 20, then p = 23, g = 5
  // and y = 9. Such small numbers will do because the key never signs here; its binding comes from
  // a.
  key_maker::key g{};
  g.created = e.t + 5;
  g.body = bytes({4}) + be32_bytes(g.created) + bytes({20}) + test::wire_mpi("\x17") +
           test::wire_mpi("\x05") + test::wire_mpi("\x09");
  return e.pa() + e.uid("A") + e.cert("A", e.t + 10) + key_maker::key_packet(g, 14) +
         e.km.subkey_sig(e.a, g, 0x18, e.t + 10, key_flags(0x0C));
}

const uint32_t FAR = 2000000;  // an expiry after now: keys are made 1000000 s ago

// Built on the first call and kept for the whole run. No case depends on another, since the test
// resets the shared state before each one.
const std::vector<merge_case>& cases() {
  static const std::vector<merge_case> c = {
      {"the newest user-ID self-signature gives usage and expiry",
       [](const env& e) {
         // The newer signature stands first in the block, so a merge that simply took the last one
         // would end with the flags 0x03 and no expiry.
         return e.pa() + e.uid("A") + e.cert("A", e.t + 20, key_flags(0x0C) + key_expire(FAR)) +
                e.cert("A", e.t + 10, key_flags(0x03));
       },
       [](const env& e) {
         expect x;
         x.valid = 1;
         // The flags 0x0C give encryption only; certification is added because a primary key keeps
         // it whatever its flags say.
         x.usage = PUBKEY_USAGE_ENCRYPT | PUBKEY_USAGE_CERT;
         x.expires = e.t + FAR;
         // 0 means not expired: now is about t + 1000000 and the expiry is t + 2000000.
         x.expired_at = 0;
         return x;
       }},
      {"of two self-signatures of the same time the later in the block wins",
       [](const env& e) {
         return e.pa() + e.uid("A") + e.cert("A", e.t + 10, key_flags(0x02)) +
                e.cert("A", e.t + 10, key_flags(0x20));
       },
       [](const env&) {
         expect x;
         x.usage = PUBKEY_USAGE_AUTH | PUBKEY_USAGE_CERT;
         return x;
       }},
      {"a bad self-signature is not taken",
       [](const env& e) {
         key_maker::sig_options bad;
         // Spoils the signature value, so the packet still parses but does not verify.
         bad.flip_mpi = true;
         return e.pa() + e.uid("A") + e.cert("A", e.t + 10, key_flags(0x02), bad);
       },
       [](const env&) {
         expect x;
         // Its one self-signature is bad and unsigned user IDs are not allowed here, so nothing
         // makes the key valid.
         x.valid = 0;
         return x;
       }},
      {"a key without self-signature is valid when allowed",
       [](const env& e) { return e.pa() + e.uid("A"); },
       [](const env&) {
         expect x;
         x.valid = 1;
         x.usage = 15;  // RSA's default usage
         return x;
       },
       true},
      {"a user ID whose only self-signature revokes it is revoked; the key is valid",
       [](const env& e) { return e.pa() + e.uid("A") + e.km.cert(e.a, e.a, "A", 0x30, e.t + 10); },
       [](const env&) {
         expect x;
         // A revocation of the user ID is still a good signature by the key itself, and that is
         // enough for the key to be valid.
         x.valid = 1;
         x.uid0_revoked = 1;
         return x;
       }},
      {"a certification does not undo a revocation of the same second",
       [](const env& e) {
         // The revocation comes first and the certification follows with the same time. Going by
         // the order in the block alone, as between two certifications, would bring the user ID
         // back.
         return e.pa() + e.uid("A") + e.km.cert(e.a, e.a, "A", 0x30, e.t + 10) +
                e.cert("A", e.t + 10);
       },
       [](const env&) {
         expect x;
         x.uid0_revoked = 1;
         return x;
       }},
      {"the primary-user-ID subpacket beats a newer self-signature",
       [](const env& e) {
         return e.pa() + e.uid("A1") + e.cert("A1", e.t + 20) + e.uid("A2") +
                e.cert("A2", e.t + 10, subpacket(25, bytes({1})));
       },
       [](const env&) {
         expect x;
         // A2, though its signature is ten seconds older than that of A1.
         x.primary_uid = 1;
         return x;
       }},
      {"without the subpacket the newest self-signed user ID is primary",
       [](const env& e) {
         return e.pa() + e.uid("A1") + e.cert("A1", e.t + 20) + e.uid("A2") +
                e.cert("A2", e.t + 10);
       },
       [](const env&) {
         expect x;
         x.primary_uid = 0;
         return x;
       }},
      {"an expired primary key passes its expiry to its subkeys",
       [](const env& e) {
         // The primary key expired at t + 100, long before now. The binding has no expiry of its
         // own, so the subkey's date can only come from the primary.
         return e.pa() + e.uid("A") + e.cert("A", e.t + 10, key_expire(100)) + e.ps() +
                e.bind(e.t + 10, key_flags(0x0C));
       },
       [](const env& e) {
         expect x;
         x.valid = 1;
         x.expires = e.t + 100;
         x.expired_at = e.t + 100;
         // Expiry is kept apart from validity: an expired key with good self-signatures still has
         // valid set.
         x.sub_valid = 1;
         x.sub_expired_at = e.t + 100;
         return x;
       }},
      {"creation plus expiry stops at the largest time instead of wrapping",
       [](const env& e) {
         // In 32 bits t + 0xFFFFFFFF wraps to t - 1, and the subkey's t + 1 + 0xFFFFFFF0 to t -
         // 15. Both lie in the past, so a wrapped sum would show the keys as expired.
         return e.pa() + e.uid("A") + e.cert("A", e.t + 10, key_expire(0xFFFFFFFFu)) + e.ps() +
                e.bind(e.t + 10, key_flags(0x0C) + key_expire(0xFFFFFFF0u));
       },
       [](const env&) {
         expect x;
         x.expires = 0xFFFFFFFFL;
         x.expired_at = 0;
         x.sub_valid = 1;
         x.sub_expired_at = 0;
         return x;
       }},
      {"a self-revoked key stays revoked after a later direct-key signature",
       [](const env& e) {
         // The direct-key signature is ten seconds newer than the revocation. If the newest
         // signature on the key simply won, the revocation would be lost.
         return e.pa() + e.km.key_sig(e.a, e.a, 0x20, e.t + 30) +
                e.km.key_sig(e.a, e.a, 0x1F, e.t + 40) + e.uid("A") + e.cert("A", e.t + 10) +
                e.ps() + e.bind(e.t + 10, key_flags(0x0C));
       },
       [](const env& e) {
         expect x;
         x.valid = 1;
         x.revocation_state = 1;
         x.sub_revocation_state = 1;
         // The subkey has no revocation of its own, so state and date both come from the primary
         // key.
         x.sub_revoked_date = e.t + 30;
         return x;
       }},
      {"a subkey's own revocation is kept under the primary's",
       [](const env& e) {
         return e.pa() + e.km.key_sig(e.a, e.a, 0x20, e.t + 30) + e.uid("A") +
                e.cert("A", e.t + 10) + e.ps() + e.bind(e.t + 10, key_flags(0x0C)) +
                e.km.subkey_sig(e.a, e.s, 0x28, e.t + 50);
       },
       [](const env& e) {
         expect x;
         x.sub_revocation_state = 1;
         // The state is 1 with either revocation; only the date tells which was kept. The
         // primary's would give t + 30.
         x.sub_revoked_date = e.t + 50;
         return x;
       }},
      {"key flags with only an unknown bit leave a subkey of RSA no usage",
       [](const env& e) {
         return e.pa() + e.uid("A") + e.cert("A", e.t + 10) + e.ps() +
                e.bind(e.t + 10, key_flags(0x10));
       },
       [](const env&) {
         expect x;
         x.sub_valid = 1;
         // Flags that are present but name no known use mean no usage. The default usage of the
         // algorithm is only for keys whose signatures carry no flags.
         x.sub_usage = 0;
         return x;
       }},
      {"a signing subkey without back signature",
       [](const env& e) {
         return e.pa() + e.uid("A") + e.cert("A", e.t + 10) + e.ps() +
                e.bind(e.t + 10, key_flags(0x02));
       },
       [](const env&) {
         expect x;
         x.sub_valid = 1;
         x.sub_usage = PUBKEY_USAGE_SIGN;
         // The cases here show three values: 0 for no back signature, 1 for a bad one, 2 for a
         // good one. A missing one takes away neither validity nor the signing usage at this
         // stage.
         x.back_signature = 0;
         return x;
       }},
      {"a back signature found in the unhashed area",
       [](const env& e) {
         // The third argument of bind() puts the back signature outside the data the binding
         // signs. It is itself a signature by the subkey over the pair, so it can be verified
         // there too.
         return e.pa() + e.uid("A") + e.cert("A", e.t + 10) + e.ps() +
                e.bind(e.t + 10, key_flags(0x02), e.km.back_signature(e.a, e.s, e.t + 10));
       },
       [](const env&) {
         expect x;
         x.back_signature = 2;
         return x;
       }},
      {"a bad back signature",
       [](const env& e) {
         key_maker::sig_options bad;
         bad.flip_mpi = true;
         // Here the back signature is in the hashed area. The binding around it is made with good
         // options and verifies, which is why the subkey stays valid.
         return e.pa() + e.uid("A") + e.cert("A", e.t + 10) + e.ps() +
                e.bind(e.t + 10, key_flags(0x02) + e.km.back_signature(e.a, e.s, e.t + 10, bad));
       },
       [](const env&) {
         expect x;
         x.sub_valid = 1;
         x.back_signature = 1;
         return x;
       }},
      {"the primary key can always certify; direct-key flags come first",
       [](const env& e) {
         return e.pa() + e.km.key_sig(e.a, e.a, 0x1F, e.t + 5, key_flags(0x02)) + e.uid("A") +
                e.cert("A", e.t + 10, key_flags(0x20));
       },
       [](const env&) {
         expect x;
         // The direct-key flags 0x02 win over the user ID's 0x20, although the direct-key
         // signature is five seconds older.
         x.usage = PUBKEY_USAGE_SIGN | PUBKEY_USAGE_CERT;
         return x;
       }},
      {"a subkey of a version 3 primary key is never evaluated",
       [](const env& e) {
         key_maker::key v3 = e.km.make_key(e.t, 3);
         test::sig_options o;
         o.version = 3;
         // cert() and bind() sign with e.a, so this block calls the key_maker directly with the
         // version 3 key as signer. The certification has no extra subpackets because version 3
         // signatures cannot hold them.
         return key_maker::key_packet(v3, 6) + e.uid("A") +
                e.km.cert(v3, v3, "A", 0x10, e.t + 10, "", o) + e.ps() +
                e.km.subkey_sig(v3, e.s, 0x18, e.t + 10, key_flags(0x0C));
       },
       [](const env&) {
         expect x;
         x.valid = 1;
         // The binding is there, but the subkey is left as not valid because of the primary key's
         // version.
         x.sub_valid = 0;
         return x;
       }},
      {"an Elgamal sign-and-encrypt subkey is refused outside the RFC 2440 mode",
       [](const env& e) { return elgamal_block(e); },
       [](const env&) {
         expect x;
         x.sub_valid = 0;
         return x;
       }},
      {"an Elgamal sign-and-encrypt subkey is accepted in the RFC 2440 mode",
       [](const env& e) { return elgamal_block(e); },
       [](const env&) {
         expect x;
         x.sub_valid = 1;
         // The binding's flags 0x0C narrow the usage to encryption, even though the algorithm can
         // sign as well.
         x.sub_usage = PUBKEY_USAGE_ENCRYPT;
         return x;
       },
       false, true, 2},
      {"a designated revoker revokes",
       [](const env& e) {
         // Two steps: a names r as revoker in a direct-key signature, then r signs a revocation of
         // a. The second counts only because of the first.
         return e.pa() + e.km.key_sig(e.a, e.a, 0x1F, e.t + 5, revoker(e.r.fpr)) +
                e.km.key_sig(e.r, e.a, 0x20, e.t + 50) + e.uid("A") + e.cert("A", e.t + 10);
       },
       [](const env&) {
         expect x;
         x.valid = 1;
         // 2 stands for a revocation by a designated revoker, where 1 above is one by the key
         // itself.
         x.revocation_state = 2;
         x.revoker_unchecked = 0;
         return x;
       }},
      {"a designated revoker is matched by its whole fingerprint, not its key ID",
       [](const env& e) {
         uint8_t other[20];
         std::memcpy(other, e.r.fpr, 20);
         // The key ID of a version 4 key is the last 8 of the 20 fingerprint bytes, that is bytes
         // 12 to 19. Changing byte 0 leaves it alone.
         other[0] ^= 0xFF;  // same key ID, another key
         return e.pa() + e.km.key_sig(e.a, e.a, 0x1F, e.t + 5, revoker(other)) +
                e.km.key_sig(e.r, e.a, 0x20, e.t + 50) + e.uid("A") + e.cert("A", e.t + 10);
       },
       [](const env&) {
         expect x;
         x.valid = 1;
         x.revocation_state = 0;
         return x;
       }},
      {"a designated revoker whose key is missing leaves the key unchecked",
       [](const env& e) {
         return e.pa() + e.km.key_sig(e.a, e.a, 0x1F, e.t + 5, revoker(e.r.fpr)) +
                e.km.key_sig(e.r, e.a, 0x20, e.t + 50) + e.uid("A") + e.cert("A", e.t + 10);
       },
       [](const env&) {
         expect x;
         x.revocation_state = 0;
         // Without the revoker's key its signature cannot be verified, so the key is not taken as
         // revoked, but the open question is recorded.
         x.revoker_unchecked = 1;
         return x;
       },
       false, false},
  };
  return c;
}

using SelfsigTest = test::memory_keydb_test;

TEST_F(SelfsigTest, MergeTakesEachFieldFromTheRightSelfSignature) {
  key_maker km(test::read_file(test::data_path("interop/js-alice.key")));
  ASSERT_TRUE(km.ok());
  // A million seconds back leaves room on both sides: signature times such as t + 50 are in the
  // past, while t + FAR is still to come.
  uint32_t t = current_time() - 1000000;
  env e{km, t, km.make_key(t), km.make_key(t + 1), km.make_key(t + 2)};
  // The revoker's own block: its key, a user ID and its self-signature.
  std::string rblock =
      key_maker::key_packet(e.r, 6) + e.uid("R") + km.cert(e.r, e.r, "R", 0x13, t + 3);
  for (const merge_case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A revoker's block left from the case before would let the missing-revoker case find the key,
    // so the key database and getkey's state start afresh each time.
    test::memory_keydb_clear();
    getkey_test_reset();
    if (c.revoker_in_keydb) test::memory_keydb_add(rblock);
    // These options are global. They are set on every pass, also to their defaults, so that one
    // case's mode does not reach the next.
    opt.allow_non_selfsigned_uid = c.allow_non_selfsigned;
    opt.compliance = c.compliance;
    kbnode_ptr kb(test::first_keyblock(c.block(e)));
    ASSERT_TRUE(kb);
    // Writes its results into the key and user ID structures of the block itself, which is what
    // the checks below read.
    getkey_merge_keyblock_selfsigs(kb.get());
    expect x = c.want(e);
    public_key* pk = kb->pkt->pkt.public_key;
    std::vector<user_id*> uids;
    // This and the user ID pointers point into the block and are good only while kb lives.
    public_key* sub = nullptr;
    for (key_node* n = kb.get(); n; n = n->next) {
      if (n->pkt->pkttype == PKT_USER_ID) uids.push_back(n->pkt->pkt.user_id);
      if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY && !sub) sub = n->pkt->pkt.public_key;
    }
    auto check = [](long want, long got, const char* what) {
      if (want != ANY) {
        EXPECT_EQ(got, want) << what;
      }
    };
    check(x.valid, pk->valid, "valid");
    check(x.revocation_state, pk->revocation_state, "revocation_state");
    check(x.usage, pk->usage, "usage");
    check(x.expires, pk->expires, "expires");
    check(x.expired_at, pk->expired_at, "expired_at");
    check(x.revoker_unchecked, pk->revoker_unchecked, "revoker_unchecked");
    // The argument uids.at(0) is evaluated before check() could skip it, hence the test for ANY
    // out here.
    if (x.uid0_revoked != ANY) check(x.uid0_revoked, uids.at(0)->revoked, "user ID revoked");
    if (x.primary_uid != ANY) {
      // Looks at all user IDs, so a second one wrongly marked primary fails as well as a missing
      // mark.
      for (size_t i = 0; i < uids.size(); i++) {
        EXPECT_EQ(uids[i]->primary != 0, static_cast<long>(i) == x.primary_uid) << "primary " << i;
      }
    }
    if (sub) {
      check(x.sub_valid, sub->valid, "subkey valid");
      check(x.sub_usage, sub->usage, "subkey usage");
      check(x.back_signature, sub->back_signature, "back_signature");
      check(x.sub_revocation_state, sub->revocation_state, "subkey revocation_state");
      check(x.sub_revoked_date, sub->revoked.date, "subkey revocation date");
      check(x.sub_expired_at, sub->expired_at, "subkey expired_at");
    }
  }
}

TEST_F(SelfsigTest, PreferencesAndFlagsComeFromThePrimaryUserId) {
  key_maker km(test::read_file(test::data_path("interop/js-alice.key")));
  ASSERT_TRUE(km.ok());
  uint32_t t = current_time() - 1000000;
  env e{km, t, km.make_key(t), km.make_key(t + 1), km.make_key(t + 2)};
  // In order: ciphers 9 and 7, hash 8, compression 2 and 1, the features octet with the MDC bit,
  // and the keyserver octet with the no-modify bit.
  std::string prefs = subpacket(11, bytes({9, 7})) + subpacket(21, bytes({8})) +
                      subpacket(22, bytes({2, 1})) + subpacket(30, bytes({1})) +
                      subpacket(23, bytes({0x80}));
  // Neither user ID asks to be primary, so the newer signature makes it A2, the one with the
  // preferences.
  kbnode_ptr kb(test::first_keyblock(e.pa() + e.uid("A1") + e.cert("A1", t + 10) + e.uid("A2") +
                                     e.cert("A2", t + 20, prefs) + e.ps() +
                                     e.bind(t + 10, key_flags(0x0C))));
  getkey_merge_keyblock_selfsigs(kb.get());
  // The three subpackets become one list of type and value: type 1 for ciphers, 2 for hashes, 3
  // for compression, each in the order given. The pair {0, 0} ends the list, and the loop below
  // compares it too.
  const pref_item want[] = {{1, 9}, {1, 7}, {2, 8}, {3, 2}, {3, 1}, {0, 0}};
  for (key_node* n = kb.get(); n; n = n->next) {
    // The primary key and the subkey must both carry the preferences of the primary user ID; the
    // subkey's own binding has none.
    if (n->pkt->pkttype != PKT_PUBLIC_KEY && n->pkt->pkttype != PKT_PUBLIC_SUBKEY) continue;
    public_key* pk = n->pkt->pkt.public_key;
    ASSERT_NE(pk->preferences, nullptr);
    for (size_t i = 0; i < 6; i++) {
      EXPECT_EQ(pk->preferences[i].type, want[i].type) << i;
      EXPECT_EQ(pk->preferences[i].value, want[i].value) << i;
    }
    EXPECT_EQ(pk->mdc, 1);
  }
  user_id* a1 = key_node_find(kb.get(), PKT_USER_ID)->pkt->pkt.user_id;
  user_id* a2 =
      key_node_find_next(key_node_find(kb.get(), PKT_USER_ID), PKT_USER_ID)->pkt->pkt.user_id;
  // No preference subpackets give a null pointer, not a list holding just the end mark.
  EXPECT_EQ(a1->preferences, nullptr);
  EXPECT_EQ(a1->uid_flags, 2u);  // no features; the keyserver may modify
  EXPECT_EQ(a2->uid_flags, 1u);  // MDC; no-modify asked
}

TEST_F(SelfsigTest, SecretBlockTakesExpiryFromUserIdSignaturesOnly) {
  std::string key = test::read_file(test::data_path("interop/js-alice.key"));
  kbnode_ptr kb(test::first_keyblock(key));
  ASSERT_TRUE(kb);
  ASSERT_EQ(kb->pkt->pkttype, PKT_SECRET_KEY);
  for (key_node* n = kb.get(); n; n = n->next)
    if (n->pkt->pkttype == PKT_SECRET_KEY || n->pkt->pkttype == PKT_SECRET_SUBKEY) {
      // A value the fixture does not contain, so that afterwards an untouched field can be told
      // from one the merge has set.
      n->pkt->pkt.secret_key->expires = 12345;
      n->pkt->pkt.secret_key->max_expires = 0;
    }
  getkey_merge_keyblock_selfsigs(kb.get());
  // The fixture's keys do not expire: the user-ID signature resets the
  // primary's expiry, the subkey binding is not counted.
  EXPECT_EQ(kb->pkt->pkt.secret_key->expires, 0u);
  key_node* sub = key_node_find(kb.get(), PKT_SECRET_SUBKEY);
  ASSERT_TRUE(sub);
  // Still the planted value, which shows that the merge left the subkey's expiry alone.
  EXPECT_EQ(sub->pkt->pkt.secret_key->expires, 12345u);
}

// getkey_merge_keyblock_selfsigs takes public and secret blocks, as the test above shows, while
// merge_selfsigs takes only public ones and exits with status 1 otherwise. EXPECT_EXIT runs the
// statement in a child process, so the test program goes on.
TEST_F(SelfsigTest, SecretBlockGivenToThePublicMergeEndsTheProgram) {
  std::string key = test::read_file(test::data_path("interop/js-alice.key"));
  EXPECT_EXIT(
      {
        kbnode_ptr kb(test::first_keyblock(key));
        merge_selfsigs(kb.get());
      },
      testing::ExitedWithCode(1), "expected public key but found secret key - must stop");
}

}  // namespace
}  // namespace ovk
