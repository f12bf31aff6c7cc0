// The cipher registry and the chaining modes of cipher handles.
#include "crypto/cipher.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "crypto/bithelp.h"
#include "crypto/extension.h"
#include "crypto/random.h"
#include "crypto/registry.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// Keeps the table of cipher descriptors, answers lookups by id or name, and runs ECB, CBC and CFB
// over handles opened from it. cipher_open copies the descriptor's functions into the handle and
// puts the algorithm's state right behind it, so the modes never go back to the table. A handle is
// opened, keyed, given an IV and then used; iv, lastiv and iv_left carry the chaining state from
// call to call. Disabling an id affects cipher_check_algo and the S-number names, but not
// cipher_open.
descriptor_table<cipher_descriptor, MAX_CIPHER_TABLE> cipher_table(setup_cipher_table);
// Filled from the front; the first zero ends the list, so entries must stay without gaps.
int disabled_algos[MAX_CIPHER_TABLE];

struct cipher_module {
  int algo;
  cipher_get_info_fn get_info;
  const cipher_fast_paths* fast;  // NULL: none
};

// The order in which lookups meet the ciphers; the IDEA plug-in comes last.
constexpr cipher_module builtins[] = {
    {CIPHER_ALGO_AES, aes_get_info, &aes_fast_paths},
    {CIPHER_ALGO_AES192, aes_get_info, &aes_fast_paths},
    {CIPHER_ALGO_AES256, aes_get_info, &aes_fast_paths},
    {CIPHER_ALGO_TWOFISH, twofish_get_info, &twofish_fast_paths},
    {CIPHER_ALGO_BLOWFISH, blowfish_get_info, &blowfish_fast_paths},
    {CIPHER_ALGO_CAST5, cast5_get_info, &cast5_fast_paths},
    {CIPHER_ALGO_3DES, des_get_info, &des_fast_paths},
    {CIPHER_ALGO_CAMELLIA128, camellia_get_info, &camellia_fast_paths},
    {CIPHER_ALGO_CAMELLIA192, camellia_get_info, &camellia_fast_paths},
    {CIPHER_ALGO_CAMELLIA256, camellia_get_info, &camellia_fast_paths},
};
constexpr cipher_module idea_plugin = {CIPHER_ALGO_IDEA, extension_idea_get_info, nullptr};

void add_module(const cipher_module& m, bool optional) {
  cipher_descriptor& d = cipher_table.slot(m.algo);
  // The descriptor is written straight into its slot. A get-info that refuses, as the 3DES one
  // does after a failed self-test, leaves a NULL name there when add() is called.
  d.name = m.get_info(m.algo, &d.keylen, &d.blocksize, &d.contextsize, &d.setkey, &d.encrypt,
                      &d.decrypt);
  if (m.fast) {
    d.cfb_encrypt_blocks = m.fast->cfb_encrypt_blocks;
    d.cfb_decrypt_blocks = m.fast->cfb_decrypt_blocks;
  }
  cipher_table.add("setup_cipher_table", optional);
}

const cipher_descriptor* find_descriptor(int algo) { return cipher_table.find(algo); }

bool is_disabled(int algo) {
  for (int a : disabled_algos) {
    if (!a) break;
    if (a == algo) return true;
  }
  return false;
}

// The whole rest of `text` is an optionally signed decimal number, after
// optional white space.
bool parse_decimal(const char* text, int* value) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) p++;
  if (*p == '+' || *p == '-') p++;
  // Without this check an empty text would pass as 0, because strtol then converts nothing and
  // leaves end on the terminator.
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // Trailing text is refused here, and a number too large for long is refused too, since strtol
  // clamps it to a limit far outside these bounds.
  if (*end || v < -1000000 || v > 1000000) return false;
  *value = static_cast<int>(v);
  return true;
}

// ---- modes ----

void ecb_crypt(cipher_handle* h, cipher_block_fn fn, unsigned char* out, const unsigned char* in,
               size_t n) {
  const unsigned b = h->blocksize;
  if (n % b) log_bug_here();
  for (size_t i = 0; i < n; i += b) fn(cipher_context(h), out + i, in + i);
}

void cbc_encrypt(cipher_handle* h, unsigned char* out, const unsigned char* in, size_t n) {
  const unsigned b = h->blocksize;
  if (n % b) log_bug_here();
  for (size_t i = 0; i < n; i += b) {
    // out doubles as work space, so the plaintext needs no extra buffer; the copy in iv lets the
    // next call continue the chain.
    xor_bytes(out + i, in + i, h->iv, b);
    h->encrypt(cipher_context(h), out + i, out + i);
    std::memcpy(h->iv, out + i, b);
  }
}

void cbc_decrypt(cipher_handle* h, unsigned char* out, const unsigned char* in, size_t n) {
  const unsigned b = h->blocksize;
  if (n % b) log_bug_here();
  for (size_t i = 0; i < n; i += b) {
    // Saved first because out may be in: the decryption would then overwrite the ciphertext that
    // the next block needs as its iv.
    std::memcpy(h->lastiv, in + i, b);
    h->decrypt(cipher_context(h), out + i, in + i);
    xor_bytes(out + i, out + i, h->iv, b);
    std::memcpy(h->iv, h->lastiv, b);
  }
}

