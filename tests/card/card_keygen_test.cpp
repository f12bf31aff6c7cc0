// Keys made on the card and the encryption key backed up off the card,
// over the test CT-API library's card (which makes real RSA keys): single
// keys, whole key pairs (with the card's own creation time, and failing at
// each card step), the key editor's card subkey, and the key-transfer
// S-expression byte for byte.
#include "keymgmt/keygen-card.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "crypto/mpi/mpicoder.h"
#include "crypto/mpi/mpiutil.h"
#include "crypto/pubkey.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey-name.h"
#include "openpgp/getkey.h"
#include "openpgp/keydb.h"
#include "openpgp/keyid.h"
#include "openpgp/kbnode.h"
#include "openpgp/packet.h"
#include "openpgp/parse-packet.h"
#include "openpgp/selfsig.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/tdbio.h"
#include "openpgp/trustdb.h"
#include "platform/replace_file.h"
#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "runtime/memory.h"
#include "tests/card/card_dialogue.h"
#include "tests/support/dearmor.h"
#include "tests/support/keyring_fixture.h"
#include "tests/support/memory_keydb.h"

namespace ovk {
namespace {

using test::has;

const char SERIAL_A[] = "D276000124010200FFFF000000420000";
// The serial number of openpgp-v2-2048.img.
const char SERIAL_V2_2048[] = "D276000124010200FFFF000000050000";
// Card v2 with command chaining only (T=0 carries no extended lengths), so
// that a 2048-bit key reaches it, and its PINs.
const char V2_CHAINING[] =
    "do 5F52 00 31 C5 73 C0 01 80 00 90 00\n"
    "pin 81 31 32 33 34 35 36\npin 83 31 32 33 34 35 36 37 38\n";

class CardKeygen : public test::card_dialogue_test {
 protected:
  void SetUp() override {
    card_dialogue_test::SetUp();
    keygen_param_add(&head_, PARA_SERIALNO, SERIAL_A, 0);
    para_.reset(head_);
  }
  void TearDown() override {
    // The stubs live in the secure pool, which the base ends.
    pub_.reset();
    sec_.reset();
    para_.reset();
    card_genkey_test_quirks(nullptr);
    platform_test_replace_reset();
    if (opt.homedir) {
      trustdb_test_reset();
      tdbio_test_reset();
      getkey_test_reset();
      getkey_name_test_reset();
      keydb_test_reset();
      xfree(opt.homedir);
      opt.homedir = nullptr;
    }
    card_dialogue_test::TearDown();
  }
  key_node* root(kbnode_ptr* owner) {
    auto* pkt = static_cast<packet*>(xmalloc_zeroed(sizeof(packet)));
    owner->reset(key_node_new(pkt));
    return owner->get();
  }
  // Empty key rings and a trust database in a scratch home, where a
  // generation stores its key.
  void use_rings() {
    opt.homedir = xstrdup(home_.path().c_str());
    keydb_test_reset();
    test::fd_capture quiet(2);
    ASSERT_EQ(keydb_register_resource(home_.file("pubring.ovk").c_str(),
                                      KEYDB_ADD_PRIMARY | KEYDB_ADD_FORCE_CREATE, 0),
              0);
    ASSERT_EQ(keydb_register_resource(home_.file("secring.ovk").c_str(),
                                      KEYDB_ADD_PRIMARY | KEYDB_ADD_FORCE_CREATE, 1),
              0);
    ASSERT_EQ(trustdb_set_open_params(1, nullptr), 0);
    init_trustdb();
  }
  std::string ring(bool secret) const {
    return test::read_file(home_.file(secret ? "secring.ovk" : "pubring.ovk"));
  }

