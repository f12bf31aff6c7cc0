// Signature checking against what the peers signed: the self-signatures of
// their keys and their data signatures (one-pass, detached, binary, text,
// partial bodies) are good; a flipped byte in the data or the signature
// makes each bad. The peers' keys are merged as key lookup returns them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/md.h"
#include "crypto/mpi/mpiutil.h"
#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey.h"
#include "openpgp/keyid.h"
#include "openpgp/parse-packet.h"
#include "openpgp/selfsig.h"
#include "openpgp/sigcheck.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "tests/support/capture.h"
#include "tests/support/dearmor.h"
#include "tests/support/keydb_fixture.h"
#include "tests/support/memory_keydb.h"
#include "tests/support/script_filter.h"

namespace ovk {
namespace {

using test::data_path;
using test::read_file;

// Checks key and data signatures made by other OpenPGP programs, and the key fields merged from
// them. The fixture loads these certificates into an in-memory store, where the data checks look
// up the signer. read_message splits a message into literal data and signature, verify_data hashes
// the data as the signature's class demands and asks for the verdict, and toggle_bit damages a
// signature and repairs it. The key tests parse their own copies of the certificates, so the bytes
// they change do not reach the store.
const char* const peer_certs[] = {"js-alice.cert", "js-bob.cert", "sq-carol.cert", "sq-dave.cert"};

std::string fixture(const std::string& name) {
  std::string data = read_file(data_path("interop/" + name));
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".asc") == 0) {
    std::vector<std::string> blocks;
    std::string why;
    // Nonfatal, because ASSERT cannot be used in a function that returns a value. A file without a
    // decoded block yields an empty string.
    EXPECT_TRUE(test::dearmor_blocks(data, &blocks, &why)) << name << ": " << why;
    return blocks.empty() ? std::string() : blocks[0];
  }
  return data;
}

void toggle_bit(mpi* a, unsigned n) {
  // A second call with the same bit restores the integer, which the tests use to undo the damage.
  if (mpi_test_bit(a, n))
    mpi_clear_bit(a, n);
  else
    mpi_set_bit(a, n);
}

class SigcheckPeersTest : public test::memory_keydb_test {
 protected:
  void SetUp() override {
    memory_keydb_test::SetUp();
    for (const char* c : peer_certs) test::memory_keydb_add(fixture(c));
  }
};

// What a signed message holds: the literal data's bytes and the signature.
struct signed_message {
  std::string data;
  int mode = 0;
  signature* sig = nullptr;  // owned
  ~signed_message() { free_signature(sig); }
};

// With `read_body` false the literal body is left for free_packet to skip.
void read_message(const std::string& bytes, signed_message* m, bool read_body = true) {
  iobuf_ptr inp(test::memory_input(bytes));
  packet p;
  init_packet(&p);
  int rc;
  // -1 is the end of the input, and any other nonzero code fails. ASSERT leaves just this
  // function, so callers check for the signature themselves.
  while ((rc = parse_next_packet(inp.get(), &p)) != -1) {
    ASSERT_EQ(rc, 0);
    if (p.pkttype == PKT_PLAINTEXT && read_body) {
      m->mode = p.pkt.plaintext->mode;
      // A known length bounds the body; partial chunks end at their last one.
      plaintext* pt = p.pkt.plaintext;
      char buf[4096];
      int n;
      while ((!pt->len || pt->partial) && (n = iobuf_read(pt->source, buf, sizeof buf)) > 0)
        m->data.append(buf, static_cast<size_t>(n));
      // Asks for no more than is left, since the signature packet follows directly: of 5000 bytes
      // at most 4096 are read first, then the rest. Counting len down to 0 leaves nothing for
      // free_packet to skip.
      for (; pt->len && !pt->partial; pt->len -= static_cast<uint32_t>(n)) {
        n = iobuf_read(pt->source, buf, pt->len < sizeof buf ? pt->len : sizeof buf);
        if (n <= 0) break;
        m->data.append(buf, static_cast<size_t>(n));
      }
    } else if (p.pkttype == PKT_SIGNATURE && !m->sig) {
      // The first signature is moved out of the packet; the null keeps free_packet from releasing
      // what m now owns.
      m->sig = p.pkt.signature;
      p.pkt.signature = nullptr;
    }
    free_packet(&p);
  }
}

