// A simulated OpenPGP card (ISO 7816-4 commands, the OpenPGP application's
// data objects) for the card tests. It answers command APDUs with response
// APDUs, as a card behind a reader does, and can misbehave on request.
//
// The card knows nothing of ovk: the test rig's bridge (vpcd), the test
// CT-API library and the APDU layer's in-process slot all drive it through
// atr() and transmit(). It answers SELECT, GET DATA, PUT DATA and GET
// RESPONSE, command chaining and extended lengths as its historical bytes
// (DO 5F52) announce them, and speaks the protocol its ATR offers first:
// under T=0 a command with data that has an answer gets 61xx (fetched with
// GET RESPONSE) and a wrong Le gets 6Cxx. Commands are a table by INS
// (test_card.cpp), so further ones are one handler each.
//
// State lives in a card image file, one setting per line ("#" starts a
// comment, hex values may contain blanks):
//   atr 3B 00                  the answer to reset
//   do 5F50 68 74 74 70 ...    a data object by tag; constructed objects
//                              (65, 6E, 73, 7A) and the concatenated ones
//                              (C5, C6, CD) are built from their parts
//   verified 82 83             PIN references that count as verified from
//                              every power-on (for tests of what follows a
//                              PIN check)
//   pin 81 31 32 33 34 35 36   a PIN by reference (81 is PW1, which a
//                              version 2 card also checks for 82; a version
//                              1 card keeps CHV1 and CHV2 apart), "pin RC"
//                              the Reset Code; retry counters are the PW
//                              status bytes (DO C4) 4 to 6
//   key 1 <e> <p> <q>          an RSA key of slot 1..3 (hex words)
//   pool <e> <p> <q>           a pre-generated key that the next GENERATE
//                              ASYMMETRIC KEY PAIR takes; with none left
//                              the card generates one (OpenSSL)
//   fault 2A 2 sw 6F00         the 2nd command with that instruction byte
//                              (counted from the reading of the image) plays
//                              the fault (parse_card_fault's words) instead
//                              of being answered; unplayed ones are written
//                              back with what is left of their count
// Besides data objects the card verifies and changes PINs, signs (PSO:CDS,
// counting in DO 93), deciphers, authenticates, generates and imports keys
// (odd PUT DATA to 3FFF, or the version 1 templates E0..E2) as the
// OpenPGP card's tables describe.
// PUT DATA writes the image back (as hex lines, without comments), so tests
// copy a committed image before they insert it. A loaded card is present
// and powered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace ovk::test {

using card_bytes = std::vector<uint8_t>;

// What the card does with one command instead of answering it.
struct card_fault {
  enum kind_t {
    status_word,  // answers only `sw`
    empty,        // answers nothing at all
    one_byte,     // answers a single byte (90)
    over_long,    // answers `length` filler bytes and 9000, whatever Le was
    endless,      // answers 16 bytes and 6110, and so every GET RESPONSE after
                  // it, until another command comes
    removal,      // is pulled from the reader: no answer, and no card after
  };
  kind_t kind = status_word;
  uint16_t sw = 0;
  size_t length = 0;
};

// Reads a fault as the rig's control socket and environment give it:
// "sw 6982", "empty", "short", "long [N]" (default 65533 bytes, which with
// the status word fill the 2-byte frame of vpcd), "endless",
// "remove". False with the reason in *why for anything else.
bool parse_card_fault(const std::string& text, card_fault* fault, std::string* why);

class test_card {
 public:
  // Reads an image file, which later writes go back to. False with the
  // reason in *why (the card is then unchanged).
  bool load(const std::string& path, std::string* why);
  // An image from text; writes then stay in memory.
  bool load_text(const std::string& text, std::string* why);
  // The image as load() reads it.
  std::string image_text() const;
  const std::string& path() const { return path_; }

  const card_bytes& atr() const { return atr_; }
  // The card speaks T=0 (its ATR offers no other protocol first).
  bool t0() const { return t0_; }
  bool present() const { return present_; }
  bool powered() const { return powered_; }