  struct run {
    std::string log, status, tty;
  };
  // A whole generation on the card `serialno` from the card dialogue's
  // list (with a backup directory when given), stored in the rings or,
  // with `files`, in those ring files; `answers` on the command descriptor.
  run generate(const std::string& answers, const char* backup_dir = nullptr,
               const char* subkey_usage = "encrypt", const char* files[2] = nullptr,
               const char* serialno = SERIAL_V2_2048) {
    answer(answers);
    keygen_param* list = nullptr;
    keygen_param_add(&list, PARA_SERIALNO, serialno, 0);
    keygen_param_add(&list, PARA_KEY_TYPE, "1", 0);
    keygen_param_add(&list, PARA_KEY_USAGE, "sign", 0);
    keygen_param_add(&list, PARA_SUBKEY_TYPE, "1", 0);
    keygen_param_add(&list, PARA_SUBKEY_USAGE, subkey_usage, 0);
    keygen_param_add(&list, PARA_AUTHKEY_TYPE, "1", 0);
    if (backup_dir) keygen_param_add(&list, PARA_BACKUP_DIR, backup_dir, 0);
    keygen_param_add(&list, PARA_USER_ID, "Card Holder <card@example.org>", 0);
    keygen_param_ptr owner(list);
    keygen_output out{};
    if (files) {
      out.use_files = 1;
      out.pub.newfname = xstrdup(files[0]);
      out.sec.newfname = xstrdup(files[1]);
    }
    run r;
    test::fd_capture err(2);
    EXPECT_EQ(keygen_check_param_block(list, "[internal]", &out, 1), 0);
    keygen_output_close(&out);
    r.log = err.release();
    r.status = status();
    r.tty = shown();
    return r;
  }

  keygen_param* head_ = nullptr;
  keygen_param_ptr para_;
  kbnode_ptr pub_, sec_;
  test::temp_dir home_;
};

mpi* from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  mpi* m = mpi_alloc(static_cast<unsigned>(bytes.size() + 3) / 4);
  mpi_set_from_bytes(m, bytes.data(), static_cast<unsigned>(bytes.size()), 0);
  return m;
}

// The size of an integer's magnitude in bytes.
unsigned nbytes(const mpi* m) {
  unsigned n = 0;
  xfree(mpi_to_bytes(m, &n, nullptr));
  return n;
}

void expect_card_stub(const secret_key* sk, size_t ivlen) {
  EXPECT_EQ(sk->is_protected, 1);
  EXPECT_EQ(sk->protect.s2k.mode, S2K_MODE_DIVERT_TO_CARD);
  ASSERT_EQ(sk->protect.ivlen, ivlen);
  uint8_t serial[16];
  for (size_t i = 0; i < 16; i++)
    serial[i] = static_cast<uint8_t>(std::stoi(std::string(SERIAL_A + 2 * i, 2), nullptr, 16));
  EXPECT_EQ(std::memcmp(sk->protect.iv, serial, ivlen), 0);
  unsigned len = 0;
  auto* dummy = static_cast<const char*>(mpi_get_opaque(sk->skey[2], &len));
  ASSERT_EQ(len, 10u);
  EXPECT_EQ(std::string(dummy, len), std::string("dummydata", 10));
  EXPECT_EQ(sk->skey[3], nullptr);
}

TEST_F(CardKeygen, TransferSexpIsCanonicalWithoutLeadingZeros) {
  secret_key_ptr sk(static_cast<secret_key*>(xmalloc_secure_zeroed(sizeof(secret_key))));
  sk->pubkey_algo = PUBKEY_ALGO_RSA;
  sk->created = 1700000000;  // ten digits
  sk->skey[0] = from_hex("00C1C2C3");  // a leading zero byte is not sent
  sk->skey[1] = from_hex("010001");
  sk->skey[2] = from_hex("99");
  sk->skey[3] = from_hex("0B");
  sk->skey[4] = from_hex("0D0E");
  size_t len = 0;
  xptr<unsigned char> sexp(card_key_transfer_sexp(sk.get(), &len));
  ASSERT_NE(sexp, nullptr);
  using namespace std::string_literals;
  const std::string want = "(11:private-key(3:rsa(1:n3:\xC1\xC2\xC3)(1:e3:\x01\x00\x01)"
                           "(1:p1:\x0B)(1:q2:\x0D\x0E))(10:created-at10:1700000000))"s;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sexp.get()), len), want);

  mpi_free(sk->skey[4]);
  sk->skey[4] = nullptr;
  EXPECT_EQ(card_key_transfer_sexp(sk.get(), &len), nullptr);
  EXPECT_EQ(write_rsa_key_to_card(sk.get(), 2), ERR_INVALID_ARGUMENT);
}

