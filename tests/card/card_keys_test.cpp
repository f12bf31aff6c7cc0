// The card key dialogues over the test CT-API library's card: reading the
// card's key information, the replace and key-size questions, generation
// on the card, the transfer of a secret key to a slot and a new subkey
// made on the card. Key management's side is a recording double; the
// forced signature PIN is checked on the card image after each dialogue.
#include "card/card-keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/mpi/mpiutil.h"
#include "crypto/pubkey.h"
#include "openpgp/free-packet.h"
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

// Thirty-two hex digits are sixteen bytes. The storing tests look for the start of these same
// bytes in the IV field of a key that has become a stub of this card.
const char SERIAL_A[] = "D276000124010200FFFF000000420000";
// The PW status of card A with the signature PIN forced.
const char FORCED[] = "do C4 00 20 20 20 03 03 03\n";

class CardKeys : public test::card_dialogue_test {};

// ---- the shared checks ----

TEST_F(CardKeys, KeyInfoOfACard) {
  insert("rsa3k-card-a.img");
  card_info info{};
  ASSERT_EQ(get_card_key_info(&info), 0);
  EXPECT_STREQ(info.serialno, SERIAL_A);
  // As long as each flag is 0 or 1, a sum of 3 means that all three slots have a fingerprint.
  EXPECT_EQ(info.fpr_valid[0] + info.fpr_valid[1] + info.fpr_valid[2], 3);
  EXPECT_EQ(info.key_attr[1].nbits, 3072u);
  EXPECT_EQ(info.extcap.ki, 1u);
  EXPECT_EQ(info.extcap.aac, 1u);
  EXPECT_EQ(info.is_v2, 1);
  show_card_key_info(&info);
  card_info_release(&info);
  std::string s = shown();
  EXPECT_TRUE(has(s, "Signature key ....: 46A5 64F5 B275 433C 3EA0  35BE 3A86 20E6 CC7E 23C3\n"))
      << s;
  EXPECT_TRUE(has(s, "Authentication key: 5939 AD2A E491 2B3C 7335  EF51 3CC5 D8A7 291B 2365\n\n"));

  insert("openpgp-factory.img");
  card_close();
  ASSERT_EQ(get_card_key_info(&info), 0);
  card_info_release(&info);
  show_card_key_info(&info);
  EXPECT_TRUE(has(shown(), "Encryption key....: [none]\n"));
}

// The two failures differ in their result: -1 for a card that answers but is not an OpenPGP card,
// ERR_GENERAL when no card can be read. Both log the same opening words, so the reason after the
// colon is what tells them apart.
TEST_F(CardKeys, KeyInfoFailures) {
  // A 15-byte application identifier is no OpenPGP card; without a reader
  // the serial number cannot be read.
  insert("openpgp-v2.img", "do 4F D2 76 00 01 24 01 02 00 FF FF 00 00 00 09 00\n");
  card_info info{};
  test::fd_capture err(2);
  EXPECT_EQ(get_card_key_info(&info), -1);
  card_info_release(&info);
  card_close();
  insert("");
  opt.limit_card_insert_tries = 1;
  EXPECT_EQ(get_card_key_info(&info), ERR_GENERAL);
  card_info_release(&info);
  std::string log = err.release();
  EXPECT_TRUE(has(log, "key operation not possible: not an OpenPGP card")) << log;
  EXPECT_TRUE(has(log, "key operation not possible: general error")) << log;
}

TEST_F(CardKeys, ReplacePrompts) {
  card_info info{};
  // Slots count from 1 but the array from 0, so this marks slot 2 as holding a key. Slot 1 is
  // empty and 0 names no slot; neither may lead to a question.
  info.fpr_valid[1] = 1;
  struct row {
    int keyno;
    const char* answer;
    int result;
    bool asked;
  };
  const row rows[] = {{0, "", 0, false}, {1, "", 0, false}, {2, "y", 0, true}, {2, "n", -1, true}};
  // The input is one stream for the whole table, here "y\nn\n". Only rows that ask add a line; a
  // question too many or too few would hand the next row the wrong answer.
  std::string answers;
  for (const auto& r : rows)
    if (r.asked) answers += std::string(r.answer) + "\n";
  answer(answers);
  for (const auto& r : rows) {
    // A new capture for each row keeps the warning of one row from counting for the next.
    test::fd_capture err(2);
    EXPECT_EQ(confirm_replace_card_key(&info, r.keyno), r.result) << r.keyno << r.answer;
    EXPECT_EQ(has(err.release(), "WARNING: such a key has already been stored on the card!"),
              r.asked);
    EXPECT_EQ(has(status(), "GET_BOOL cardedit.genkeys.replace_key"), r.asked);
  }
}

