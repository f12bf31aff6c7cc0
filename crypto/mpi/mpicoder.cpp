// Byte strings, wire form and hexadecimal text of the integers.
#include "crypto/mpi/mpicoder.h"

#include <cstring>

#include "crypto/mpi/mpi-internal.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// Packs nbytes big-endian bytes, delivered one at a time by `next` (a value
// 0..255, or negative when none is left), into (nbytes + 3) / 4 limbs from
// the top down; the top limb takes the first nbytes mod 4 bytes (4 when that
// is 0). False when `next` ran dry.
template <typename Next>
bool pack_bytes(mpi_limb_t* d, unsigned nbytes, Next next) {
  int nlimbs = static_cast<int>(mpi_bytes_to_nlimbs(nbytes));
  // Number of byte positions in the top limb that stay empty. For nbytes = 5 it is 4 - 1 = 3, so
  // the top limb takes one byte and the limb below it four. The outer modulo turns the 4 that a
  // multiple of 4 would give into 0; without it the top limb would take no byte at all.
  unsigned i = (BYTES_PER_LIMB - nbytes % BYTES_PER_LIMB) % BYTES_PER_LIMB;
  for (int j = nlimbs - 1; j >= 0; j--) {
    mpi_limb_t limb = 0;
    for (; i < BYTES_PER_LIMB; i++) {
      int c = next();
      // Limbs below this one are left unwritten, so a caller that sees false must not use d as a
      // value.
      if (c < 0) return false;
      limb = (limb << 8) | static_cast<mpi_limb_t>(c);
    }
    i = 0;
    d[j] = limb;
  }
  return true;
}

}  // namespace

// nbits and the flags stay as they were; only the limbs, their count and the sign are replaced.
void mpi_set_from_bytes(mpi* a, const void* bytes, unsigned n, int sign) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  unsigned nlimbs = mpi_bytes_to_nlimbs(n);
  mpi_resize(a, nlimbs);
  a->sign = sign;
  // The result can be ignored: an unsigned char is never negative, so this source cannot run dry.
  // The caller guarantees n readable bytes.
  pack_bytes(a->d, n, [&] { return static_cast<int>(*p++); });
  a->nlimbs = static_cast<int>(nlimbs);
}

unsigned char* mpi_get_bytes(const mpi* a, unsigned* n, int* sign, int force_secure) {
  size_t len = static_cast<size_t>(a->nlimbs) * BYTES_PER_LIMB;
  bool secure = force_secure || mpi_is_secure(a);
  // Zero has no limbs, so one byte is requested anyway and the caller still gets a buffer to
  // release with xfree.
  unsigned char* buf = static_cast<unsigned char*>(secure ? xmalloc_secure(len ? len : 1)
                                                          : xmalloc(len ? len : 1));
  unsigned char* p = buf;
  for (int i = a->nlimbs - 1; i >= 0; i--) {
    mpi_limb_t limb = a->d[i];
    *p++ = static_cast<unsigned char>(limb >> 24);
    *p++ = static_cast<unsigned char>(limb >> 16);
    *p++ = static_cast<unsigned char>(limb >> 8);
    *p++ = static_cast<unsigned char>(limb);
  }
  // A single limb 0x00000123 is written as 00 00 01 23; skip becomes 2 and the reported length 2.
  size_t skip = 0;
  while (skip < len && buf[skip] == 0) skip++;
  // The bytes move down instead of the pointer moving up, because the caller frees the start of
  // the allocation. The two ranges can overlap, hence memmove.
  if (skip) std::memmove(buf, buf + skip, len - skip);
  *n = static_cast<unsigned>(len - skip);
  if (sign) *sign = a->sign;
  return buf;
}

unsigned char* mpi_to_bytes(const mpi* a, unsigned* n, int* sign) {
  return mpi_get_bytes(a, n, sign, 0);
}

unsigned char* mpi_to_secure_bytes(const mpi* a, unsigned* n, int* sign) {
  return mpi_get_bytes(a, n, sign, 1);
}