TEST_F(CardKeygen, KeyMadeOnTheCard) {
  insert("openpgp-v2-2048.img");
  answer(std::string(test::CARD_ADMIN_PIN) + "\n");
  key_node* pub = root(&pub_);
  key_node* sec = root(&sec_);
  secret_key* stub = nullptr;
  uint32_t created = 1700000000;  // this card takes the suggested time
  test::fd_capture err(2);
  ASSERT_EQ(keygen_card_key(3, 0, pub, sec, &stub, &created, 3600, para_.get()), 0)
      << err.release();
  std::string log = err.release();
  EXPECT_FALSE(has(log, "Note that the key does not use the suggested creation date")) << log;
  EXPECT_EQ(created, 1700000000u);
  ASSERT_NE(pub->next, nullptr);
  ASSERT_NE(sec->next, nullptr);
  EXPECT_EQ(pub->next->pkt->pkttype, PKT_PUBLIC_SUBKEY);
  EXPECT_EQ(sec->next->pkt->pkttype, PKT_SECRET_SUBKEY);
  EXPECT_EQ(stub, sec->next->pkt->pkt.secret_key);
  public_key* pk = pub->next->pkt->pkt.public_key;
  EXPECT_EQ(pk->created, created);
  EXPECT_EQ(stub->created, created);
  EXPECT_EQ(pk->expires, created + 3600);
  EXPECT_EQ(pk->pubkey_algo, PUBKEY_ALGO_RSA);
  EXPECT_EQ(mpi_cmp(pk->public_mpis[0], stub->skey[0]), 0);
  EXPECT_EQ(nbytes(pk->public_mpis[0]), 2048u / 8);
  expect_card_stub(stub, 16);
}

TEST_F(CardKeygen, CardFailureAppendsNothing) {
  insert("");
  opt.limit_card_insert_tries = 1;
  key_node* pub = root(&pub_);
  key_node* sec = root(&sec_);
  uint32_t created = 1700000000;
  test::fd_capture err(2);
  EXPECT_NE(keygen_card_key(1, 1, pub, sec, nullptr, &created, 0, para_.get()), 0);
  std::string log = err.release();
  EXPECT_TRUE(has(log, "key generation failed: ")) << log;
  EXPECT_EQ(created, 1700000000u);
  EXPECT_EQ(pub->next, nullptr);
  EXPECT_EQ(sec->next, nullptr);
}