  // The reader's side. Power-on and reset start a fresh session (nothing
  // selected, only the image's PINs verified); power-off ends it.
  void power_on() { reset(); }
  void reset();
  void power_off();
  void remove() { present_ = false; }

  // One command APDU in, its response APDU out (data and status word).
  // Empty when there is no card, the card is unpowered, or a fault says so.
  card_bytes transmit(const card_bytes& command);

  // Faults play in order, one per command.
  void inject(const card_fault& fault) { faults_.push_back(fault); }
  void clear_faults() {
    faults_.clear();
    endless_ = false;
  }

  // A stored data object (not a built one), or nullptr.
  const card_bytes* data_object(int tag) const;

  // One parsed command APDU (ISO 7816-4 short or extended form).
  struct apdu {
    uint8_t cla, ins, p1, p2;
    card_bytes data;
    size_t ne;      // bytes the host expects (65536 at most), 0 without Le
    bool has_le;
    bool extended;
  };
  // The answer of a command before the transport layer cuts it to Le.
  struct answer {
    card_bytes data;
    uint16_t sw;
  };

 private:
  using handler = answer (test_card::*)(const apdu&);
  struct command_entry {
    uint8_t ins;
    handler fn;
  };
  static const command_entry commands[];

  answer select(const apdu& a);
  answer get_data(const apdu& a);
  answer put_data(const apdu& a);
  answer get_response(const apdu& a);
  answer verify(const apdu& a);
  answer change_reference_data(const apdu& a);
  answer reset_retry_counter(const apdu& a);
  answer pso(const apdu& a);
  answer internal_authenticate(const apdu& a);
  answer generate_key(const apdu& a);
  answer put_data_odd(const apdu& a);

 public:
  struct rsa_key {
    card_bytes e, p, q;
  };
  // The key of slot 0..2, or nullptr.
  const rsa_key* key(int index) const;
  const card_bytes* pin(int reference) const;

 private:
  answer put_key(int index, rsa_key k);
  answer put_pin_data(int tag, const card_bytes& value);
  uint8_t* retry_counter(int reference);
  answer check_pin(int reference, const card_bytes& given);
  answer check_leading_pin(int reference, const card_bytes& data, card_bytes* rest);
  answer store_new_pin(int reference, const card_bytes& value, size_t min);
  void set_pin(int reference, const card_bytes& value);
  int pin_reference(int reference) const;
  unsigned modulus_bits(int index) const;

  bool parse(const std::string& text, std::string* why);
  bool save();
  card_bytes run(const apdu& a);
  card_bytes play(const card_fault& f);
  bool armed_fault(uint8_t ins, card_fault* f);
  card_bytes deliver(const apdu& a, answer r, bool from_get_response);
  bool build_object(int tag, card_bytes* out) const;
  bool version2() const;
  bool verified(uint8_t reference) const;
  uint16_t capability(int index) const;

  std::string path_;
  card_bytes atr_;
  bool t0_ = false;
  std::map<int, card_bytes> objects_;
  std::vector<uint8_t> initially_verified_;
  std::map<int, card_bytes> pins_;  // by reference; 0 the Reset Code
  std::map<int, rsa_key> keys_;
  std::deque<rsa_key> pool_;

  bool present_ = false;
  bool powered_ = false;
  bool selected_ = false;
  std::vector<uint8_t> verified_;
  card_bytes pending_;  // what GET RESPONSE hands out next
  bool chaining_ = false;
  uint8_t chain_ins_ = 0, chain_p1_ = 0, chain_p2_ = 0;
  card_bytes chain_data_;
  std::deque<card_fault> faults_;
  // The image's fault lines: instruction byte, commands left until the
  // failing one, the fault and its words.
  struct ins_fault {
    uint8_t ins;
    int left;
    card_fault fault;
    std::string text;
  };
  std::vector<ins_fault> ins_faults_;
  bool endless_ = false;
};

}  // namespace ovk::test