mpi* mpi_decode(iobuf* inp, unsigned* nread, int secure) {
  unsigned budget = *nread;
  unsigned consumed = 0;
  // Reads consumed by reference, so it reports the count reached at the moment of the call,
  // whichever check failed.
  auto too_long = [&] {
    log_error(_("mpi larger than indicated length (%u bytes)\n"), budget);
    *nread = consumed;
    return nullptr;
  };
  // The budget is tested ahead of each read, so a byte belonging to whatever follows the packet is
  // never taken from inp.
  if (!budget) return too_long();
  int c1 = iobuf_get(inp);
  if (c1 < 0) {
    *nread = 0;
    return nullptr;
  }
  consumed = 1;
  if (budget == 1) return too_long();
  int c2 = iobuf_get(inp);
  if (c2 < 0) {
    *nread = 1;
    return nullptr;
  }
  consumed = 2;
  unsigned nbits = (static_cast<unsigned>(c1) << 8) | static_cast<unsigned>(c2);
  // Testing the stated count before allocating bounds the request: 16384 bits are 2048 bytes, or
  // 512 limbs.
  if (nbits > MPI_MAX_WIRE_BITS) {
    log_error(_("mpi too large for this implementation (%u bits)\n"), nbits);
    *nread = consumed;
    return nullptr;
  }
  // Rounds up to whole bytes: 17 bits need (17 + 7) / 8 = 3 bytes, which fit in one limb.
  unsigned nbytes = (nbits + 7) / 8;
  unsigned nlimbs = mpi_bytes_to_nlimbs(nbytes);
  // The owner frees the record on the failure returns below; release() hands it to the caller on
  // success.
  mpi_ptr a(secure ? mpi_alloc_secure(nlimbs) : mpi_alloc(nlimbs));
  a->nbits = nbits;
  bool over_budget = false;
  bool ok = pack_bytes(a->d, nbytes, [&]() -> int {
    if (consumed >= budget) {
      // pack_bytes answers false both for a spent budget and for the end of input; this flag tells
      // the two apart afterwards.
      over_budget = true;
      return -1;
    }
    int c = iobuf_get(inp);
    if (c >= 0) consumed++;
    return c;
  });
  if (!ok) {
    if (over_budget) return too_long();
    // A short magnitude is damage, not a value: nothing may be made up
    // for the missing bytes.
    log_error(_("mpi truncated (%u of %u bytes)\n"), consumed - 2, nbytes);
    *nread = consumed;
    return nullptr;
  }
  // Set only once all limbs are filled; until then the record counts as zero. The top limb may be
  // zero when the stated count has leading zero bits.
  a->nlimbs = static_cast<int>(nlimbs);
  *nread = consumed;
  return a.release();
}

int mpi_encode(iobuf* out, const mpi* a) {
  unsigned nbits = mpi_bit_length_of(a);
  if (nbits > MPI_MAX_WIRE_BITS) log_bug("mpi_encode: mpi too large (%u bits)\n", nbits);
  // A failed write does not stop the later ones, but rc stays nonzero once set, so one failure
  // anywhere yields -1.
  int rc = iobuf_writebyte(out, nbits >> 8);
  if (iobuf_writebyte(out, nbits & 0xFF)) rc = -1;
  unsigned n;
  // Leading zero bytes are stripped here, which makes n agree with the bit count already written.
  // Zero is sent as the two header bytes 00 00 alone.
  unsigned char* bytes = mpi_to_bytes(a, &n, nullptr);
  if (iobuf_write(out, bytes, n)) rc = -1;
  xfree(bytes);
  return rc ? -1 : 0;
}