TEST_F(CardKeys, AskCardKeySize) {
  struct row {
    const char* answers;
    unsigned current, result;
    std::vector<std::string> messages;
  };
  const char* range = "RSA keysizes must be in the range 1024-3072\n";
  const char* note = "NOTE: There is no guarantee that the card supports the requested size.\n";
  // Sizes are rounded up to a multiple of 32 before the range is checked: 2000 becomes 63 * 32 =
  // 2016, and 3073 becomes 97 * 32 = 3104, which is then out of range. A result of 0 means no
  // change, also when rounding arrives at the current size, as 2010 does with 2016. After a range
  // message the question comes again, so those rows need a second line; an empty one keeps the
  // size.
  const row rows[] = {
      {"\n", 2048, 0, {}},
      {"2048\n", 2048, 0, {}},
      {"2000\n", 2048, 2016,
       {"rounded up to 2016 bits\n",
        "The card will now be re-configured to generate a key of 2016 bits\n", note}},
      {"2010\n", 2016, 0, {"rounded up to 2016 bits\n"}},
      {"512\n\n", 2048, 0, {range}},
      {"3073\n\n", 2048, 0, {"rounded up to 3104 bits\n", range}},
      {"4096\n1024\n", 2048, 1024,
       {range, "The card will now be re-configured to generate a key of 1024 bits\n"}},
  };
  std::string answers;
  for (const auto& r : rows) answers += r.answers;
  answer(answers);
  // The note about the card's support is given at the first changed size only, a state that
  // outlasts the single call. The row giving 2016 expects the note and the later one giving 1024
  // must not see it, so their order matters.
  bool first_taken = true;
  for (const auto& r : rows) {
    EXPECT_EQ(ask_card_key_size(1, r.current), r.result) << r.answers;
    // Each call returns the text since the previous one. Otherwise the note from the 2016 row
    // would still be found in the last row.
    std::string s = shown();
    for (const auto& m : r.messages) EXPECT_TRUE(has(s, m)) << r.answers << s;
    if (r.result && !first_taken) {
      EXPECT_FALSE(has(s, "NOTE:")) << "the note comes once";
    }
    if (r.result) first_taken = false;
    // Both the rounding message and the re-configuration message contain "bits", so its absence
    // shows that a kept size is passed over in silence.
    if (r.messages.empty()) {
      EXPECT_FALSE(has(s, "bits")) << s;
    }
  }
  std::string st = status();
  EXPECT_TRUE(has(st, "GET_LINE cardedit.genkeys.size")) << st;
}

// ---- generation on the card ----

TEST_F(CardKeys, GenerateOnAFactoryCard) {
  // No cardholder name: the factory PINs; key import: the backup question,
  // whose yes sends the home directory along.
  insert("openpgp-factory.img");
  opt.homedir = const_cast<char*>("/home/of/test");
  // In order: yes to the backup, the Admin PIN to switch the forced signature PIN off, the PIN,
  // and three empty lines that keep the key sizes. The card has no keys, so no line is needed for
  // a replace question.
  answer(std::string("y\n") + test::CARD_ADMIN_PIN + "\n" + test::CARD_PIN + "\n\n\n\n");
  // The forcing must be on beforehand, or finding it on after the dialogue would not show that it
  // was restored.
  ASSERT_TRUE(sig_pin_forced());
  card_generate_keys();
  // The options are global, so the pointer is taken back before the checks; a later dialogue would
  // otherwise see this directory too.
  opt.homedir = nullptr;
  std::string s = shown();
  EXPECT_TRUE(has(s, "Please note that the factory settings of the PINs are\n"
                     "   PIN = `975310'     Admin PIN = `97531086'\n"
                     "You should change them using the command --change-pin\n"))
      << s;
  ASSERT_EQ(calls.keygens.size(), 1u);
  EXPECT_EQ(calls.keygens[0].serialno, "D276000124010200000500000007" "0000");
  EXPECT_EQ(calls.keygens[0].backup_dir, "/home/of/test");
  EXPECT_TRUE(sig_pin_forced());
  std::string st = status();
  EXPECT_TRUE(has(st, "GET_LINE cardedit.genkeys.backup_enc")) << st;
  EXPECT_FALSE(has(st, "replace_keys")) << st;
}

