// The card status listing: what the card reports about itself, as text
// for people or as colon records for programs.
#include "card/card-status.h"

#include <cstdio>
#include <cstring>

#include "card/app-openpgp.h"
#include "card/cardglue.h"
#include "frontend/card-services.h"
#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey.h"
#include "openpgp/kbnode.h"
#include "openpgp/keylist.h"
#include "openpgp/packet.h"
#include "runtime/convert.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// Reads the card with one card_learn call and prints what it reported, as colon records or as a
// labelled listing, depending on opt.with_colons. card_status drives this: it reports a failed
// read or a card of another type itself, and passes the filled card_info on once is_openpgp_serial
// has accepted the serial number. Both printers rely on that check, because they cut version,
// manufacturer and number out of the string at fixed offsets. They share the name splitting and
// the manufacturer lookup, but the colon printer keeps empty fields where the listing writes a
// placeholder or leaves a line out.
constexpr size_t OPENPGP_SERIAL_DIGITS = 32;

// The exact length matters as much as the prefix: the printers read offsets 12 to 27 of the string
// without a check of their own. NULL gives false.
bool is_openpgp_serial(const char* serial) {
  return serial && !std::strncmp(serial, OPENPGP_AID_PREFIX_HEX, std::strlen(OPENPGP_AID_PREFIX_HEX)) &&
         std::strlen(serial) == OPENPGP_SERIAL_DIGITS;
}

