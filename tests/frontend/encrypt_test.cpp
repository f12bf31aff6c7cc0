// The MDC decision, the session-key packets and the encryption filter.
#include "frontend/encode.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/cipher-module.h"
#include "crypto/cipher.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/mpi/mpiutil.h"
#include "crypto/pubkey.h"
#include "frontend/pkclist.h"
#include "openpgp/free-packet.h"
#include "openpgp/kbnode.h"
#include "openpgp/keyid.h"
#include "openpgp/parse-packet.h"
#include "tests/frontend/mainproc_harness.h"

namespace ovk {
namespace {

using test::has;

// ---- recipient lists ----

recipient_list* add_recipient(recipient_list* list, public_key* pk, unsigned flags = 0) {
  // Zeroed memory leaves the fields not set here at zero. Each node goes in front of `list`, so a
  // caller who wants a given order must add the last recipient first.
  auto* r = static_cast<recipient_list*>(xmalloc_zeroed(sizeof(recipient_list)));
  r->pk = pk;
  r->flags = flags;
  r->next = list;
  return r;
}

// Makes a key without key material: version, MDC flag and cipher preferences are enough for the
// MDC decision, but nothing can be encrypted to it.
public_key* bare_key(const std::vector<int>& cipher_prefs, bool mdc) {
  auto* pk = static_cast<public_key*>(xmalloc_zeroed(sizeof(public_key)));
  pk->version = 4;
  pk->selfsig_version = 4;
  pk->mdc = mdc;
  // The list is passed on without a length, so one more zeroed entry is allocated to end it: {3,
  // 2} takes three entries and the third stays zero.
  auto* prefs = static_cast<pref_item*>(xmalloc_zeroed((cipher_prefs.size() + 1) * sizeof(pref_item)));
  for (size_t i = 0; i < cipher_prefs.size(); i++)
    prefs[i] = {PREFTYPE_SYM, static_cast<uint8_t>(cipher_prefs[i])};
  pk->preferences = prefs;
  return pk;
}

// The encryption subkey of a fixture secret key (unprotected), with its
// public half as a recipient key.
struct key_pair {
  // Owns the parsed key; `sk` points into it and is valid just as long as this object lives.
  kbnode_ptr block;
  secret_key* sk = nullptr;  // in block