TEST_F(CardKeys, GenerateOverKeysWithAName) {
  // Keys stored: replace them? A name: no factory note. No key import: no
  // backup question. The end of input keeps the three key sizes.
  insert("rsa3k-card-a.img", "do 5B 44 6F 65\ndo C0 5C 00 00 80 08 00 08 00 08 00\n");
  // No Admin PIN is among the answers: the signature PIN is not forced on this image, so there is
  // nothing to switch off first.
  answer("y\n" + std::string(test::CARD_PIN) + "\n");
  card_generate_keys();
  EXPECT_FALSE(has(shown(), "factory settings"));
  std::string st = status();
  EXPECT_FALSE(has(st, "backup_enc")) << st;
  EXPECT_TRUE(has(st, "GET_BOOL cardedit.genkeys.replace_keys")) << st;
  ASSERT_EQ(calls.keygens.size(), 1u);
  EXPECT_EQ(calls.keygens[0].serialno, SERIAL_A);
  EXPECT_EQ(calls.keygens[0].backup_dir, "");
  // Declining the replacement ends the dialogue before the PIN.
  answer("n\n");
  card_generate_keys();
  // The count is still the 1 of the first dialogue, as the record is not cleared in between.
  EXPECT_EQ(calls.keygens.size(), 1u);
  EXPECT_FALSE(has(status(), "passphrase.pin.ask"));
}

TEST_F(CardKeys, ForcedSignaturePinIsSetAgainOnEveryWayOut) {
  struct row {
    const char* what;
    std::string answers;
    size_t keygens;
    const char* logged;
  };
  // backup, replace, Admin PIN (switching the forcing off), PIN, three sizes
  const std::string start = "n\ny\n" + std::string(test::CARD_ADMIN_PIN) + "\n";
  // Each row leaves the dialogue at a later or earlier point after the forcing was switched off.
  // In the last two the input is used up at the PIN, so no generation can have been recorded.
  const row rows[] = {
      {"success", start + test::CARD_PIN + "\n\n\n\n", 1, nullptr},
      {"wrong PIN", start + "654321\n", 0, "error checking the PIN: bad passphrase"},
      {"no PIN", start, 0, "error checking the PIN"},
  };
  for (const auto& r : rows) {
    insert("rsa3k-card-a.img", std::string(FORCED) + "do 5B 44 6F 65\n");
    // Closing the card makes the dialogue start from the image just inserted and not from the
    // session of the row before.
    card_close();
    calls.keygens.clear();
    answer(r.answers);
    test::fd_capture err(2);
    card_generate_keys();
    std::string log = err.release();
    EXPECT_EQ(calls.keygens.size(), r.keygens) << r.what;
    if (r.logged) {
      EXPECT_TRUE(has(log, r.logged)) << r.what << log;
    }
    EXPECT_FALSE(has(log, "error setting forced signature PIN flag")) << r.what << log;
    // The answers hold the Admin PIN just once and are used up by now, so the flag has to be set
    // again without a further question, even after a wrong or missing PIN.
    EXPECT_TRUE(sig_pin_forced()) << r.what;
    (void)shown();
    (void)status();
  }
}

TEST_F(CardKeys, FailedKeySizeChangeAsksTheSameSlotAgain) {
  // The attribute change asks for the Admin PIN, which is wrong.
  insert("rsa3k-card-a.img", "do 5B 44 6F 65\n");
  // No to the backup, yes to replacing, the PIN, then 2048 for key 1 with a wrong Admin PIN. The
  // three empty lines answer key 1 again, then keys 2 and 3.
  answer(std::string("n\ny\n") + test::CARD_PIN + "\n2048\n87654321\n\n\n\n");
  test::fd_capture err(2);
  card_generate_keys();
  std::string log = err.release();
  EXPECT_TRUE(has(log, "error changing size of key 1 to 2048 bits: bad passphrase")) << log;
  std::string st = status();
  size_t sizes = test::count(st, "GET_LINE cardedit.genkeys.size");
  // Four questions for three keys: key 1 twice because its change failed, keys 2 and 3 once each.
  EXPECT_EQ(sizes, 4u) << st;
  EXPECT_EQ(calls.keygens.size(), 1u);
  // Hex 0C00 is 3072, so the failed change to 2048 left the size on the card untouched.
  EXPECT_EQ(image_do("C1"), "010C00002000");
  EXPECT_FALSE(sig_pin_forced());  // it was not forced before
}