// Takes digits of either case, since `| 0x20` turns "F" into "f", which gives 15; "002A" becomes
// 0x2A. Nothing is validated, so the caller must pass `n` hex digits.
unsigned hex_number(const char* digits, size_t n) {
  unsigned v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = digits[i];
    v = v << 4 | unsigned(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

}  // namespace

const char* card_manufacturer_name(unsigned id) {
  switch (id) {
    case 0x0001: return "PPC Card Systems";
    case 0x0002: return "Prism";
    case 0x0003: return "OpenFortress";
    case 0x0004: return "Wewid AB";
    case 0x0005: return "ZeitControl";
    case 0x002A: return "Magrathea";
    case 0xF517: return "FSIJ";
    case 0x0000:
    case 0xFFFF: return "test card";
    // 0xFFFF has its own case above, so the range test here covers 0xFF00 to 0xFFFE.
    default: return (id & 0xFF00) == 0xFF00 ? "unmanaged S/N range" : "unknown";
  }
}

namespace {

// The fingerprint in ten groups of four digits, an extra blank in the
// middle; " [none]" without one.
void print_card_fpr(FILE* fp, const unsigned char* fpr) {
  if (!fpr) {
    tty_fprintf(fp, " [none]");
  } else {
    // Each group brings its own leading blank, so the caller's label must end without one; at i ==
    // 10 the "%s" adds the second blank.
    for (int i = 0; i < 20; i += 2) tty_fprintf(fp, "%s %02X%02X", i == 10 ? " " : "", fpr[i], fpr[i + 1]);
  }
  tty_fprintf(fp, "\n");
}

// The colon is written even without a fingerprint, so that a program reading the record finds the
// later fields at their usual place.
void print_colon_fpr(FILE* fp, const unsigned char* fpr) {
  if (fpr)
    for (int i = 0; i < 20; i++) std::fprintf(fp, "%02X", fpr[i]);
  std::fputc(':', fp);
}

// A UTF-8 value of the human listing, or "[not set]".
void print_value(FILE* fp, const char* text) {
  // NULL and the empty string count alike as not set.
  if (!text || !*text) {
    tty_fprintf(fp, "%s", _("[not set]"));
  } else if (fp) {
    print_utf8_delim(fp, text, std::strlen(text), '\n');
  } else {
    tty_print_utf8_limited(text, std::strlen(text), 0);
  }
  tty_fprintf(fp, "\n");
}

// A ":" inside the text would split the field, so it is named as the character to escape; NULL
// leaves an empty field.
void print_escaped_value(FILE* fp, const char* text) {
  if (text) print_escaped(fp, text, std::strlen(text), ':');
  std::fputc(':', fp);
}

// The stored name "Doe<<John" as its two parts, with "<" turned into
// blanks; *given is NULL when the name has no "<<" with text after it.
void split_name(const char* stored, xptr<char>* surname, xptr<char>* given) {
  // Works on a copy because the separator is overwritten to cut the name in two.
  xptr<char> name(xstrdup(stored));
  char* sep = std::strstr(name.get(), "<<");
  // "Doe<<John<F" gives surname "Doe" and given name "John F". "Doe<<" has nothing after the
  // separator, so it stays whole and its two "<" become blanks.
  if (sep && sep[2]) {
    *sep = '\0';
    given->reset(xstrdup(sep + 2));
  }
  for (char* p = name.get(); *p; p++)
    if (*p == '<') *p = ' ';
  // The loop above stops at the NUL put in place of the separator, and the given name is a copy of
  // its own, so it needs its own pass.
  if (*given)
    for (char* p = given->get(); *p; p++)
      if (*p == '<') *p = ' ';
  *surname = std::move(name);
}

// Turns the valid flag into the NULL that both fingerprint printers understand as "none".
const unsigned char* fpr_or_none(const card_info& info, int n) {
  return info.fpr_valid[n] ? info.fpr[n] : nullptr;
}

void print_colon_record(FILE* fp, const card_info& info) {
  const char* sn = info.serialno;
  std::fprintf(fp, "openpgp-card:\n");
  // Layout of the serial number from here on: four digits of version at offset 12, four of
  // manufacturer at 16, eight of card number at 20.
  std::fprintf(fp, "version:%.4s:\n", sn + 12);
  unsigned manufacturer = hex_number(sn + 16, 4);
  std::fprintf(fp, "vendor:%04x:%s:\n", manufacturer, card_manufacturer_name(manufacturer));
  std::fprintf(fp, "serial:%.8s:\n", sn + 20);

  std::fputs("name:", fp);
  // "Doe<<John" comes out as "name:John:Doe:", given name first; a card without a name gives
  // "name:::", with both fields empty.
  if (!info.disp_name || !*info.disp_name) {
    std::fputc(':', fp);
  } else {
    xptr<char> surname, given;
    split_name(info.disp_name, &surname, &given);
    if (given) {
      print_escaped_value(fp, given.get());
      print_escaped(fp, surname.get(), std::strlen(surname.get()), ':');
    } else {
      print_escaped(fp, surname.get(), std::strlen(surname.get()), ':');
    }
  }
  std::fputs(":\n", fp);

  std::fputs("lang:", fp);
  print_escaped_value(fp, info.disp_lang);
  std::fputc('\n', fp);
  std::fprintf(fp, "sex:%c:\n", info.disp_sex == 1 ? 'm' : info.disp_sex == 2 ? 'f' : 'u');
  std::fputs("url:", fp);
  print_escaped_value(fp, info.pubkey_url);
  std::fputc('\n', fp);
  std::fputs("login:", fp);
  print_escaped_value(fp, info.login_data);
  std::fputc('\n', fp);
  // The card_info flag says "not forced", the record says "forced", hence the negation: 1 means
  // that the PIN is forced.
  std::fprintf(fp, "forcepin:%d:::\n", !info.sig_pin_not_forced);
  // A zero algorithm in the first slot is taken to mean that no key attributes were reported, and
  // then the records of all three slots are left out.
  if (info.key_attr[0].algo)
    for (int i = 0; i < 3; i++)
      std::fprintf(fp, "keyattr:%d:%d:%u:\n", i + 1, info.key_attr[i].algo,
                   static_cast<unsigned>(info.key_attr[i].nbits));
  std::fprintf(fp, "maxpinlen:%d:%d:%d:\n", info.pin_max_len[0], info.pin_max_len[1],
               info.pin_max_len[2]);
  std::fprintf(fp, "pinretry:%d:%d:%d:\n", info.pin_retry[0], info.pin_retry[1], info.pin_retry[2]);
  std::fprintf(fp, "sigcount:%lu:::\n", static_cast<unsigned long>(info.sig_counter));
  // Unset objects are skipped but the numbering is kept, so a card with just the third one set
  // gives a single "private_do:3:" record.
  for (int i = 0; i < 4; i++) {
    if (!info.private_do[i]) continue;
    std::fprintf(fp, "private_do:%d:", i + 1);
    print_escaped_value(fp, info.private_do[i]);
    std::fputc('\n', fp);
  }
  std::fputs("cafpr:", fp);
  for (int i = 0; i < 3; i++) print_colon_fpr(fp, info.cafpr_valid[i] ? info.cafpr[i] : nullptr);
  std::fputs("\nfpr:", fp);
  for (int i = 0; i < 3; i++) print_colon_fpr(fp, fpr_or_none(info, i));
  std::fprintf(fp, "\nfprtime:%lu:%lu:%lu:\n", static_cast<unsigned long>(info.fpr_time[0]),
               static_cast<unsigned long>(info.fpr_time[1]),
               static_cast<unsigned long>(info.fpr_time[2]));
}

// The OpenPGP key of the card's first key: its "pub" line and, when the
// secret key ring has its stubs, their listing.
void print_general_key_info(FILE* fp, const card_info& info) {
  const unsigned char* fpr = nullptr;
  // Takes the first slot that has a valid fingerprint, so the encryption or authentication key
  // stands in when the signature slot is empty.
  for (int i = 0; i < 3 && !fpr; i++) fpr = fpr_or_none(info, i);
  // A fingerprint of twenty 0xFF bytes counts as no key. Starting from `fpr != nullptr` keeps the
  // flag false when there was nothing to compare.
  bool all_ff = fpr != nullptr;
  for (int i = 0; fpr && i < 20; i++) all_ff &= fpr[i] == 0xFF;
  public_key_ptr pk(static_cast<public_key*>(xmalloc_zeroed(sizeof(public_key))));
  // The order of the tests matters: the key lookup, which returns nonzero on failure, is reached
  // just with a usable fingerprint.
  if (!fpr || all_ff || getkey_find_pubkey_by_fpr(pk.get(), fpr, 20)) {
    tty_fprintf(fp, "[none]\n");
    return;
  }
  keylist_pubkey_oneline(fp, pk.get());
  key_node* block = nullptr;
  if (!getkey_find_seckeyblock_by_fpr(&block, fpr, 20)) {
    // The owner frees the key block after the listing.
    kbnode_ptr owner(block);
    keylist_show_card_secret_keys(fp, block);
  }
}

void print_human_listing(FILE* fp, const card_info& info) {
  const char* sn = info.serialno;
  // Each half of the version is two digits whose leading zero is dropped: "0200" prints as "2.0"
  // and "0101" as "1.1".
  tty_fprintf(fp, "Version ..........: %.1s%c.%.1s%c\n", sn[12] == '0' ? "" : sn + 12, sn[13],
              sn[14] == '0' ? "" : sn + 14, sn[15]);
  tty_fprintf(fp, "Manufacturer .....: %s\n", card_manufacturer_name(hex_number(sn + 16, 4)));
  tty_fprintf(fp, "Serial number ....: %.8s\n", sn + 20);

  tty_fprintf(fp, "Name of cardholder: ");
  if (!info.disp_name || !*info.disp_name) {
    print_value(fp, nullptr);
  } else {
    xptr<char> surname, given;
    split_name(info.disp_name, &surname, &given);
    if (given) {
      size_t glen = std::strlen(given.get()), slen = std::strlen(surname.get());
      // The two extra bytes are for the blank between the names and the final NUL.
      xptr<char> whole(static_cast<char*>(xmalloc(glen + slen + 2)));
      // A stored "<<John" has an empty surname; the blank is then left out so that the value does
      // not end in one.
      std::snprintf(whole.get(), glen + slen + 2, "%s%s%s", given.get(), slen ? " " : "",
                    surname.get());
      print_value(fp, whole.get());
    } else {
      print_value(fp, surname.get());
    }
  }
  tty_fprintf(fp, "Language prefs ...: ");
  print_value(fp, info.disp_lang);
  tty_fprintf(fp, "Sex ..............: %s\n",
              info.disp_sex == 1 ? _("male") : info.disp_sex == 2 ? _("female") : _("unspecified"));
  tty_fprintf(fp, "URL of public key : ");
  print_value(fp, info.pubkey_url);
  tty_fprintf(fp, "Login data .......: ");
  print_value(fp, info.login_data);
  for (int i = 0; i < 4; i++) {
    if (!info.private_do[i]) continue;
    tty_fprintf(fp, "Private DO %d .....: ", i + 1);
    print_value(fp, info.private_do[i]);
  }
  for (int i = 0; i < 3; i++) {
    if (!info.cafpr_valid[i]) continue;
    tty_fprintf(fp, "CA fingerprint %d .:", i + 1);
    print_card_fpr(fp, info.cafpr[i]);
  }
  tty_fprintf(fp, "Signature PIN ....: %s\n", info.sig_pin_not_forced ? _("not forced") : _("forced"));
  // Same test as in the colon record. Algorithm 1 prints as R and 17 as D after the size, as in
  // "2048R".
  if (info.key_attr[0].algo) {
    tty_fprintf(fp, "Key attributes ...:");
    for (int i = 0; i < 3; i++)
      tty_fprintf(fp, " %u%c", static_cast<unsigned>(info.key_attr[i].nbits),
                  info.key_attr[i].algo == 1 ? 'R' : info.key_attr[i].algo == 17 ? 'D' : '?');
    tty_fprintf(fp, "\n");
  }
  tty_fprintf(fp, "Max. PIN lengths .: %d %d %d\n", info.pin_max_len[0], info.pin_max_len[1],
              info.pin_max_len[2]);
  tty_fprintf(fp, "PIN retry counter : %d %d %d\n", info.pin_retry[0], info.pin_retry[1],
              info.pin_retry[2]);
  tty_fprintf(fp, "Signature counter : %lu\n", static_cast<unsigned long>(info.sig_counter));
  static const char* const labels[] = {"Signature key ....:", "Encryption key....:",
                                       "Authentication key:"};
  for (int i = 0; i < 3; i++) {
    tty_fprintf(fp, "%s", labels[i]);
    print_card_fpr(fp, fpr_or_none(info, i));
    // A creation time of 0 means that none is known, so the line is left out instead of showing
    // the epoch.
    if (info.fpr_valid[i] && info.fpr_time[i])
      tty_fprintf(fp, "      created ....: %s\n", utc_datetime_string(info.fpr_time[i]));
  }
  tty_fprintf(fp, "General key info..: ");
  print_general_key_info(fp, info);
}

// An owner of a card_info's strings.
struct card_info_owner {
  card_info* info;
  // Runs on each return of card_status, including those after a failed card_learn.
  ~card_info_owner() { card_info_release(info); }
};

}  // namespace

void card_status(FILE* fp, char* serialno, size_t serialnolen) {
  // Cleared before anything can fail, so the caller finds an empty string unless an OpenPGP card
  // was read.
  if (serialno && serialnolen) *serialno = '\0';
  card_info info{};
  card_info_owner owner{&info};
  int rc = card_learn(&info);
  if (rc) {
    // A program reading the records still gets an AID line, with empty fields, when no card could
    // be read.
    if (opt.with_colons) std::fputs("AID:::\n", fp ? fp : stdout);
    log_error(_("OpenPGP card not available: %s\n"), error_code_text(rc));
    return;
  }
  // Colon records need a real stream, so NULL becomes stdout here; the human listing is given `fp`
  // itself, because there NULL stands for the terminal.
  FILE* out = fp ? fp : stdout;
  if (opt.with_colons)
    std::fprintf(out, "AID:%s:", info.serialno ? info.serialno : "");
  else
    tty_fprintf(fp, "Application ID ...: %s\n", info.serialno ? info.serialno : "[none]");

  if (!is_openpgp_serial(info.serialno)) {
    static const struct {
      const char* type;
      const char* colon;
      const char* note;
    } types[] = {
        {"NKS", "netkey-card:", N_("this is a NetKey card\n")},
        {"DINSIG", "dinsig-card:", N_("this is a DINSIG compliant card\n")},
        {"P15", "pkcs15-card:", N_("this is a PKCS#15 compliant card\n")},
        {"GELDKARTE", "geldkarte-card:", N_("this is a Geldkarte compliant card\n")},
    };
    bool known = false;
    for (const auto& t : types) {
      // The application type may be missing, and then no row matches and the card is reported as
      // unknown.
      if (!info.apptype || std::strcmp(info.apptype, t.type)) continue;
      if (opt.with_colons) std::fprintf(out, "%s\n", t.colon);
      log_info("%s", _(t.note));
      known = true;
    }
    if (!known && opt.with_colons) std::fputs("unknown:\n", out);
    log_info(_("not an OpenPGP card\n"));
    return;
  }
  if (serialno) {
    // The 32 digits need 33 bytes with the NUL. If the buffer is too small it stays empty, and the
    // listing is printed all the same.
    if (std::strlen(info.serialno) + 1 > serialnolen)
      log_error(_("serial number longer than expected\n"));
    else
      std::strcpy(serialno, info.serialno);
  }
  if (opt.with_colons)
    print_colon_record(out, info);
  else
    print_human_listing(fp, info);
}

}  // namespace ovk