TEST_F(CardKeygen, BackupOfTheEncryptionKey) {
  // The backup takes the size of the card's encryption slot; a version 1
  // card has no key attributes and gets 1024 bits. The version 2 card
  // takes the 2048-bit key in a chain of commands.
  struct row {
    const char* image;
    std::string extra;
    unsigned bits;
  };
  const row rows[] = {
      {"openpgp-v11.img", "", 1024},
      {"openpgp-v2.img", V2_CHAINING, 2048},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.image);
    insert(r.image, r.extra);
    // The status line carries the file name escaped.
    test::temp_dir top;
    std::string dir = top.file("back up%\x01");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // No passphrase (confirmed), then the Admin PIN.
    answer(std::string("\ny\n") + test::CARD_ADMIN_PIN + "\n");
    key_node* pub = root(&pub_);
    key_node* sec = root(&sec_);
    test::fd_capture err(2);
    ASSERT_EQ(keygen_card_key_with_backup(2, pub, sec, 1700000000, 0, para_.get(), dir.c_str()),
              0)
        << err.release();
    std::string log = err.release();
    secret_key* stub = sec->next->pkt->pkt.secret_key;
    expect_card_stub(stub, 16);
    EXPECT_EQ(pub->next->pkt->pkttype, PKT_PUBLIC_SUBKEY);

    uint32_t keyid[2];
    keyid_from_secret_key(stub, keyid);
    char name[40];
    std::snprintf(name, sizeof name, "sk_%08X%08X.ovk", keyid[0], keyid[1]);
    std::string file = dir + "/" + name;
    EXPECT_TRUE(has(log, "NOTE: backup of card key saved to `" + file + "'")) << log;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string lines = status();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines, m, std::regex("BACKUP_KEY_CREATED ([0-9A-F]{40}) (.*)\n")))
        << lines;
    EXPECT_EQ(m[2].str(), top.path() + "/back%20up%25%01/" + name);

    // The file holds the whole key, made at the given time.
    iobuf_ptr in(iobuf_open(file.c_str()));
    ASSERT_NE(in, nullptr);
    packet_ptr pkt(static_cast<packet*>(xmalloc_zeroed(sizeof(packet))));
    ASSERT_EQ(parse_next_packet(in.get(), pkt.get()), 0);
    ASSERT_EQ(pkt->pkttype, PKT_SECRET_KEY);
    secret_key* backup = pkt->pkt.secret_key;
    EXPECT_EQ(backup->created, 1700000000u);
    EXPECT_EQ(backup->is_protected, 0);
    EXPECT_EQ(nbytes(backup->skey[0]), r.bits / 8);
    EXPECT_EQ(mpi_cmp(backup->skey[0], stub->skey[0]), 0);
    EXPECT_NE(backup->skey[3], nullptr);
    unsigned char fpr[20];
    size_t fprlen = 0;
    fingerprint_from_secret_key(backup, fpr, &fprlen);
    EXPECT_EQ(m[1].str(), test::hex(fpr, fprlen));
    pkt.reset();
    in.reset();
    pub_.reset();
    sec_.reset();
    card_close();
  }
}

}  // namespace
}  // namespace ovk