TEST_F(CardKeys, CardErrorsEndTheDialogue) {
  insert("");
  opt.limit_card_insert_tries = 1;
  test::fd_capture err(2);
  card_generate_keys();
  // Here 0 means that no subkey was made, whereas get_card_key_info returns 0 for success.
  EXPECT_EQ(card_generate_subkey(nullptr, nullptr), 0);
  EXPECT_TRUE(has(err.release(), "key operation not possible: general error"));
  EXPECT_TRUE(calls.keygens.empty());
  EXPECT_TRUE(calls.subkeys.empty());
}

// ---- a new subkey on the card ----

TEST_F(CardKeys, SubkeyChoices) {
  insert("rsa3k-card-a.img", FORCED);
  // Wrong choices, slot 2 (replace: yes), Admin PIN, PIN, keep the size.
  answer(std::string("0\n4\n\nx\n 2 \ny\n") + test::CARD_ADMIN_PIN + "\n" + test::CARD_PIN +
         "\n\n");
  EXPECT_EQ(card_generate_subkey(nullptr, nullptr), 1);
  std::string s = shown();
  EXPECT_TRUE(has(s, "Please select the type of key to generate:\n   (1) Signature key\n"
                     "   (2) Encryption key\n   (3) Authentication key\n"))
      << s;
  size_t invalid = test::count(s, "Invalid selection.");
  // The choices 0, 4, the empty line and x are each refused. The 2 is taken in spite of the blanks
  // around it, so the count stops at four.
  EXPECT_EQ(invalid, 4u) << s;
  ASSERT_EQ(calls.subkeys.size(), 1u);
  // The recorded pair is the chosen slot and the card's serial number.
  EXPECT_EQ(calls.subkeys[0], std::make_pair(2, std::string(SERIAL_A)));
  EXPECT_TRUE(sig_pin_forced());
}

TEST_F(CardKeys, SubkeyStopsAtTheEndOfInputOrAReplaceRefused) {
  insert("rsa3k-card-a.img", FORCED);
  answer("3\nn\n");
  EXPECT_EQ(card_generate_subkey(nullptr, nullptr), 0);
  EXPECT_EQ(card_generate_subkey(nullptr, nullptr), 0);  // end of input
  EXPECT_TRUE(calls.subkeys.empty());
  EXPECT_TRUE(sig_pin_forced());
  // Refusing the replacement ends the dialogue before the forcing is switched off. That step needs
  // the Admin PIN, so no such question may appear.
  EXPECT_FALSE(has(status(), "passphrase.adminpin.ask"));
}

TEST_F(CardKeys, SubkeyFailedGenerationRestoresTheForcing) {
  insert("rsa3k-card-a.img", FORCED);
  // The double now reports a failed generation. This comes after the forcing was switched off, so
  // the dialogue must restore it on this way out as well.
  calls.subkey_result = 0;
  answer(std::string("1\ny\n") + test::CARD_ADMIN_PIN + "\n" + test::CARD_PIN + "\n\n");
  EXPECT_EQ(card_generate_subkey(nullptr, nullptr), 0);
  EXPECT_EQ(calls.subkeys.size(), 1u);
  EXPECT_TRUE(sig_pin_forced());
}

// ---- transfer of a secret key ----

// A secret subkey of `algo` whose modulus has `nbits` bits; the secret
// values are small stand-ins (the write to the card is a double).
kbnode_ptr secret_subkey(int algo, unsigned nbits) {
  packet* pkt = static_cast<packet*>(xmalloc_zeroed(sizeof(packet)));
  init_packet(pkt);
  pkt->pkttype = PKT_SECRET_SUBKEY;
  auto* sk = static_cast<secret_key*>(xmalloc_zeroed(sizeof(secret_key)));
  pkt->pkt.secret_key = sk;
  sk->version = 4;
  sk->pubkey_algo = static_cast<uint8_t>(algo);
  // The count covers public and secret values together, so the loop fills the whole key with 3, 4,
  // 5 and so on.
  for (int i = 0; i < pubkey_secret_mpi_count(algo); i++) sk->skey[i] = mpi_alloc_set_ui(3 + i);
  // Setting bit nbits - 1 of a tiny number gives it exactly nbits bits: for 1024, bit 1023 becomes
  // the highest one.
  mpi_set_bit(sk->skey[0], nbits - 1);
  return kbnode_ptr(key_node_new(pkt));
}