// Lone LF becomes CR LF: a canonical-text signature's view of the data.
std::string canonical_text(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // CR LF passes unchanged, so applying the function twice does no harm. The test for i == 0
    // keeps the byte before the start from being read.
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

int verify_data(signature* sig, const std::string& data) {
  md_ptr md(md_open(sig->digest_algo, 0));
  std::string hashed = sig->sig_class == 1 ? canonical_text(data) : data;
  md_write(md.get(), hashed.data(), hashed.size());
  // The context is handed over unfinished, because the signature's own hashed fields still have to
  // follow the data.
  return sigcheck_verify_signature(sig, md.get());
}

TEST_F(SigcheckPeersTest, SelfSignaturesOfThePeersAreGoodAndFlippedOnesBad) {
  for (const char* name : peer_certs) {
    SCOPED_TRACE(name);
    kbnode_ptr kb(test::first_keyblock(fixture(name)));
    ASSERT_TRUE(kb);
    uint32_t kid[2];
    keyid_from_public_key(kb->pkt->pkt.public_key, kid);
    int good = 0;
    for (key_node* n = kb.get(); n; n = n->next) {
      if (n->pkt->pkttype != PKT_SIGNATURE) continue;
      signature* sig = n->pkt->pkt.signature;
      // Certifications made by other keys are left out, as this test is about self-signatures.
      if (sig->keyid[0] != kid[0] || sig->keyid[1] != kid[1]) continue;
      int self = 0;
      EXPECT_EQ(sigcheck_key_signature(kb.get(), n, &self), 0) << "class " << int(sig->sig_class);
      // Revocations of the key and of a subkey (0x20, 0x28) and direct key signatures (0x1F) leave
      // self at 0; the other classes set it to 1.
      EXPECT_EQ(self,
                sig->sig_class == 0x20 || sig->sig_class == 0x28 || sig->sig_class == 0x1F ? 0 : 1);
      EXPECT_EQ(sig->sig_flags & (SIG_FLAG_CHECKED | SIG_FLAG_VALID),
                SIG_FLAG_CHECKED | SIG_FLAG_VALID);
      good++;

      // A flipped bit of the signature value, then of the signed data.
      sig->sig_flags &= static_cast<uint16_t>(~(SIG_FLAG_CHECKED | SIG_FLAG_VALID));
      toggle_bit(sig->sig_mpis[0], 77);
      EXPECT_EQ(sigcheck_key_signature(kb.get(), n, nullptr), ERR_BAD_SIGNATURE);
      // A bad verdict is remembered too, as CHECKED without VALID.
      EXPECT_EQ(sig->sig_flags & (SIG_FLAG_CHECKED | SIG_FLAG_VALID), SIG_FLAG_CHECKED);
      toggle_bit(sig->sig_mpis[0], 77);
      sig->sig_flags &= static_cast<uint16_t>(~SIG_FLAG_CHECKED);
      // The last byte of the hashed area is signed data. It stays changed, as this signature is
      // not visited again.
      sig->hashed->data[sig->hashed->len - 1] ^= 0x01;
      EXPECT_EQ(sigcheck_key_signature(kb.get(), n, nullptr), ERR_BAD_SIGNATURE);
    }
    // Without this a loop that skipped everything would pass and prove nothing.
    EXPECT_GE(good, 2);
  }
}

TEST_F(SigcheckPeersTest, PeerKeysMergeAsTheirSelfSignaturesSay) {
  // js-alice: two user IDs, the second revoked; an encryption subkey.
  kbnode_ptr alice(test::first_keyblock(fixture("js-alice.cert")));
  getkey_merge_keyblock_selfsigs(alice.get());
  public_key* pk = alice->pkt->pkt.public_key;
  EXPECT_TRUE(pk->valid);
  EXPECT_EQ(pk->revocation_state, 0);
  EXPECT_TRUE(pk->usage & PUBKEY_USAGE_SIGN);
  EXPECT_TRUE(pk->usage & PUBKEY_USAGE_CERT);
  // Both lists point into the keyblock, which has to outlive them.
  std::vector<user_id*> uids;
  std::vector<public_key*> subs;
  for (key_node* n = alice.get(); n; n = n->next) {
    if (n->pkt->pkttype == PKT_USER_ID) uids.push_back(n->pkt->pkt.user_id);
    if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) subs.push_back(n->pkt->pkt.public_key);
  }
  ASSERT_EQ(uids.size(), 2u);
  EXPECT_FALSE(uids[0]->revoked);
  EXPECT_TRUE(uids[1]->revoked);
  EXPECT_NE(uids[0]->primary, 0);
  EXPECT_EQ(uids[1]->primary, 0);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_TRUE(subs[0]->valid);
  // Compared as a whole, so no other usage bit may be set.
  EXPECT_EQ(subs[0]->usage, PUBKEY_USAGE_ENCRYPT);
  EXPECT_NE(pk->preferences, nullptr);
  EXPECT_EQ(pk->mdc, 1);

  // js-bob: the encryption subkey expired an hour after its creation.
  kbnode_ptr bob(test::first_keyblock(fixture("js-bob.cert")));
  getkey_merge_keyblock_selfsigs(bob.get());
  key_node* bsub = key_node_find(bob.get(), PKT_PUBLIC_SUBKEY);
  ASSERT_TRUE(bsub);
  EXPECT_EQ(bsub->pkt->pkt.public_key->expires, bsub->pkt->pkt.public_key->created + 3600);
  // An expiry that has passed shows up in expired_at, while 0 in the primary key means that it has
  // not expired.
  EXPECT_EQ(bsub->pkt->pkt.public_key->expired_at, bsub->pkt->pkt.public_key->expires);
  EXPECT_EQ(bob->pkt->pkt.public_key->expired_at, 0u);

  // sq-carol: signing, encryption and authentication subkeys; the signing
  // one carries a good back signature.
  kbnode_ptr carol(test::first_keyblock(fixture("sq-carol.cert")));
  getkey_merge_keyblock_selfsigs(carol.get());
  int seen = 0;
  for (key_node* n = carol.get(); n; n = n->next) {
    if (n->pkt->pkttype != PKT_PUBLIC_SUBKEY) continue;
    public_key* s = n->pkt->pkt.public_key;
    EXPECT_TRUE(s->valid);
    if (s->usage == PUBKEY_USAGE_SIGN) {
      EXPECT_EQ(s->back_signature, 2);
      seen |= 1;
    }
    if (s->usage == PUBKEY_USAGE_ENCRYPT) seen |= 2;
    if (s->usage == PUBKEY_USAGE_AUTH) seen |= 4;
  }
  // 1 for signing, 2 for encryption and 4 for authentication add up to 7 only if all three were
  // seen, in whatever order.
  EXPECT_EQ(seen, 7);
}

