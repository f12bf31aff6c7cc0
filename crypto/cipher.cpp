// The cipher registry and the chaining modes of cipher handles.
#include "crypto/cipher.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "crypto/aes.h"
#include "crypto/bithelp.h"
#include "crypto/blowfish.h"
#include "crypto/camellia.h"
#include "crypto/cast5.h"
#include "crypto/des.h"
#include "crypto/extension.h"
#include "crypto/random.h"
#include "crypto/twofish.h"
#include "platform/platform.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

cipher_descriptor cipher_table[MAX_CIPHER_TABLE];
bool table_filled = false;
int disabled_algos[MAX_CIPHER_TABLE];

struct builtin {
  int algo;
  cipher_get_info_fn get_info;
};

// The order in which lookups meet the ciphers.
constexpr builtin builtins[] = {
    {CIPHER_ALGO_AES, aes_get_info},           {CIPHER_ALGO_AES192, aes_get_info},
    {CIPHER_ALGO_AES256, aes_get_info},        {CIPHER_ALGO_TWOFISH, twofish_get_info},
    {CIPHER_ALGO_BLOWFISH, blowfish_get_info}, {CIPHER_ALGO_CAST5, cast5_get_info},
    {CIPHER_ALGO_3DES, des_get_info},          {CIPHER_ALGO_CAMELLIA128, camellia_get_info},
    {CIPHER_ALGO_CAMELLIA192, camellia_get_info}, {CIPHER_ALGO_CAMELLIA256, camellia_get_info},
};

bool fill_descriptor(cipher_descriptor& d, int algo, cipher_get_info_fn get_info) {
  d.algo = algo;
  d.name = get_info(algo, &d.keylen, &d.blocksize, &d.contextsize, &d.setkey, &d.encrypt,
                    &d.decrypt);
  return d.name != nullptr;
}

// Scans the table; fills it when the id is not found and it has not been
// filled yet.
const cipher_descriptor* find_descriptor(int algo) {
  for (int pass = 0; pass < 2; pass++) {
    for (const auto& d : cipher_table) {
      if (!d.name) break;
      if (d.algo == algo) return &d;
    }
    if (table_filled) break;
    setup_cipher_table();
    table_filled = true;
  }
  return nullptr;
}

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
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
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
    xor_bytes(out + i, in + i, h->iv, b);
    h->encrypt(cipher_context(h), out + i, out + i);
    std::memcpy(h->iv, out + i, b);
  }
}

void cbc_decrypt(cipher_handle* h, unsigned char* out, const unsigned char* in, size_t n) {
  const unsigned b = h->blocksize;
  if (n % b) log_bug_here();
  for (size_t i = 0; i < n; i += b) {
    std::memcpy(h->lastiv, in + i, b);
    h->decrypt(cipher_context(h), out + i, in + i);
    xor_bytes(out + i, out + i, h->iv, b);
    std::memcpy(h->iv, h->lastiv, b);
  }
}

// Applies k bytes of key stream at position p of the register.
inline void apply_encrypt(unsigned char* iv, unsigned char* out, const unsigned char* in,
                          size_t k) {
  xor_bytes(iv, iv, in, k);
  std::memcpy(out, iv, k);
}

inline void apply_decrypt(unsigned char* iv, unsigned char* out, const unsigned char* in,
                          size_t k) {
  unsigned char c[MAX_BLOCKSIZE];
  std::memcpy(c, in, k);
  xor_bytes(out, c, iv, k);
  std::memcpy(iv, c, k);
}

bool is_aes(int algo) {
  return algo == CIPHER_ALGO_AES || algo == CIPHER_ALGO_AES192 || algo == CIPHER_ALGO_AES256;
}

// Blocks decrypted per pass of the bulk path for the other ciphers: their
// key streams come from ciphertext only, so the block encryptions of one
// pass do not wait for each other.
constexpr size_t CFB_LANES = 8;