namespace ovk {
namespace {

// The Admin PIN once for the three keys, the PIN for each signature.
const std::string ALL_PINS = std::string(test::CARD_ADMIN_PIN) + "\n" + test::CARD_PIN + "\n" +
                             test::CARD_PIN + "\n" + test::CARD_PIN + "\n";

// Every packet type of a ring file, in order, and its secret keys' stub modes.
std::string packet_types(const std::string& file, std::string* modes) {
  iobuf_ptr in(iobuf_open(file.c_str()));
  std::string types;
  if (!in) return types;
  for (;;) {
    packet_ptr pkt(static_cast<packet*>(xmalloc_zeroed(sizeof(packet))));
    if (parse_next_packet(in.get(), pkt.get())) break;
    types += std::to_string(pkt->pkttype) + " ";
    if (modes && (pkt->pkttype == PKT_SECRET_KEY || pkt->pkttype == PKT_SECRET_SUBKEY))
      *modes += std::to_string(pkt->pkt.secret_key->protect.s2k.mode) + " ";
  }
  return types;
}

TEST_F(CardKeygen, WholeKeyMadeOnTheCard) {
  insert("openpgp-v2-2048.img");
  test::temp_dir dir;
  std::string pub = dir.file("pub"), sec = dir.file("sec");
  const char* files[2] = {pub.c_str(), sec.c_str()};
  run r = generate(ALL_PINS, nullptr, "encrypt", files);
  const std::string& log = r.log;
  EXPECT_TRUE(has(r.status, "KEY_CREATED B ")) << r.status << log;
  // Primary key, user ID, self-signature, the authentication and the
  // encryption subkey with their bindings.
  EXPECT_EQ(packet_types(dir.file("pub"), nullptr), "6 13 2 14 2 14 2 ") << log;
  std::string modes;
  EXPECT_EQ(packet_types(dir.file("sec"), &modes), "5 13 2 7 2 7 2 ") << log;
  EXPECT_EQ(modes, "1002 1002 1002 ");
}

// The creation times of a ring file's keys and signatures, in order.
void ring_times(const std::string& file, std::vector<uint32_t>* keys,
                std::vector<uint32_t>* sigs) {
  kbnode_ptr kb(test::parse_packets(test::read_file(file)));
  for (key_node* n = kb.get(); n; n = n->next) {
    switch (n->pkt->pkttype) {
      case PKT_PUBLIC_KEY:
      case PKT_PUBLIC_SUBKEY: keys->push_back(n->pkt->pkt.public_key->created); break;
      case PKT_SECRET_KEY:
      case PKT_SECRET_SUBKEY: keys->push_back(n->pkt->pkt.secret_key->created); break;
      case PKT_SIGNATURE: sigs->push_back(n->pkt->pkt.signature->created); break;
      default: break;
    }
  }
}

TEST_F(CardKeygen, TheCardsCreationTimeServesTheWholeRun) {
  // A card that makes its keys at its own time, whatever was suggested.
  const card_genkey_quirks own_time{1600000000, false, false};
  card_genkey_test_quirks(&own_time);
  insert("openpgp-v2-2048.img");
  test::temp_dir dir;
  std::string pub = dir.file("pub"), sec = dir.file("sec");
  const char* files[2] = {pub.c_str(), sec.c_str()};
  run r = generate(ALL_PINS, nullptr, "encrypt", files);
  ASSERT_TRUE(has(r.status, "KEY_CREATED B ")) << r.status << r.log;
  // Told once: the later keys were suggested the card's time.
  EXPECT_EQ(test::count(r.log, "Note that the key does not use the suggested creation date\n"), 1u)
      << r.log;
  for (const std::string& file : {pub, sec}) {
    SCOPED_TRACE(file);
    std::vector<uint32_t> keys, sigs;
    ring_times(file, &keys, &sigs);
    EXPECT_EQ(keys, std::vector<uint32_t>(3, 1600000000u));
    EXPECT_EQ(sigs, std::vector<uint32_t>(3, 1600000000u));
  }
}

TEST_F(CardKeygen, ACardReportWithoutNOrEAppendsNothing) {
  for (const card_genkey_quirks q : {card_genkey_quirks{0, true, false},
                                     card_genkey_quirks{0, false, true}}) {
    SCOPED_TRACE(q.without_n ? "without n" : "without e");
    card_genkey_test_quirks(&q);
    insert("openpgp-v2-2048.img");
    answer(std::string(test::CARD_ADMIN_PIN) + "\n");
    key_node* pub = root(&pub_);
    key_node* sec = root(&sec_);
    uint32_t created = 1700000000;
    test::fd_capture err(2);
    EXPECT_EQ(keygen_card_key(2, 0, pub, sec, nullptr, &created, 0, para_.get()), ERR_GENERAL);
    std::string log = err.release();
    EXPECT_TRUE(has(log, "communication error with TXD\n")) << log;
    EXPECT_FALSE(has(log, "key generation failed")) << log;
    EXPECT_EQ(pub->next, nullptr);
    EXPECT_EQ(sec->next, nullptr);
    card_close();
  }
}

// A whole generation whose card fails at each step in turn, or is not an
// OpenPGP card: the failure is told, no key is made and the rings stay
// empty.
TEST_F(CardKeygen, EveryFailedStepStoresNothing) {
  use_rings();
  opt.limit_card_insert_tries = 1;  // a card that is not ours is not asked for again
  struct row {
    const char* what;
    std::string extra;    // image lines
    const char* usage;    // of the encryption key
    size_t made;          // keys the card made before the failure
    const char* message;  // logged
  };
  const row rows[] = {
      {"signature key", "fault 47 1 sw 6F00\n", "encrypt", 0, "key generation failed: "},
      {"authentication key", "fault 47 2 sw 6F00\n", "encrypt", 1, "key generation failed: "},
      {"encryption key", "fault 47 3 sw 6F00\n", "encrypt", 2, "key generation failed: "},
      {"self-signature", "fault 2A 1 sw 6F00\n", "encrypt", 1, "make_keysig_packet failed: "},
      // Each binding is made for the public and then for the secret block.
      {"authentication binding", "fault 2A 2 sw 6F00\n", "encrypt", 2,
       "make_keysig_packet failed: "},
      {"encryption binding", "fault 2A 4 sw 6F00\n", "encrypt", 3, "make_keysig_packet failed: "},
      {"encryption binding of the secret block", "fault 2A 5 sw 6F00\n", "encrypt", 3,
       "make_keysig_packet failed: "},
      // Only the signature key signs: the encryption key cannot make a
      // back signature.
      {"back signature", "", "sign", 3, "make_keysig_packet failed for backsig: "},
      {"another application", "do 4F A0 00 00 00 03 10 10 00 00 00 00 00 00 00 00 00\n",
       "encrypt", 0, "selecting openpgp failed: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    insert("openpgp-v2-2048.img", r.extra);
    run g = generate(ALL_PINS, nullptr, r.usage);
    EXPECT_TRUE(has(g.log, r.message)) << g.log;
    EXPECT_EQ(test::count(g.log, "key generation completed"), r.made) << g.log;
    EXPECT_TRUE(has(g.tty, "Key generation failed: ")) << g.tty;
    EXPECT_TRUE(has(g.status, "KEY_NOT_CREATED")) << g.status;
    EXPECT_FALSE(has(g.status, "KEY_CREATED ")) << g.status;
    EXPECT_EQ(ring(false), "");
    EXPECT_EQ(ring(true), "");
    card_close();
  }
}

// The backup files of a directory.
std::vector<std::string> backup_files(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::regex_match(e->d_name, std::regex("sk_[0-9A-F]{16}\\.ovk"))) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// The off-card backup in a whole generation: a directory that takes no
// file ends it before anything is kept; a failure after the file was
// written keeps the file and stores nothing.
TEST_F(CardKeygen, BackupOfAWholeGeneration) {
  use_rings();
  test::temp_dir top;
  std::string plain = top.file("plain"), locked = top.file("locked"), good = top.file("good");
  std::ofstream(plain).close();
  ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  struct row {
    const char* what;
    std::string dir;
    std::string extra;  // image lines
    bool fail_ring;     // the public ring cannot be replaced
    std::string message;
    bool kept;  // the backup file stays
  };
  const row rows[] = {
      {"missing directory", top.file("missing"), "", false,
       "can't create backup file `" + top.file("missing") + "/sk_", false},
      {"not a directory", plain, "", false, "can't create backup file `" + plain + "/sk_", false},
      {"read-only directory", locked, "", false, "can't create backup file `" + locked + "/sk_",
       false},
      {"binding fails", good, "fault 2A 4 sw 6F00\n", false, "make_keysig_packet failed: ", true},
      {"ring write fails", good, "", true, "error writing public keyring `", true},
      {"stored", good, "", false, "NOTE: backup of card key saved to `" + good + "/sk_", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.dir == locked && geteuid() == 0) continue;  // root writes there anyway
    for (const std::string& name : backup_files(good)) unlink((good + "/" + name).c_str());
    // The PIN is not forced, so it is asked once.
    insert("openpgp-v2.img", std::string(V2_CHAINING) + "do C4 01 20 20 20 03 00 03\n" + r.extra);
    if (r.fail_ring) platform_test_fail_replace(REPLACE_RENAME, 1, EIO);
    // The PINs, then no passphrase for the backup (confirmed).
    run g = generate(std::string(test::CARD_ADMIN_PIN) + "\n" + test::CARD_PIN + "\n\ny\n",
                     r.dir.c_str(), "encrypt", nullptr, "D276000124010200FFFF000000010000");
    platform_test_replace_reset();
    EXPECT_TRUE(has(g.log, r.message)) << g.log;
    bool stored = std::string(r.what) == "stored";
    EXPECT_EQ(has(g.status, "KEY_CREATED B "), stored) << g.status;
    EXPECT_EQ(has(g.status, "KEY_NOT_CREATED"), !stored) << g.status;
    EXPECT_EQ(backup_files(good).size(), r.dir == good && r.kept ? 1u : 0u);
    if (!stored) {
      EXPECT_EQ(ring(false), "");
      EXPECT_EQ(ring(true), "");
    }
    card_close();
  }
  EXPECT_NE(ring(false), "");
}

// The packet types of a block, in order.
std::string block_types(key_node* root) {
  std::string types;
  for (key_node* n = root; n; n = n->next) types += std::to_string(n->pkt->pkttype) + " ";
  return types;
}

// The key editor's card subkey over the test card, bound to a software
// primary key: a signing key carries the card's back signature, an
// encryption key none; a card failure at a binding leaves both blocks as
// they were.
TEST_F(CardKeygen, CardSubkeyForTheEditor) {
  std::vector<std::string> blocks;
  std::string why;
  ASSERT_TRUE(test::dearmor_blocks(test::read_file(test::data_path("import/sq-erin.key")), &blocks,
                                   &why))
      << why;
  const std::string cert = test::read_file(test::data_path("import/sq-erin.cert"));
  struct row {
    int keyno;
    std::string extra;  // image lines
    int flags;          // of the binding; 0: no subkey
    bool backsig;
  };
  const row rows[] = {
      {1, "", 0x02, true},
      {2, "", 0x0C, false},
      // The back signatures of the public and then of the secret block.
      {1, "fault 2A 1 sw 6F00\n", 0, false},
      {1, "fault 2A 2 sw 6F00\n", 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "slot " << r.keyno << " " << r.extra);
    insert("openpgp-v2-2048.img", r.extra);
    kbnode_ptr pub(test::parse_packets(cert));
    kbnode_ptr sec(test::parse_packets(blocks[0]));
    ASSERT_NE(pub, nullptr);
    ASSERT_NE(sec, nullptr);
    std::string pub_before = block_types(pub.get()), sec_before = block_types(sec.get());
    // No expiry, the Admin PIN, the PIN.
    answer(std::string("0\n") + test::CARD_ADMIN_PIN + "\n" + test::CARD_PIN + "\n");
    test::fd_capture err(2);
    int added = card_subkey_generate(pub.get(), sec.get(), r.keyno, SERIAL_V2_2048);
    std::string log = err.release();
    std::string lines = status();
    ASSERT_EQ(added, r.flags ? 1 : 0) << log;
    EXPECT_EQ(has(lines, "KEY_CREATED S\n"), added == 1) << lines;
    if (!added) {
      EXPECT_TRUE(has(log, "make_keysig_packet failed for backsig: ")) << log;
      EXPECT_TRUE(has(log, "Key generation failed: ")) << log;
      EXPECT_EQ(block_types(pub.get()), pub_before);
      EXPECT_EQ(block_types(sec.get()), sec_before);
      card_close();
      continue;
    }
    EXPECT_EQ(block_types(pub.get()), pub_before + "14 2 ");
    EXPECT_EQ(block_types(sec.get()), sec_before + "7 2 ");
    for (key_node* block : {pub.get(), sec.get()}) {
      key_node* last = block;
      while (last->next) last = last->next;
      signature* binding = last->pkt->pkt.signature;
      EXPECT_EQ(binding->sig_class, 0x18);
      size_t n = 0;
      const uint8_t* flags = find_sig_subpkt(binding->hashed, SIGSUBPKT_KEY_FLAGS, &n);
      ASSERT_NE(flags, nullptr);
      EXPECT_EQ(flags[0], r.flags);
      const uint8_t* back = find_sig_subpkt(binding->unhashed, SIGSUBPKT_SIGNATURE, &n);
      ASSERT_EQ(back != nullptr, r.backsig);
      if (back) {
        EXPECT_EQ(back[1], 0x19);  // the class byte of the embedded body
      }
    }
    // The card's back signature verifies over the new subkey.
    merge_selfsigs(pub.get());
    public_key* sub = nullptr;
    for (key_node* n = pub.get(); n; n = n->next)
      if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) sub = n->pkt->pkt.public_key;
    EXPECT_EQ(sub->back_signature, r.backsig ? 2 : 0);
    card_close();
  }
}

}  // namespace
}  // namespace ovk