struct data_case {
  const char* message;  // the signed message or the detached signature
  // The signed file of a detached signature, or the literal data of a
  // message whose body is in partial chunks; else NULL.
  const char* detached;
  int sig_class;
};

const data_case data_cases[] = {
    {"js-signed.pgp", nullptr, 0},
    {"js-signed-text.pgp", nullptr, 1},
    {"js-signed-partial.pgp", "large.bin", 0},
    {"js-detached.sig", "plain.txt", 0},
    {"sq-signed.pgp", nullptr, 0},
    {"sq-signed-large.pgp", nullptr, 0},
    {"sq-detached.asc", "plain.txt", 0},
};

TEST_F(SigcheckPeersTest, DataSignaturesOfThePeersAreGoodAndFlippedOnesBad) {
  for (const data_case& c : data_cases) {
    SCOPED_TRACE(c.message);
    signed_message m;
    // With the signed bytes in a file of their own the literal body is not collected. free_packet
    // then has to skip the partial chunks and still leave the input at the signature behind them.
    read_message(fixture(c.message), &m, !c.detached);
    ASSERT_NE(m.sig, nullptr);
    if (c.detached) m.data = read_file(data_path(std::string("interop/") + c.detached));
    // The flip below changes the middle byte, so there has to be one.
    ASSERT_FALSE(m.data.empty());
    EXPECT_EQ(m.sig->sig_class, c.sig_class);
    uint32_t expiredate = 1;
    // Both start at 1, so the zeros checked below must have been written by the call.
    int expired = 1, revoked = 1;
    public_key signer{};
    {
      md_ptr md(md_open(m.sig->digest_algo, 0));
      std::string hashed = m.sig->sig_class == 1 ? canonical_text(m.data) : m.data;
      md_write(md.get(), hashed.data(), hashed.size());
      EXPECT_EQ(
          sigcheck_verify_signature_full(m.sig, md.get(), &expiredate, &expired, &revoked, &signer),
          0);
    }
    EXPECT_EQ(expired, 0);
    EXPECT_EQ(revoked, 0);
    uint32_t kid[2];
    keyid_from_public_key(&signer, kid);
    EXPECT_EQ(kid[0], m.sig->keyid[0]);
    EXPECT_EQ(kid[1], m.sig->keyid[1]);
    // The key itself is a local variable, so just its fields are released, after the key ID was
    // taken from them.
    release_public_key_fields(&signer);

    std::string flipped = m.data;
    flipped[flipped.size() / 2] ^= 0x20;
    EXPECT_EQ(verify_data(m.sig, flipped), ERR_BAD_SIGNATURE);
    toggle_bit(m.sig->sig_mpis[0], 100);
    EXPECT_EQ(verify_data(m.sig, m.data), ERR_BAD_SIGNATURE);
    toggle_bit(m.sig->sig_mpis[0], 100);
    // The repaired signature must be good again: the failures came from the flips, and an earlier
    // bad verdict does not stick.
    EXPECT_EQ(verify_data(m.sig, m.data), 0);
  }
}