mpi* mpi_decode_buffer(const unsigned char* buffer, unsigned* length, int secure) {
  unsigned avail = *length;
  if (avail < 2) {
    *length = 0;
    return nullptr;
  }
  unsigned nbits = (static_cast<unsigned>(buffer[0]) << 8) | buffer[1];
  if (nbits > MPI_MAX_WIRE_BITS) {
    log_info(_("mpi too large (%u bits)\n"), nbits);
    *length = 0;
    return nullptr;
  }
  unsigned nbytes = (nbits + 7) / 8;
  // avail is at least 2 here, so the subtraction cannot wrap. With avail = 10 and 72 bits, 9 bytes
  // are wanted and 8 are left; length becomes 11, a value no successful read can give.
  if (nbytes > avail - 2) {
    log_info(_("mpi larger than buffer\n"));
    *length = avail + 1;
    return nullptr;
  }
  unsigned nlimbs = mpi_bytes_to_nlimbs(nbytes);
  mpi* a = secure ? mpi_alloc_secure(nlimbs) : mpi_alloc(nlimbs);
  a->nbits = nbits;
  const unsigned char* p = buffer + 2;
  pack_bytes(a->d, nbytes, [&] { return static_cast<int>(*p++); });
  a->nlimbs = static_cast<int>(nlimbs);
  *length = 2 + nbytes;
  return a;
}

int mpi_print_hex(FILE* fp, const mpi* a, int mode) {
  if (!a) return std::fprintf(fp, "[MPI_NULL]");
  if (!mode) return std::fprintf(fp, "[%u bits]", mpi_bit_length_of(a));
  // Characters written with putc are not counted: -0x1F returns 2, and zero returns 0.
  int n = 0;
  if (a->sign) std::putc('-', fp);
  if (a->nlimbs == 0) {
    std::putc('0', fp);
    return n;
  }
  // Only the top limb goes unpadded. The lower ones need all eight digits to keep their place:
  // limbs 0x1A and 0x5 print as 1A00000005.
  n += std::fprintf(fp, "%lX", static_cast<unsigned long>(a->d[a->nlimbs - 1]));
  for (int i = a->nlimbs - 2; i >= 0; i--)
    n += std::fprintf(fp, "%08lX", static_cast<unsigned long>(a->d[i]));
  return n;
}

void mpi_log_dump(const char* text, const mpi* a) {
  // A secret value shows only its length.
  if (a && (a->flags & MPI_FLAG_SECURE)) {
    // The length is in whole limbs, so a value of three limbs shows as 12 bytes however small its
    // top limb is. A NULL record goes past this branch and prints as [MPI_NULL].
    log_secret_length(text, static_cast<size_t>(mpi_get_nlimbs(a)) * sizeof(mpi_limb_t));
    return;
  }
  log_print_prefix(text);
  FILE* fp = log_get_stream();
  mpi_print_hex(fp, a, 1);
  std::putc('\n', fp);
}

int mpi_parse_hex(mpi* a, const char* text) {
  const char* s = text;
  int sign = 0;
  if (*s == '-') {
    sign = 1;
    s++;
  }
  // The test of s[0] fails first on an empty string, so s[1] is not read past the terminator.
  // Nothing in a has been touched yet.
  if (s[0] != '0' || s[1] != 'x') return 1;
  s += 2;
  unsigned ndigits = static_cast<unsigned>(std::strlen(s));
  // Five digits give (20 + 7) / 8 = 3 bytes. A bare "0x" gives no bytes and no limbs, and is
  // accepted as zero.
  unsigned nbytes = (ndigits * 4 + 7) / 8;
  unsigned nlimbs = mpi_bytes_to_nlimbs(nbytes);
  mpi_resize(a, nlimbs);
  a->nlimbs = static_cast<int>(nlimbs);
  a->sign = sign;
  // An odd number of digits: the first one pairs with an implied "0".
  bool half = ndigits % 2 != 0;
  // For "0xABC" the source delivers 0x0A from the first digit alone, then 0xBC. A negative result
  // from hex_pair_to_byte ends the packing at once.
  bool ok = pack_bytes(a->d, nbytes, [&]() -> int {
    if (half) {
      half = false;
      const char pair[2] = {'0', *s++};
      return hex_pair_to_byte(pair);
    }
    int byte = hex_pair_to_byte(s);
    s += 2;
    return byte;
  });
  if (!ok) {
    // nlimbs was already set above, so the partly filled limbs would otherwise be taken for a
    // value.
    mpi_clear(a);
    return 1;
  }
  return 0;
}

}  // namespace ovk