  explicit key_pair(const std::string& fixture) {
    block.reset(test::parse_keyblock(test::read_file(test::data_path(fixture))));
    // The last secret subkey of the block wins; without one `sk` stays null, and the members below
    // may not be called.
    for (key_node* n = block.get(); n; n = n->next)
      if (n->pkt->pkttype == PKT_SECRET_SUBKEY) sk = n->pkt->pkt.secret_key;
  }
  // Version, creation time, algorithm and public numbers are what a version 4 key ID is computed
  // from, so the result has the same key ID as `sk`. Preferences stay null until a test sets them.
  public_key* public_half() const {
    auto* pk = static_cast<public_key*>(xmalloc_zeroed(sizeof(public_key)));
    pk->version = sk->version;
    pk->created = sk->created;
    pk->pubkey_algo = sk->pubkey_algo;
    // The numbers are copied, not shared, because the block and the recipient list release their
    // keys independently.
    for (int i = 0; i < pubkey_public_mpi_count(sk->pubkey_algo); i++)
      pk->public_mpis[i] = mpi_copy(sk->skey[i]);
    return pk;
  }
  // The session key a public-key session-key packet holds: "algo:hexkey".
  std::string open(pubkey_enc* enc) const {
    // pubkey_decrypt allocates the frame and mpi_get_bytes a second buffer; both are released once
    // the octets are in the string.
    mpi* frame = nullptr;
    EXPECT_EQ(pubkey_decrypt(enc->pubkey_algo, &frame, enc->enc_mpis, sk->skey), 0);
    unsigned n = 0;
    unsigned char* p = mpi_get_bytes(frame, &n, nullptr, 0);
    std::string f(reinterpret_cast<char*>(p), n);
    xfree(p);
    mpi_free(frame);
    // 02 <padding> 00 <algo> <key> <sum16>; the leading zero is not stored.
    size_t zero = f.find('\0');
    // Padding octets are nonzero, so the first zero octet is the separator. The initial 2 shows
    // that the number lost its leading zero octet as expected.
    EXPECT_EQ(f[0], 2);
    EXPECT_NE(zero, std::string::npos);
    // After the separator come f.size() - zero - 1 octets, of which the last two are the checksum.
    // For a 32-octet key that is 35 octets, and 33 are kept: the algorithm and the key.
    return hex_key(f.substr(zero + 1, f.size() - zero - 3));
  }
  // Writes the first octet in decimal and the others as two uppercase hex digits: 09 AB 01 becomes
  // "9:AB01". The processing log shows a session key in the same form, which lets a test search
  // for it there.
  static std::string hex_key(const std::string& algo_and_key) {
    std::string s = std::to_string(static_cast<unsigned char>(algo_and_key[0])) + ":";
    char b[3];
    for (size_t i = 1; i < algo_and_key.size(); i++) {
      // Without the cast a negative char would be widened, so that AB printed as FFFFFFAB and was
      // cut to "FF" by the three-octet buffer.
      std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(algo_and_key[i]));
      s += b;
    }
    return s;
  }
};

// Joins algorithm and key as they stand in the decrypted frame, so the result can be compared
// directly with what key_pair::open returns.
std::string session_key_text(const DEK* dek) {
  return key_pair::hex_key(std::string(1, static_cast<char>(dek->algo)) +
                           std::string(reinterpret_cast<const char*>(dek->key),
                                       static_cast<size_t>(dek->keylen)));
}

// Every packet of `data` (parsed whole); the caller frees them.
std::vector<packet*> parse_all(const std::string& data) {
  std::vector<packet*> out;
  iobuf_ptr inp(test::memory_input(data));
  for (;;) {
    auto* pkt = static_cast<packet*>(xmalloc(sizeof(packet)));
    init_packet(pkt);
    // A nonzero return ends the loop, be it the end of the input or a parse error. Callers
    // therefore check the number of packets, which would come out short after an error.
    if (parse_packet(inp.get(), pkt, PARSE_ALL, nullptr, nullptr, nullptr, 0, "test", __FILE__,
                     __LINE__)) {
      xfree(pkt);
      break;
    }
    out.push_back(pkt);
    // Only the type of the encrypted data is of interest here: its body is
    // skipped while the input is still open.
    int type = pkt->pkttype;
    if (type == PKT_ENCRYPTED || type == PKT_ENCRYPTED_MDC) {
      free_packet(pkt);
      init_packet(pkt);
      // The saved type is put back after the reset, so the entry tells what it was but no longer
      // refers to the input, which is closed on return. free_all can then treat it like the
      // others.
      pkt->pkttype = type;
      // An encrypted packet ends the listing; whatever follows it is not parsed.
      break;
    }
  }
  return out;
}

void free_all(std::vector<packet*>& pkts) {
  for (packet* p : pkts) packet_deleter()(p);
  // Emptied so that no dangling pointers are left in the caller's vector.
  pkts.clear();
}

// The fixture turns on batch mode in SetUp. A test that assigns `opt = options()` replaces that
// setting and has to set it again before it calls run().
class EncryptTest : public test::message_test {};

// ---- the MDC decision ----

TEST_F(EncryptTest, MdcDecisionOverModesAndOptions) {
  // The two CAST5 kinds have the same preferences and differ just in the MDC flag; the AES256 kind
  // puts 9 in front and leaves the flag off. With `none` the list pointer stays null.
  enum list_kind { none, plain_cast5, announces_mdc, prefers_aes256 };
  struct row {
    int compliance;
    int force, disable;
    list_kind list;
    int cipher;
    int want;
  };
  // Where force and disable are both set, force wins: the OpenPGP row with 1, 1 expects 1. The two
  // PGP 6 rows without recipients differ in the cipher alone, CAST5 giving 0 and AES giving 1.
  const row rows[] = {
      // Integrity protection unless a mode's readers do not know it.
      {COMPLIANCE_DEFAULT, 0, 0, none, CIPHER_ALGO_CAST5, 1},
      {COMPLIANCE_DEFAULT, 0, 0, plain_cast5, CIPHER_ALGO_3DES, 1},
      {COMPLIANCE_OPENPGP, 0, 0, plain_cast5, CIPHER_ALGO_CAST5, 1},
      {COMPLIANCE_PGP7, 0, 0, none, CIPHER_ALGO_CAST5, 1},
      {COMPLIANCE_PGP8, 0, 0, none, CIPHER_ALGO_3DES, 1},
      {COMPLIANCE_DEFAULT, 0, 1, announces_mdc, CIPHER_ALGO_AES, 0},
      {COMPLIANCE_OPENPGP, 1, 1, none, CIPHER_ALGO_CAST5, 1},
      {COMPLIANCE_PGP8, 0, 1, none, CIPHER_ALGO_AES, 0},
      // Never for the old readers, whatever is asked.
      {COMPLIANCE_RFC2440, 1, 0, announces_mdc, CIPHER_ALGO_AES, 0},
      {COMPLIANCE_RFC1991, 1, 0, none, CIPHER_ALGO_AES, 0},
      {COMPLIANCE_PGP2, 0, 0, announces_mdc, CIPHER_ALGO_AES, 0},
      // PGP 6: the recipients and the block size decide.
      {COMPLIANCE_PGP6, 0, 0, none, CIPHER_ALGO_CAST5, 0},
      {COMPLIANCE_PGP6, 0, 0, none, CIPHER_ALGO_AES, 1},
      {COMPLIANCE_PGP6, 0, 0, plain_cast5, CIPHER_ALGO_CAST5, 0},
      {COMPLIANCE_PGP6, 0, 0, announces_mdc, CIPHER_ALGO_CAST5, 1},
      // (PGP 6 readers take no AES, so a preference for it does not count.)
      {COMPLIANCE_PGP6, 0, 0, prefers_aes256, CIPHER_ALGO_CAST5, 0},
      {COMPLIANCE_PGP6, 1, 0, plain_cast5, CIPHER_ALGO_CAST5, 1},
      {COMPLIANCE_PGP6, 0, 1, announces_mdc, CIPHER_ALGO_AES, 0},
  };
  for (const row& r : rows) {
    // Starts from fresh options so that no row inherits the settings of the one before it.
    opt = options();
    opt.compliance = r.compliance;
    opt.force_mdc = r.force;
    opt.disable_mdc = r.disable;
    recipient_list_ptr list;
    if (r.list == plain_cast5) list.reset(add_recipient(nullptr, bare_key({3, 2}, false)));
    if (r.list == announces_mdc) list.reset(add_recipient(nullptr, bare_key({3, 2}, true)));
    if (r.list == prefers_aes256) list.reset(add_recipient(nullptr, bare_key({9, 3, 2}, false)));
    // An EXPECT lets the remaining rows run after a mismatch, and the message identifies the row.
    EXPECT_EQ(session_key_wants_mdc(list.get(), r.cipher), r.want)
        << "mode " << r.compliance << " force " << r.force << " disable " << r.disable << " list "
        << r.list << " cipher " << r.cipher;
  }
}

// ---- the passphrase session-key packet ----

// The reference: OpenSSL's CFB over cipher id and key, zero IV.
std::string openssl_cfb(const EVP_CIPHER* c, const DEK* k, const std::string& plain) {
  // CFB works as a stream cipher: the output is as long as the input and no final call is needed.
  // OpenSSL takes the key length from `c`, so it must fit the key held in `k`.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char iv[16] = {0};
  std::string out(plain.size(), '\0');
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, c, nullptr, k->key, iv), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST_F(EncryptTest, SymkeyPacketBytes) {
  struct row {
    int pass_cipher;
    const EVP_CIPHER* (*ref)();
    int session_cipher;
  };
  // The session ciphers have keys of different lengths, so the body length varies: 13 octets of
  // fields, one for the algorithm, then the key. That makes 46 for a 32-octet key and 30 for CAST5
  // with its 16.
  const row rows[] = {
      {CIPHER_ALGO_AES, EVP_aes_128_cfb128, CIPHER_ALGO_AES + 2},
      {CIPHER_ALGO_AES + 2, EVP_aes_256_cfb128, CIPHER_ALGO_CAST5},
      {CIPHER_ALGO_AES + 1, EVP_aes_192_cfb128, CIPHER_ALGO_TWOFISH},
  };
  for (const row& r : rows) {
    dek_ptr k = test::fixed_dek(r.pass_cipher, false);
    dek_ptr s(dek_alloc());
    s->algo = r.session_cipher;
    make_random_session_key(s.get());
    // These values are just written into the packet. The key `k` is fixed and not derived from
    // them, so any salt and count would do.
    s2k_params s2k{3, 10, {8, 7, 6, 5, 4, 3, 2, 1}, 0x60};

    iobuf* out = iobuf_temp();
    ASSERT_EQ(write_symkey_enc_packet(&s2k, k.get(), s.get(), out), 0);
    std::string got(200, '\0');
    got.resize(iobuf_temp_to_buffer(out, got.data(), got.size()));
    ASSERT_EQ(iobuf_close(out), 0);

    // Algorithm and key are encrypted together, without the two checksum octets that the
    // public-key frame has.
    std::string plain = std::string(1, static_cast<char>(s->algo)) +
                        std::string(reinterpret_cast<char*>(s->key), size_t(s->keylen));
    std::string body = test::bytes({4, r.pass_cipher, 3, 10, 8, 7, 6, 5, 4, 3, 2, 1, 0x60}) +
                       openssl_cfb(r.ref(), k.get(), plain);
    // Old-form header, one length byte: what every reader takes.
    EXPECT_EQ(got, test::bytes({0x8c, static_cast<int>(body.size())}) + body)
        << "passphrase cipher " << r.pass_cipher;
  }
}

TEST_F(EncryptTest, SetupPassphraseKey) {
  opt.s2k_cipher_algo = CIPHER_ALGO_AES + 2;
  // Zero leaves the choice of digest to the function, which is expected to settle on SHA-1.
  opt.s2k_digest_algo = 0;
  store_static_passphrase("pass-one");
  s2k_params* s2k = nullptr;
  DEK* dek = nullptr;
  ASSERT_EQ(setup_passphrase_key(&s2k, &dek), 0);
  EXPECT_EQ(s2k->mode, 3);
  EXPECT_EQ(s2k->hash_algo, DIGEST_ALGO_SHA1);
  EXPECT_EQ(dek->algo, CIPHER_ALGO_AES + 2);
  EXPECT_EQ(dek->keylen, 32);
  // Derives the key a second time from the returned salt and count, which shows that a reader who
  // has these and the passphrase gets the same key.
  dek_ptr again = test::passphrase_dek(dek->algo, "pass-one", 3, DIGEST_ALGO_SHA1, s2k->salt,
                                       s2k->count);
  EXPECT_EQ(std::memcmp(again->key, dek->key, 32), 0);
  xfree(s2k);
  xfree(dek);

  // An empty passphrase makes no key, and nothing is handed out.
  store_static_passphrase("");
  // Both pointers start out non-null so that the checks below prove they were cleared; starting
  // from null, an untouched pointer would pass too. They are placeholders and may not be followed
  // or freed.
  s2k = reinterpret_cast<s2k_params*>(1);
  dek = reinterpret_cast<DEK*>(1);
  std::string log;
  {
    test::fd_capture err(2);
    EXPECT_EQ(setup_passphrase_key(&s2k, &dek), ERR_INVALID_PASSPHRASE);
    log = err.release();
  }
  EXPECT_EQ(s2k, nullptr);
  EXPECT_EQ(dek, nullptr);
  // The refusal is told by the return code alone, with nothing logged.
  EXPECT_EQ(log, "");
}

// ---- public-key session-key packets ----

TEST_F(EncryptTest, PubkeyPacketsPerRecipient) {
  key_pair alice("interop/js-alice.key");
  ASSERT_NE(alice.sk, nullptr);
  dek_ptr dek(dek_alloc());
  dek->algo = CIPHER_ALGO_AES + 2;
  make_random_session_key(dek.get());
  uint32_t kid[2];
  keyid_from_secret_key(alice.sk, kid);

  struct row {
    int throw_keyids;
    int compliance;
    std::vector<unsigned> flags;  // in list order
    std::vector<bool> hidden;     // key ID written as zero
    bool note;                    // the throw-keyids note and fallback
  };
  // The last row expects the key ID to be hidden even though PGP 7 mode does not allow it: the
  // mode gives way to the default and the option stays in force.
  const row rows[] = {
      {0, COMPLIANCE_DEFAULT, {0, RECIPIENT_HIDDEN}, {false, true}, false},
      {1, COMPLIANCE_DEFAULT, {0, 0}, {true, true}, false},
      {1, COMPLIANCE_PGP7, {0}, {true}, true},
  };
  for (const row& r : rows) {
    opt = options();
    opt.throw_keyid = r.throw_keyids;
    opt.compliance = r.compliance;
    recipient_list* list = nullptr;
    // Runs backwards because add_recipient prepends. For {0, RECIPIENT_HIDDEN} the hidden one is
    // added first and ends up second, so flags[i] belongs to packet i.
    for (size_t i = r.flags.size(); i-- > 0;) list = add_recipient(list, alice.public_half(), r.flags[i]);
    recipient_list_ptr owner(list);

    iobuf* out = iobuf_temp();
    std::string log;
    {
      test::fd_capture err(2);
      ASSERT_EQ(write_pubkey_enc_packets(list, dek.get(), out), 0);
      log = err.release();
    }
    std::string got(10000, '\0');
    got.resize(iobuf_temp_to_buffer(out, got.data(), got.size()));
    ASSERT_EQ(iobuf_close(out), 0);

    std::vector<packet*> pkts = parse_all(got);
    ASSERT_EQ(pkts.size(), r.flags.size());
    for (size_t i = 0; i < pkts.size(); i++) {
      ASSERT_EQ(pkts[i]->pkttype, PKT_PUBKEY_ENC);
      pubkey_enc* enc = pkts[i]->pkt.pubkey_enc;
      EXPECT_EQ(enc->version, 3);
      EXPECT_EQ(enc->pubkey_algo, 1);
      if (r.hidden[i]) {
        // The OR is zero just when both halves of the key ID are.
        EXPECT_EQ(enc->keyid[0] | enc->keyid[1], 0u);
      } else {
        EXPECT_EQ(enc->keyid[0], kid[0]);
        EXPECT_EQ(enc->keyid[1], kid[1]);
      }
      // Each packet must hold the same session key. Hidden recipients can be checked as well,
      // since open() uses the secret key without looking at the key ID.
      EXPECT_EQ(alice.open(enc), session_key_text(dek.get()));
    }
    free_all(pkts);
    EXPECT_EQ(has(log, "you may not use --throw-keyid while in --pgp7 mode"), r.note) << log;
    EXPECT_EQ(opt.compliance, r.note ? COMPLIANCE_DEFAULT : r.compliance);
  }
}

// A record whose buffer is nearly full over a sink that refuses every
// write: the next packet written overflows it.
struct failing_output {
  // The filter pushed on `out` works on this object, so it has to outlive the buffer; the
  // destructor cancels `out` before the members go away.
  test::script_filter sink;
  iobuf* out;
  failing_output() {
    sink.fail_flush_at = 1;
    out = iobuf_temp();
    EXPECT_EQ(iobuf_push_filter(out, test::script_filter_fn, &sink), 0);
    // Ten octets short of the buffer size, so this write still fits and succeeds, and the failure
    // is left for the packet under test.
    std::string fill(IOBUF_BUFFER_SIZE - 10, 'x');
    EXPECT_EQ(iobuf_write(out, fill.data(), static_cast<unsigned>(fill.size())), 0);
  }
  ~failing_output() { (void)iobuf_cancel(out); }
};

TEST_F(EncryptTest, FailedSessionKeyPacketWritesAreReturned) {
  key_pair alice("interop/js-alice.key");
  dek_ptr dek = test::fixed_dek(CIPHER_ALGO_AES, false);
  dek_ptr k = test::fixed_dek(CIPHER_ALGO_AES + 2, false);
  s2k_params s2k{3, 2, {1, 2, 3, 4, 5, 6, 7, 8}, 0x60};
  recipient_list_ptr list(add_recipient(nullptr, alice.public_half()));
  {
    // Each block builds its own failing output, as the first one cannot be used again after its
    // write error.
    failing_output f;
    test::fd_capture err(2);
    EXPECT_EQ(write_pubkey_enc_packets(list.get(), dek.get(), f.out), ERR_FILE_WRITE);
    EXPECT_TRUE(has(err.release(), "build_packet(pubkey_enc) failed"));
  }
  {
    failing_output f;
    test::fd_capture err(2);
    EXPECT_EQ(write_symkey_enc_packet(&s2k, k.get(), dek.get(), f.out), ERR_FILE_WRITE);
    EXPECT_TRUE(has(err.release(), "build symkey_enc packet failed"));
  }
}

// ---- the encryption filter ----

// Writes `plain` through encrypt_filter over a memory sink, in pieces.
std::string through_filter(encrypt_filter_context* efx, const std::string& plain,
                           test::chunker cut, int* close_rc) {
  test::script_filter sink;
  iobuf* out = iobuf_temp();
  EXPECT_EQ(iobuf_push_filter(out, test::script_filter_fn, &sink), 0);
  // The filter pushed last sees the data first: plaintext enters encrypt_filter, and what that
  // writes ends up in the sink.
  EXPECT_EQ(iobuf_push_filter(out, encrypt_filter, efx), 0);
  size_t at = 0;
  while (at < plain.size()) {
    size_t n = cut.next(plain.size() - at);
    EXPECT_EQ(iobuf_write(out, plain.data() + at, static_cast<unsigned>(n)), 0);
    at += n;
  }
  *close_rc = iobuf_close(out);
  // The sink's data is complete just after the close, which drives the filter to write its end.
  // The close result goes back through a pointer, as ASSERT macros cannot be used in a function
  // that returns a value.
  return sink.flushed;
}

TEST_F(EncryptTest, FilterWritesKeysThenData) {
  key_pair alice("interop/js-alice.key");
  std::string plain = test::literal_packet("f", test::random_bytes(30000, 7));
  for (test::chunker cut : test::all_chunkings()) {
    opt = options();
    // The assignment above dropped the fixture's batch mode, which run() needs further down.
    opt.batch = 1;
    // The passphrase cipher differs from the recipient's preferred AES256, so mixing up the two
    // would show in the session key's algorithm.
    opt.s2k_cipher_algo = CIPHER_ALGO_AES;
    opt.show_session_key = 1;
    recipient_list_ptr list(add_recipient(nullptr, alice.public_half()));
    // One preference is set; the zeroed entries after it end the list.
    list->pk->preferences = static_cast<pref_item*>(xmalloc_zeroed(3 * sizeof(pref_item)));
    list->pk->preferences[0] = {PREFTYPE_SYM, 9};

    store_static_passphrase("filter-pass");
    encrypt_filter_context efx{};
    efx.pk_list = list.get();
    // Hands key and parameters to the context, from where the filter frees them; the test must not
    // free them itself. The recipient list stays with `list`, which has to outlive the filter.
    ASSERT_EQ(setup_passphrase_key(&efx.symkey_s2k, &efx.symkey_dek), 0);
    // Starts at a value that is not success, so a close result that was never stored cannot pass.
    int close_rc = -2;
    std::string msg = through_filter(&efx, plain, cut, &close_rc);
    ASSERT_EQ(close_rc, 0) << cut.name();
    // The filter freed what it held.
    EXPECT_EQ(efx.symkey_s2k, nullptr);
    EXPECT_EQ(efx.symkey_dek, nullptr);
    EXPECT_EQ(efx.cfx.dek, nullptr);

    std::vector<packet*> pkts = parse_all(msg);
    ASSERT_EQ(pkts.size(), 3u) << cut.name();
    EXPECT_EQ(pkts[0]->pkttype, PKT_PUBKEY_ENC);
    EXPECT_EQ(pkts[1]->pkttype, PKT_SYMKEY_ENC);
    EXPECT_EQ(pkts[2]->pkttype, PKT_ENCRYPTED_MDC);
    std::string seskey = alice.open(pkts[0]->pkt.pubkey_enc);
    free_all(pkts);
    // The recipient's preference chose AES256.
    EXPECT_EQ(seskey.substr(0, 2), "9:");

    // The passphrase opens the same session key and the data.
    std::string outfile = dir.file("out");
    // Borrows the string's buffer, so the option is set back to null before `outfile` goes out of
    // scope.
    opt.outfile = outfile.data();
    // The loop processes one message per chunking, so the literal count has to start again each
    // time.
    reset_literal_count();
    test::processed r = run(msg);
    opt.outfile = nullptr;
    EXPECT_EQ(r.rc, 0) << r.log;
    EXPECT_TRUE(has(r.log, "session key: `" + seskey + "'")) << r.log;
    EXPECT_TRUE(has(r.status, "GOODMDC")) << r.status << r.log;
    // 30000 is the literal packet's body, without its header.
    EXPECT_EQ(test::read_file(outfile).size(), 30000u) << r.out.size() << r.log;
    ::unlink(outfile.c_str());
  }
}

TEST_F(EncryptTest, FilterCipherChoice) {
  struct row {
    int def_cipher;
    int expert;
    std::vector<int> prefs;
    int want;
    bool note;
  };
  const row rows[] = {
      {0, 0, {}, CIPHER_ALGO_3DES, false},            // no preferences: 3DES is implied
      {0, 0, {10, 3}, CIPHER_ALGO_TWOFISH, false},    // the recipient's first
      {CIPHER_ALGO_AES, 0, {10, 3}, CIPHER_ALGO_AES, true},  // forced against them
      {CIPHER_ALGO_AES, 1, {10, 3}, CIPHER_ALGO_AES, false}, // quietly for experts
      {CIPHER_ALGO_TWOFISH, 0, {10, 3}, CIPHER_ALGO_TWOFISH, false},
  };
  key_pair alice("interop/js-alice.key");
  for (const row& r : rows) {
    opt = options();
    opt.def_cipher_algo = r.def_cipher;
    opt.expert = r.expert;
    recipient_list_ptr list(add_recipient(nullptr, alice.public_half()));
    // With no preferences this is a single zeroed entry: an empty list rather than a null pointer.
    list->pk->preferences = static_cast<pref_item*>(xmalloc_zeroed((r.prefs.size() + 1) * sizeof(pref_item)));
    for (size_t i = 0; i < r.prefs.size(); i++)
      list->pk->preferences[i] = {PREFTYPE_SYM, static_cast<uint8_t>(r.prefs[i])};
    encrypt_filter_context efx{};
    efx.pk_list = list.get();
    int close_rc = -2;
    std::string log, msg;
    {
      test::fd_capture err(2);
      // The plaintext need not be a packet here, because just the session key and the log are
      // looked at.
      msg = through_filter(&efx, "x", test::chunker(), &close_rc);
      log = err.release();
    }
    ASSERT_EQ(close_rc, 0);
    std::vector<packet*> pkts = parse_all(msg);
    ASSERT_EQ(pkts.size(), 2u);
    std::string seskey = alice.open(pkts[0]->pkt.pubkey_enc);
    // Cuts after the colon because the algorithm number varies in length: Twofish gives "10:"
    // where AES gives a single digit.
    EXPECT_EQ(seskey.substr(0, seskey.find(':') + 1), std::to_string(r.want) + ":")
        << r.def_cipher;
    free_all(pkts);
    EXPECT_EQ(has(log, "forcing symmetric cipher"), r.note) << log;
    EXPECT_FALSE(has(log, "WARNING: forcing"));
  }
}

TEST_F(EncryptTest, FilterDescribesItselfAndReportsWriteFailures) {
  key_pair alice("interop/js-alice.key");
  recipient_list_ptr list(add_recipient(nullptr, alice.public_half()));
  encrypt_filter_context efx{};
  efx.pk_list = list.get();
  test::script_filter sink;
  // Pushing encrypt_filter flushes the sink once, and that has to succeed for the setup to hold;
  // the refusal comes with the first encrypted output.
  sink.fail_flush_at = 2;  // the first is the push's
  iobuf* out = iobuf_temp();
  ASSERT_EQ(iobuf_push_filter(out, test::script_filter_fn, &sink), 0);
  ASSERT_EQ(iobuf_push_filter(out, encrypt_filter, &efx), 0);
  const char* name = nullptr;
  // For this control code the buffer argument is the address of a string pointer, which the filter
  // sets to its name.
  ASSERT_EQ(encrypt_filter(&efx, IOBUFCTRL_DESCRIBE, nullptr,
                           reinterpret_cast<unsigned char*>(&name), nullptr),
            0);
  EXPECT_STREQ(name, "encrypt_filter");
  // Large enough that the filter has to pass data on during the write, so the error shows in
  // iobuf_write and not first at the close.
  std::string data(100000, 'a');
  int rc = 0;
  {
    test::fd_capture err(2);
    rc = iobuf_write(out, data.data(), static_cast<unsigned>(data.size()));
    (void)iobuf_cancel(out);
  }
  EXPECT_EQ(rc, ERR_FILE_WRITE);
  // The session key is released on the failure path too.
  EXPECT_EQ(efx.cfx.dek, nullptr);
}

}  // namespace
}  // namespace ovk