// The first secret subkey of a committed key file.
kbnode_ptr read_secret_subkey(const std::string& name) {
  iobuf_ptr in(iobuf_open(test::data_path(name).c_str()));
  EXPECT_TRUE(in);
  for (;;) {
    packet* pkt = static_cast<packet*>(xmalloc_zeroed(sizeof(packet)));
    init_packet(pkt);
    // Any nonzero result, the end of the file included, ends the search with a null node, which
    // the caller has to check. The packet is freed on this path too.
    if (parse_next_packet(in.get(), pkt)) {
      packet_ptr drop(pkt);
      return nullptr;
    }
    // The node takes over the packet it is made from. Packets of other types are freed at the end
    // of each round.
    if (pkt->pkttype == PKT_SECRET_SUBKEY) return kbnode_ptr(key_node_new(pkt));
    packet_ptr drop(pkt);
  }
}

TEST_F(CardKeys, StoreKeyOverCardsSizesAndUsage) {
  const char* v11 = "openpgp-v11.img";
  const char* a = "rsa3k-card-a.img";
  // Card A without attribute change: slots stay at 3072 bits.
  const std::string no_aac = "do C0 78 00 00 80 08 00 08 00 08 00\n";
  struct row {
    const char* what;
    const char* image;
    std::string extra;
    int algo;
    // A use of 0 offers all three slots, 2 only the encryption slot; with 8 the signature slot is
    // refused. The algorithms are the OpenPGP numbers: 1 is RSA, 2 is RSA for encryption only, 17
    // is DSA.
    unsigned nbits, use;
    std::string answers;
    int result, keyno;
    std::vector<std::string> shown;
  };
  // A "y" or "n" after the slot answers the replace question, which card A asks because its slots
  // are filled; the 1.1 card takes slot 1 without it. Rows with no answers are refused although no
  // slot was ever chosen.
  const row rows[] = {
      {"1024 on 1.1", v11, "", 1, 1024, 0, "1\n", 1, 1,
       {"   (1) Signature key\n   (2) Encryption key\n   (3) Authentication key\n"}},
      {"2048 on 1.1", v11, "", 1, 2048, 0, "", 0, 0,
       {"You may only store a 1024 bit RSA key on the card\n"}},
      {"DSA", a, "", 17, 1024, 0, "", 0, 0,
       {"You may only store a 1024 bit RSA key on the card\n"}},
      {"2048 with attribute change", a, "", 1, 2048, 0, "3\ny\n", 1, 3, {}},
      {"2048 without attribute change", a, no_aac, 1, 2048, 0, "1\n", 0, 0,
       {"Key does not match the card's capability.\n"}},
      {"3072 without attribute change", a, no_aac, 1, 3072, 0, "2\ny\n", 1, 2, {}},
      {"encryption only", a, "", 2, 3072, 2, "1\n3\n2\ny\n", 1, 2,
       {"Please select where to store the key:\n   (2) Encryption key\n"}},
      {"authentication", a, "", 1, 3072, 8, "1\n3\nn\n", 0, 0, {"Invalid selection.\n"}},
      {"empty answer", a, "", 1, 3072, 0, "\n", 0, 0, {}},
      {"no key import", a, "do C0 5C 00 00 80 08 00 08 00 08 00\n", 1, 3072, 0, "", 0, 0,
       {"The card does not support the import of keys\n"}},
  };
  for (const auto& r : rows) {
    insert(r.image, r.extra);
    card_close();
    calls.writes.clear();
    answer(r.answers);
    kbnode_ptr node = secret_subkey(r.algo, r.nbits);
    secret_key* sk = node->pkt->pkt.secret_key;
    // The double compares the key it is given with this pointer, which tells a write of the node's
    // own key from a write of a copy.
    calls.node_key = sk;
    EXPECT_EQ(card_store_key(node.get(), r.use), r.result) << r.what;
    std::string s = shown();
    for (const auto& m : r.shown) EXPECT_TRUE(has(s, m)) << r.what << s;
    if (r.use == 2) {
      EXPECT_FALSE(has(s, "(1) Signature key")) << s;
    }
    ASSERT_EQ(calls.writes.size(), r.result ? 1u : 0u) << r.what;
    if (r.result) {
      EXPECT_EQ(calls.writes[0].keyno, r.keyno) << r.what;
      // An unprotected key needs no unlocking, so the node's own key goes to the card without a
      // copy.
      EXPECT_TRUE(calls.writes[0].is_the_node_key) << r.what;
      // The node is now the stub of the card's key.
      EXPECT_EQ(sk->is_protected, 1);
      EXPECT_EQ(sk->protect.s2k.mode, 1002);
      unsigned len = 0;
      int npkey = pubkey_public_mpi_count(r.algo);
      void* dummy = mpi_get_opaque(sk->skey[npkey], &len);
      ASSERT_EQ(len, 10u);
      // Nine letters and the terminating zero make the ten bytes, so the comparison includes the
      // zero.
      EXPECT_EQ(std::memcmp(dummy, "dummydata", 10), 0);
      // For RSA the public values are 0 and 1. Index 2 holds the dummy text, and 3 to 5 must be
      // gone, so that no secret value stays behind in the node.
      for (int i = npkey + 1; i < pubkey_secret_mpi_count(r.algo); i++) {
        EXPECT_EQ(sk->skey[i], nullptr);
      }
      EXPECT_EQ(sk->protect.ivlen, 16);
      EXPECT_EQ(sk->protect.iv[0], 0xD2);
    } else {
      EXPECT_EQ(sk->is_protected, 0) << r.what;
    }
  }
}

