// Keys made on the card and the encryption key backed up off the card,
// over the test CT-API library's card (which makes real RSA keys), and the
// key-transfer S-expression byte for byte.
#include "keymgmt/keygen-card.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <regex>
#include <string>

#include "crypto/mpi/mpicoder.h"
#include "crypto/mpi/mpiutil.h"
#include "crypto/pubkey.h"
#include "openpgp/free-packet.h"
#include "openpgp/keyid.h"
#include "openpgp/kbnode.h"
#include "openpgp/packet.h"
#include "openpgp/parse-packet.h"
#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "runtime/memory.h"
#include "tests/card/card_dialogue.h"

namespace ovk {
namespace {

using test::has;

const char SERIAL_A[] = "D276000124010200FFFF000000420000";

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
    card_dialogue_test::TearDown();
  }
  key_node* root(kbnode_ptr* owner) {
    auto* pkt = static_cast<packet*>(xmalloc_zeroed(sizeof(packet)));
    owner->reset(key_node_new(pkt));
    return owner->get();
  }
  keygen_param* head_ = nullptr;
  keygen_param_ptr para_;
  kbnode_ptr pub_, sec_;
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
      {"openpgp-v2.img",
       "do 5F52 00 31 C5 73 C0 01 80 00 90 00\n"
       "pin 81 31 32 33 34 35 36\npin 83 31 32 33 34 35 36 37 38\n",
       2048},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.image);
    insert(r.image, r.extra);
    test::temp_dir dir;
    // No passphrase (confirmed), then the Admin PIN.
    answer(std::string("\ny\n") + test::CARD_ADMIN_PIN + "\n");
    key_node* pub = root(&pub_);
    key_node* sec = root(&sec_);
    test::fd_capture err(2);
    ASSERT_EQ(keygen_card_key_with_backup(2, pub, sec, 1700000000, 0, para_.get(),
                                          dir.path().c_str()),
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
    std::string file = dir.file(name);
    EXPECT_TRUE(has(log, "NOTE: backup of card key saved to `" + file + "'")) << log;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::regex_search(status(), std::regex("BACKUP_KEY_CREATED [0-9A-F]{40} ")))
        << status();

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
  // The Admin PIN once for the three keys, the PIN for the signatures.
  answer(std::string(test::CARD_ADMIN_PIN) + "\n" + test::CARD_PIN + "\n" + test::CARD_PIN +
         "\n" + test::CARD_PIN + "\n");
  keygen_param* list = nullptr;
  keygen_param_add(&list, PARA_SERIALNO, "D276000124010200FFFF000000050000", 0);
  keygen_param_add(&list, PARA_KEY_TYPE, "1", 0);
  keygen_param_add(&list, PARA_KEY_USAGE, "sign", 0);
  keygen_param_add(&list, PARA_SUBKEY_TYPE, "1", 0);
  keygen_param_add(&list, PARA_SUBKEY_USAGE, "encrypt", 0);
  keygen_param_add(&list, PARA_AUTHKEY_TYPE, "1", 0);
  keygen_param_add(&list, PARA_USER_ID, "Card Holder <card@example.org>", 0);
  keygen_param_ptr owner(list);
  keygen_output out{};
  out.use_files = 1;
  out.pub.newfname = xstrdup(dir.file("pub").c_str());
  out.sec.newfname = xstrdup(dir.file("sec").c_str());
  test::fd_capture err(2);
  EXPECT_EQ(keygen_check_param_block(list, "[internal]", &out, 1), 0);
  keygen_output_close(&out);
  std::string log = err.release();
  EXPECT_TRUE(has(status(), "KEY_CREATED B ")) << status() << log;
  // Primary key, user ID, self-signature, the authentication and the
  // encryption subkey with their bindings.
  EXPECT_EQ(packet_types(dir.file("pub"), nullptr), "6 13 2 14 2 14 2 ") << log;
  std::string modes;
  EXPECT_EQ(packet_types(dir.file("sec"), &modes), "5 13 2 7 2 7 2 ") << log;
  EXPECT_EQ(modes, "1002 1002 1002 ");
}

}  // namespace
}  // namespace ovk
