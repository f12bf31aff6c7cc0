// Secret key stubs for the keys on an OpenPGP card.
#include "keymgmt/card-stubs.h"

#include <cstring>

#include "crypto/md.h"
#include "crypto/mpi/mpiutil.h"
#include "crypto/pubkey.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey.h"
#include "openpgp/keydb.h"
#include "openpgp/keyid.h"
#include "openpgp/packet.h"
#include "openpgp/selfsig.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// The application identifier of the OpenPGP card application and the
// length of its serial numbers in hex digits.
constexpr char OPENPGP_APP_HEX[] = "D27600012401";
constexpr size_t OPENPGP_SERIAL_HEX_LEN = 32;

bool is_secret_key_node(const key_node* n) {
  return n->pkt->pkttype == PKT_SECRET_KEY || n->pkt->pkttype == PKT_SECRET_SUBKEY;
}

bool is_card_fpr(const uint8_t* fpr, const uint8_t* const* card_fprs) {
  for (int i = 0; i < 3; i++)
    if (card_fprs[i] && !std::memcmp(fpr, card_fprs[i], 20)) return true;
  return false;
}

// A secret key without secret parts (S2K mode 1001) standing for `pk`.
secret_key* stub_from_public(public_key* pk) {
  auto* sk = static_cast<secret_key*>(xmalloc_secure_zeroed(sizeof(secret_key)));
  fill_secret_key_from_public(pk, sk);
  sk->version = pk->version;
  sk->created = pk->created;
  // An algorithm we do not know keeps its key data in the first slot.
  int n = pubkey_public_mpi_count(pk->pubkey_algo);
  if (n < 1) n = 1;
  for (int i = 0; i < n; i++) sk->skey[i] = pk->public_mpis[i] ? mpi_copy(pk->public_mpis[i]) : nullptr;
  sk->is_protected = 1;
  sk->protect.s2k.mode = S2K_MODE_DUMMY;
  sk->protect.s2k.hash_algo = DIGEST_ALGO_SHA1;
  return sk;
}

// The secret key block of stubs for a public block; the nodes other than
// keys share the public block's packets, which must outlive it.
kbnode_ptr stub_block_from_public(const key_node* pub) {
  kbnode_ptr block;
  for (const key_node* n = pub; n; n = n->next) {
    key_node* copy;
    int t = n->pkt->pkttype;
    if (t == PKT_PUBLIC_KEY || t == PKT_PUBLIC_SUBKEY) {
      auto* pkt = static_cast<packet*>(xmalloc(sizeof(packet)));
      pkt->pkttype = t == PKT_PUBLIC_KEY ? PKT_SECRET_KEY : PKT_SECRET_SUBKEY;
      pkt->pkt.secret_key = stub_from_public(n->pkt->pkt.public_key);
      copy = key_node_new(pkt);
    } else {
      copy = key_node_clone(n);
    }
    if (!block)
      block.reset(copy);
    else
      key_node_append(block.get(), copy);
  }
  return block;
}

// The secret key ring search for the block whose primary key is that of
// `pub`: 0 found, -1 not found, else the search's code.
int search_secret_block(keydb_handle* hd, key_node* pub) {
  uint8_t fpr[20] = {};
  size_t len = 0;
  fingerprint_from_public_key(pub->pkt->pkt.public_key, fpr, &len);
  return keydb_search_fingerprint(hd, fpr);
}

}  // namespace

size_t card_serial_bytes(const char* serialno, uint8_t* out) {
  size_t n = 0;
  for (const char* p = serialno; n < CARD_STUB_SERIAL_MAX && p[0] && p[1]; p += 2) {
    int b = hex_pair_to_byte(p);
    if (b < 0) break;
    out[n++] = static_cast<uint8_t>(b);
  }
  return n;
}