// Applies k bytes of key stream at position p of the register.
inline void apply_encrypt(unsigned char* iv, unsigned char* out, const unsigned char* in,
                          size_t k) {
  // Key stream XOR plaintext is the ciphertext, so the register gets its new content and the
  // output from the same bytes.
  xor_bytes(iv, iv, in, k);
  std::memcpy(out, iv, k);
}

inline void apply_decrypt(unsigned char* iv, unsigned char* out, const unsigned char* in,
                          size_t k) {
  unsigned char c[MAX_BLOCKSIZE];
  // The copy keeps the ciphertext for the register when out equals in; k never exceeds one block.
  std::memcpy(c, in, k);
  xor_bytes(out, c, iv, k);
  std::memcpy(iv, c, k);
}

// Uses up leftover key stream, then whole blocks, then a partial tail. With b = 16, iv_left = 5
// and n = 60, the leftover covers 5 bytes, a bulk path takes 3 blocks (48 bytes), and the tail of
// 7 leaves iv_left = 9.
template <bool decrypt>
void cfb_crypt(cipher_handle* h, unsigned char* out, const unsigned char* in, size_t n) {
  const size_t b = h->blocksize;
  constexpr auto apply = decrypt ? apply_decrypt : apply_encrypt;
  void* ctx = cipher_context(h);
  if (!n) return;
  // The unused key stream sits at the end of iv: with b = 8 and iv_left = 3 it starts at byte 5.
  if (n <= static_cast<size_t>(h->iv_left)) {
    apply(h->iv + b - h->iv_left, out, in, n);
    h->iv_left -= static_cast<int>(n);
    return;
  }
  if (h->iv_left) {
    size_t k = static_cast<size_t>(h->iv_left);
    apply(h->iv + b - k, out, in, k);
    h->iv_left = 0;
    in += k;
    out += k;
    n -= k;
  }
  if (n >= 2 * b) {
    cipher_cfb_blocks_fn bulk = decrypt ? h->cfb_decrypt_blocks : h->cfb_encrypt_blocks;
    if (bulk) {
      // Every whole block at once. lastiv then keeps an older register,
      // which resync never reads: iv_left is 0 unless the tail below runs,
      // and the tail saves the register itself.
      size_t blocks = n / b;
      bulk(ctx, h->iv, out, in, blocks);
      in += blocks * b;
      out += blocks * b;
      n -= blocks * b;
    } else {
      // Stops with between b and 2b - 1 bytes left for the steps below.
      while (n >= 2 * b) {
        // Both directions run the block encryption, since CFB decryption needs the same key
        // stream.
        h->encrypt(ctx, h->iv, h->iv);
        apply(h->iv, out, in, b);
        in += b;
        out += b;
        n -= b;
      }
    }
  }
  if (n >= b) {
    std::memcpy(h->lastiv, h->iv, b);
    h->encrypt(ctx, h->iv, h->iv);
    apply(h->iv, out, in, b);
    in += b;
    out += b;
    n -= b;
  }
  if (n) {
    // Keeps the previous b ciphertext bytes; cipher_resync needs them to complete a register that
    // has received only n new ones.
    std::memcpy(h->lastiv, h->iv, b);
    h->encrypt(ctx, h->iv, h->iv);
    h->iv_left = static_cast<int>(b - n);
    apply(h->iv, out, in, n);
  }
}

}  // namespace

// ---- registry ----

void setup_cipher_table() {
  cipher_table.begin_fill();
  for (const auto& m : builtins) add_module(m, false);
  add_module(idea_plugin, true);
}

int cipher_check_algo(int algo) {
  if (find_descriptor(algo) && !is_disabled(algo)) return 0;
  return ERR_UNKNOWN_CIPHER_ALGORITHM;
}

unsigned cipher_algo_blocksize(int algo) {
  const cipher_descriptor* d = find_descriptor(algo);
  if (!d) log_bug("cipher %d not found\n", algo);
  if (!d->blocksize) log_bug("cipher %d w/o blocksize\n", algo);
  return d->blocksize;
}

unsigned cipher_algo_keylen(int algo) {
  const cipher_descriptor* d = find_descriptor(algo);
  if (!d) log_bug("cipher %d not found\n", algo);
  if (!d->keylen) log_bug("cipher %d w/o key length\n", algo);
  return d->keylen;
}

const char* cipher_algo_name(int algo) {
  const cipher_descriptor* d = find_descriptor(algo);
  return d ? d->name : nullptr;
}