void cfb_crypt(cipher_handle* h, unsigned char* out, const unsigned char* in, size_t n,
               bool decrypt) {
  const size_t b = h->blocksize;
  auto apply = decrypt ? apply_decrypt : apply_encrypt;
  void* ctx = cipher_context(h);
  if (!n) return;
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
    if (is_aes(h->algo)) {
      size_t blocks = n / b;
      if (decrypt)
        aes_cfb_decrypt_blocks(ctx, h->iv, out, in, blocks);
      else
        aes_cfb_encrypt_blocks(ctx, h->iv, out, in, blocks);
      in += blocks * b;
      out += blocks * b;
      n -= blocks * b;
    } else if (decrypt) {
      // Stops with between b and 2b - 1 bytes left, as the one-block loop.
      unsigned char stream[CFB_LANES * MAX_BLOCKSIZE];
      while (n >= 2 * b) {
        size_t lanes = (n - b) / b;
        if (lanes > CFB_LANES) lanes = CFB_LANES;
        h->encrypt(ctx, stream, h->iv);
        for (size_t j = 1; j < lanes; j++) h->encrypt(ctx, stream + j * b, in + (j - 1) * b);
        std::memcpy(h->iv, in + (lanes - 1) * b, b);
        xor_bytes(out, in, stream, lanes * b);
        in += lanes * b;
        out += lanes * b;
        n -= lanes * b;
      }
      wipememory(stream, sizeof stream);
    } else {
      while (n >= 2 * b) {
        h->encrypt(ctx, h->iv, h->iv);
        apply_encrypt(h->iv, out, in, b);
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
    std::memcpy(h->lastiv, h->iv, b);
    h->encrypt(ctx, h->iv, h->iv);
    h->iv_left = static_cast<int>(b - n);
    apply(h->iv, out, in, n);
  }
}

}  // namespace

// ---- registry ----

void setup_cipher_table() {
  int i = 0;
  for (const auto& b : builtins) {
    if (!fill_descriptor(cipher_table[i], b.algo, b.get_info)) log_bug_here();
    i++;
  }
  fill_descriptor(cipher_table[i], CIPHER_ALGO_IDEA, extension_idea_get_info);
  for (i++; i < MAX_CIPHER_TABLE; i++) cipher_table[i].name = nullptr;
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
  for (int pass = 0; pass < 2; pass++) {
    for (const auto& d : cipher_table) {
      if (!d.name) break;
      if (!ascii_strcasecmp(d.name, name)) return d.algo;
    }
    if (table_filled) break;
    setup_cipher_table();
    table_filled = true;
  }
  int number;
  if ((*name == 'S' || *name == 's') && parse_decimal(name + 1, &number) &&
      !cipher_check_algo(number))
    return number;
  return 0;
}

void cipher_disable_algo(int algo) {
  for (int& slot : disabled_algos) {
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
  size_t size = sizeof(cipher_handle) + d->contextsize;
  auto* h = static_cast<cipher_handle*>(secure ? xmalloc_secure_zeroed(size) : xmalloc_zeroed(size));
  h->algo = algo;
  h->blocksize = d->blocksize;
  h->setkey = d->setkey;
  h->encrypt = d->encrypt;
  h->decrypt = d->decrypt;
  if (mode == CIPHER_MODE_AUTO_CFB)
    mode = algo >= 100 ? CIPHER_MODE_CFB : CIPHER_MODE_CFB_RESYNC;
  h->mode = mode;
  return h;
}

int cipher_setkey(cipher_handle* h, const unsigned char* key, unsigned keylen) {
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
  std::memmove(h->iv + u, h->iv, b - u);
  std::memcpy(h->iv, h->lastiv + b - u, u);
  h->iv_left = 0;
}

void cipher_encrypt(cipher_handle* h, unsigned char* out, const unsigned char* in, size_t n) {
  switch (h->mode) {
    case CIPHER_MODE_ECB: ecb_crypt(h, h->encrypt, out, in, n); break;
    case CIPHER_MODE_CBC: cbc_encrypt(h, out, in, n); break;
    case CIPHER_MODE_CFB:
    case CIPHER_MODE_CFB_RESYNC: cfb_crypt(h, out, in, n, false); break;
    default: log_fatal("cipher_encrypt: invalid mode %d\n", h->mode);
  }
}

void cipher_decrypt(cipher_handle* h, unsigned char* out, const unsigned char* in, size_t n) {
  switch (h->mode) {
    case CIPHER_MODE_ECB: ecb_crypt(h, h->decrypt, out, in, n); break;
    case CIPHER_MODE_CBC: cbc_decrypt(h, out, in, n); break;
    case CIPHER_MODE_CFB:
    case CIPHER_MODE_CFB_RESYNC: cfb_crypt(h, out, in, n, true); break;
    default: log_fatal("cipher_decrypt: invalid mode %d\n", h->mode);
  }
}

void cipher_close(cipher_handle* h) { xfree(h); }

void cipher_test_reset() {
  std::memset(cipher_table, 0, sizeof cipher_table);
  std::memset(disabled_algos, 0, sizeof disabled_algos);
  table_filled = false;
}

}  // namespace ovk