int card_stub_update(key_node* keyblock, const uint8_t* fpr1, const uint8_t* fpr2,
                     const uint8_t* fpr3, const char* serialno) {
  const uint8_t* card_fprs[3] = {fpr1, fpr2, fpr3};
  uint8_t serial[CARD_STUB_SERIAL_MAX];
  size_t serial_len = card_serial_bytes(serialno, serial);
  int changed = 0;
  for (key_node* n = keyblock; n; n = n->next) {
    if (!is_secret_key_node(n)) continue;
    secret_key* sk = n->pkt->pkt.secret_key;
    uint8_t fpr[20];
    size_t len = 0;
    fingerprint_from_secret_key(sk, fpr, &len);
    if (len != 20 || !is_card_fpr(fpr, card_fprs)) continue;
    int mode = sk->is_protected ? sk->protect.s2k.mode : -1;
    if (mode == S2K_MODE_DUMMY) {
      sk->protect.s2k.mode = S2K_MODE_DIVERT_TO_CARD;
      sk->protect.ivlen = static_cast<uint8_t>(serial_len);
      std::memcpy(sk->protect.iv, serial, serial_len);
      changed = 1;
    } else if (mode == S2K_MODE_DIVERT_TO_CARD) {
      if (sk->protect.ivlen != serial_len || std::memcmp(sk->protect.iv, serial, serial_len))
        log_info(_("NOTE: a key's S/N does not match the card's one\n"));
    } else if (n->pkt->pkttype == PKT_SECRET_KEY) {
      log_info(_("NOTE: primary key is online and stored on card\n"));
    } else {
      log_info(_("NOTE: secondary key is online and stored on card\n"));
    }
  }
  return changed;
}

int create_card_key_stubs(const char* serialno, const uint8_t* fpr1, const uint8_t* fpr2,
                          const uint8_t* fpr3) {
  if (!serialno || std::strncmp(serialno, OPENPGP_APP_HEX, std::strlen(OPENPGP_APP_HEX)) ||
      std::strlen(serialno) != OPENPGP_SERIAL_HEX_LEN)
    return ERR_GENERAL;
  kbnode_ptr pub;
  for (const uint8_t* fpr : {fpr1, fpr2, fpr3}) {
    key_node* kb = nullptr;
    if (fpr && !getkey_find_pubkeyblock_by_fpr(&kb, fpr, 20)) {
      pub.reset(kb);
      break;
    }
  }
  if (!pub) return ERR_GENERAL;

  keydb_handle_ptr hd(keydb_handle_new(1));
  if (!hd) return ERR_GENERAL;
  int rc = search_secret_block(hd.get(), pub.get());
  if (!rc) {
    kbnode_ptr sec;
    if (keydb_read_found_keyblock(hd.get(), &sec)) return ERR_GENERAL;
    getkey_merge_keyblock_selfsigs(sec.get());
    if (!card_stub_update(sec.get(), fpr1, fpr2, fpr3, serialno)) return 0;
    rc = keydb_update_found_keyblock(hd.get(), sec.get());
    if (rc)
      log_error(_("error writing keyring `%s': %s\n"), keydb_found_resource_name(hd.get()),
                error_code_text(rc));
    return rc;
  }
  if (rc != -1) {
    // A ring that cannot be searched might hold the block: adding one
    // could make a second.
    log_error(_("error reading keyblock: %s\n"), error_code_text(rc));
    return ERR_GENERAL;
  }

  // Declared after `pub`, whose packets its clones share, so released first.
  kbnode_ptr sec = stub_block_from_public(pub.get());
  (void)card_stub_update(sec.get(), fpr1, fpr2, fpr3, serialno);  // a new block is stored anyway
  rc = keydb_locate_writable(hd.get());
  if (rc) {
    log_error(_("no default secret keyring: %s\n"), error_code_text(rc));
    return ERR_GENERAL;
  }
  rc = keydb_store_new_keyblock(hd.get(), sec.get());
  if (rc)
    log_error(_("error writing keyring `%s': %s\n"), keydb_found_resource_name(hd.get()),
              error_code_text(rc));
  return rc;
}

}  // namespace ovk