TEST_F(CardKeys, StoreKeyRefusesStubsAndAFailedWrite) {
  insert("rsa3k-card-a.img");
  // There are answers for three complete dialogues, so running out of input cannot be what keeps
  // the two stubs from being written.
  answer("1\ny\n1\ny\n1\ny\n");
  kbnode_ptr node = secret_subkey(1, 3072);
  secret_key* sk = node->pkt->pkt.secret_key;
  test::fd_capture err(2);
  // A failed write leaves the key as it was.
  calls.write_result = ERR_GENERAL;
  EXPECT_EQ(card_store_key(node.get(), 0), 0);
  EXPECT_EQ(sk->is_protected, 0);
  // Keys without secret parts (1001) or on a card (1002) cannot go there.
  sk->is_protected = 1;
  sk->protect.s2k.mode = 1001;
  EXPECT_EQ(card_store_key(node.get(), 0), 0);
  sk->protect.s2k.mode = 1002;
  EXPECT_EQ(card_store_key(node.get(), 0), 0);
  std::string log = err.release();
  EXPECT_TRUE(has(log, "error writing key to card: general error")) << log;
  EXPECT_TRUE(has(log, "secret parts of key are not available")) << log;
  EXPECT_TRUE(has(log, "secret key already stored on a card")) << log;
  // The one entry is the failed write, which the double records as well. The stubs are refused
  // before any write.
  EXPECT_EQ(calls.writes.size(), 1u);
}

TEST_F(CardKeys, StoreKeyUnlocksACopyOfAProtectedKey) {
  insert("rsa3k-card-a.img");
  kbnode_ptr node = read_secret_subkey("seckey/js-erin-protected.key");
  ASSERT_TRUE(node);
  secret_key* sk = node->pkt->pkt.secret_key;
  ASSERT_EQ(sk->is_protected, 1);
  calls.node_key = sk;
  // A wrong passphrase three times, then the dialogue again with the right one.
  answer("2\ny\nwrong\nwrong\nwrong\n2\ny\nerin-pass\n");
  test::fd_capture err(2);
  EXPECT_EQ(card_store_key(node.get(), 2), 0);
  EXPECT_TRUE(calls.writes.empty());
  // The key still has its own passphrase protection, so the failed attempt did not turn it into a
  // stub.
  EXPECT_EQ(sk->protect.s2k.mode, 3);
  EXPECT_EQ(card_store_key(node.get(), 2), 1);
  (void)err.release();
  ASSERT_EQ(calls.writes.size(), 1u);
  EXPECT_FALSE(calls.writes[0].was_protected);
  // The unlocked secret values exist only in a copy, and the copy is what goes to the card. The
  // node's key stays protected until it is made a stub.
  EXPECT_FALSE(calls.writes[0].is_the_node_key);
  EXPECT_EQ(sk->protect.s2k.mode, 1002);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sk->protect.iv), 2), "\xD2\x76");
}

TEST(CardKeysDeath, StoreKeyWantsASecretKey) {
  packet* pkt = static_cast<packet*>(xmalloc_zeroed(sizeof(packet)));
  init_packet(pkt);
  pkt->pkttype = PKT_PUBLIC_SUBKEY;
  kbnode_ptr node(key_node_new(pkt));
  // The statement runs in a child process, so the abort does not end the test run, and its error
  // output must match the pattern. The packet has no key at all: the type has to be checked before
  // the key is touched.
  EXPECT_DEATH((void)card_store_key(node.get(), 0), "PKT_SECRET_SUBKEY");
}

}  // namespace
}  // namespace ovk