int cipher_name_to_algo(const char* name) {
  if (!name) return 0;
  if (*name == 'R' || *name == 'r') {
    if (!ascii_strcasecmp(name, "RIJNDAEL"))
      name = "AES";
    else if (!ascii_strcasecmp(name, "RIJNDAEL192"))
      name = "AES192";
    else if (!ascii_strcasecmp(name, "RIJNDAEL256"))
      name = "AES256";
  }
  // A registered name is answered even for a disabled id, whereas the S form below requires an
  // enabled one: "S9" gives 9 only while AES256 is enabled.
  if (const cipher_descriptor* d = cipher_table.find_name(name)) return d->algo;
  int number;
  if ((*name == 'S' || *name == 's') && parse_decimal(name + 1, &number) &&
      !cipher_check_algo(number))
    return number;
  return 0;
}

void cipher_disable_algo(int algo) {
  for (int& slot : disabled_algos) {
    // An id already listed is found before the first free slot, so disabling it again takes no
    // room.
    if (!slot || slot == algo) {
      slot = algo;
      return;
    }
  }
  log_fatal(_("can't disable cipher algo %d: table full\n"), algo);
}

// ---- handles ----

cipher_handle* cipher_open(int algo, int mode, int secure) {
  fast_random_poll();
  const cipher_descriptor* d = find_descriptor(algo);
  if (!d) log_fatal("cipher_open: algorithm %d not available\n", algo);
  // One zeroed block holds both parts. The handle's size is a multiple of 8, so the state behind
  // it is aligned like the handle, and iv and iv_left start at zero.
  size_t size = sizeof(cipher_handle) + d->contextsize;
  auto* h = static_cast<cipher_handle*>(secure ? xmalloc_secure_zeroed(size) : xmalloc_zeroed(size));
  h->algo = algo;
  h->blocksize = d->blocksize;
  h->setkey = d->setkey;
  h->encrypt = d->encrypt;
  h->decrypt = d->decrypt;
  h->cfb_encrypt_blocks = d->cfb_encrypt_blocks;
  h->cfb_decrypt_blocks = d->cfb_decrypt_blocks;
  if (mode == CIPHER_MODE_AUTO_CFB)
    mode = algo >= 100 ? CIPHER_MODE_CFB : CIPHER_MODE_CFB_RESYNC;
  h->mode = mode;
  return h;
}

int cipher_setkey(cipher_handle* h, const unsigned char* key, unsigned keylen) {
  // The chaining state is left alone; call cipher_setiv to restart it after a key change.
  return h->setkey(cipher_context(h), key, keylen);
}

void cipher_setiv(cipher_handle* h, const unsigned char* iv, unsigned ivlen) {
  std::memset(h->iv, 0, h->blocksize);
  if (iv) {
    if (ivlen != h->blocksize)
      log_info("WARNING: cipher_setiv: ivlen=%u blklen=%u\n", ivlen, h->blocksize);
    std::memcpy(h->iv, iv, ivlen < h->blocksize ? ivlen : h->blocksize);
  }
  h->iv_left = 0;
}

void cipher_resync(cipher_handle* h) {
  if (h->mode != CIPHER_MODE_CFB_RESYNC || !h->iv_left) return;
  const unsigned b = h->blocksize;
  const unsigned u = static_cast<unsigned>(h->iv_left);
  // With b = 8, ten bytes after cipher_setiv leave C9 C10 at the front of iv, C1 to C8 in lastiv
  // and u = 6. The move puts C9 C10 at the end and the copy puts C3 to C8 before them. The move
  // must come first, as the copy overwrites the front.
  std::memmove(h->iv + u, h->iv, b - u);
  std::memcpy(h->iv, h->lastiv + b - u, u);
  h->iv_left = 0;
}

void cipher_encrypt(cipher_handle* h, unsigned char* out, const unsigned char* in, size_t n) {
  switch (h->mode) {
    case CIPHER_MODE_ECB: ecb_crypt(h, h->encrypt, out, in, n); break;
    case CIPHER_MODE_CBC: cbc_encrypt(h, out, in, n); break;
    case CIPHER_MODE_CFB:
    case CIPHER_MODE_CFB_RESYNC: cfb_crypt<false>(h, out, in, n); break;
    default: log_fatal("cipher_encrypt: invalid mode %d\n", h->mode);
  }
}

void cipher_decrypt(cipher_handle* h, unsigned char* out, const unsigned char* in, size_t n) {
  switch (h->mode) {
    case CIPHER_MODE_ECB: ecb_crypt(h, h->decrypt, out, in, n); break;
    case CIPHER_MODE_CBC: cbc_decrypt(h, out, in, n); break;
    case CIPHER_MODE_CFB:
    case CIPHER_MODE_CFB_RESYNC: cfb_crypt<true>(h, out, in, n); break;
    default: log_fatal("cipher_decrypt: invalid mode %d\n", h->mode);
  }
}

void cipher_close(cipher_handle* h) { xfree(h); }

void cipher_test_reset() {
  // Handles already open keep working, as they hold their own copies of the functions.
  cipher_table.reset();
  std::memset(disabled_algos, 0, sizeof disabled_algos);
}

}  // namespace ovk