TEST_F(SigcheckPeersTest, SigIdLineOnlyForGoodDataSignaturesWithStatusOn) {
  signed_message m;
  read_message(fixture("js-signed.pgp"), &m);
  ASSERT_NE(m.sig, nullptr);
  set_status_fd(1);
  std::string good, bad;
  {
    test::fd_capture out(1);
    EXPECT_EQ(verify_data(m.sig, m.data), 0);
    good = out.release();
  }
  {
    test::fd_capture out(1);
    EXPECT_EQ(verify_data(m.sig, m.data + "x"), ERR_BAD_SIGNATURE);
    bad = out.release();
  }
  // Off for the last check, and so that later tests print no status lines.
  set_status_fd(-1);
  {
    test::fd_capture out(1);
    EXPECT_EQ(verify_data(m.sig, m.data), 0);
    EXPECT_EQ(out.release().find("SIG_ID"), std::string::npos);
  }
  std::string prefix = "[ORVIK:] SIG_ID ";
  size_t at = good.find(prefix);
  ASSERT_NE(at, std::string::npos) << good;
  // From behind the prefix to the end of the line. find returns an absolute position, so the start
  // and the 16 characters of the prefix are taken off to get a length.
  std::string rest = good.substr(at + prefix.size(), good.find('\n', at) - at - prefix.size());
  // 27 radix-64 characters, the date and the time in seconds.
  size_t sp = rest.find(' ');
  EXPECT_EQ(sp, 27u) << rest;
  // Date and seconds both come from the signature's creation time, not from the time of the check.
  EXPECT_EQ(rest.substr(sp + 1),
            std::string(utc_date_string(m.sig->created)) + " " + std::to_string(m.sig->created));
  EXPECT_EQ(bad.find("SIG_ID"), std::string::npos);
}

TEST_F(SigcheckPeersTest, DigestConflictAndMissingKey) {
  signed_message m;
  read_message(fixture("js-signed.pgp"), &m);
  ASSERT_NE(m.sig, nullptr);
  // A digest the signature does not use: 8 (SHA-256) for a SHA-1 signature, otherwise 2 (SHA-1).
  int other = m.sig->digest_algo == 2 ? 8 : 2;
  {
    md_ptr md(md_open(other, 0));
    test::fd_capture err(2);
    // The context cannot supply the digest the signature needs. That is reported as a general
    // error with a warning, not as a bad signature.
    EXPECT_EQ(sigcheck_verify_signature(m.sig, md.get()), ERR_GENERAL);
    EXPECT_NE(err.release().find("WARNING: signature digest conflict in message"),
              std::string::npos);
  }
  test::memory_keydb_clear();
  // The lookup code is reset along with the store, so that the answer depends on the empty store
  // alone.
  getkey_test_reset();
  // The same data and signature were fit for a good verdict before; a missing signer must be told
  // apart from ERR_BAD_SIGNATURE.
  EXPECT_EQ(verify_data(m.sig, m.data), ERR_PUBLIC_KEY_NOT_FOUND);
}

}  // namespace
}  // namespace ovk
