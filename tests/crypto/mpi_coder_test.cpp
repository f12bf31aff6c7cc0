// The integer record: life cycle and memory kinds, opaque values, byte
// strings, the wire form read from buffers, hexadecimal text and the debug
// lines.
#include "crypto/mpi/mpicoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/mpi/mpiutil.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "tests/support/capture.h"
#include "tests/support/mpi_values.h"
#include "tests/support/script_filter.h"

namespace ovk {
namespace {

using bytes = std::vector<unsigned char>;
using test::mpi_from_text;
using test::mpi_to_text;

// Shorthand for the text form that most value checks compare, such as "-0x3" for minus three.
std::string txt(const mpi* a) { return mpi_to_text(a); }

// Gives each test a fresh log state and a new secure pool, so that secmem_contains can tell which
// kind of memory a record's limbs or bytes lie in. The death tests are plain TESTs and run without
// this set-up.
class MpiCoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_test_reset();
    // The name becomes the "ovk: " prefix that the expected log lines below spell out.
    log_set_name("ovk");
    secmem_test_reset();
    secmem_init(32768);
  }
  void TearDown() override {
    // The flag is global. Clearing it here keeps a test that left it set from adding debug lines
    // to what later tests capture from stderr.
    mpi_debug_flag = 0;
    secmem_test_reset();
    log_test_reset();
  }
};

// What mpi_print_hex writes, and its count.
std::pair<std::string, int> printed(const mpi* a, int mode) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&buf, &len);
  int n = mpi_print_hex(fp, a, mode);
  // The stream has to be closed before buf and len are read: open_memstream brings them up to date
  // only on a flush or a close. The buffer then belongs to the caller, hence the free below.
  std::fclose(fp);
  std::string s(buf, len);
  std::free(buf);
  return {s, n};
}

TEST_F(MpiCoderTest, AllocationAndCopies) {
  // alloced is the room for limbs and nlimbs the number in use, so a new record has room for three
  // and still counts none.
  mpi_ptr a(mpi_alloc(3));
  EXPECT_EQ(a->alloced, 3);
  EXPECT_EQ(a->nlimbs, 0);
  EXPECT_EQ(a->flags, 0u);
  EXPECT_FALSE(secmem_contains(a->d));
  // No room asked for means no limb pointer at all. This record is kept for the resize further
  // down, which has to start from null.
  mpi_ptr empty(mpi_alloc(0));
  EXPECT_EQ(empty->d, nullptr);

  mpi_ptr s(mpi_alloc_secure(2));
  EXPECT_EQ(s->flags, MPI_FLAG_SECURE);
  EXPECT_TRUE(secmem_contains(s->d));
  mpi_ptr s0(mpi_alloc_secure(0));
  EXPECT_EQ(s0->flags, MPI_FLAG_SECURE);

  // Zero is a record with no limbs in use, although one is allocated; a nonzero word uses that one
  // limb.
  mpi_ptr z(mpi_alloc_set_ui(0)), five(mpi_alloc_set_ui(5));
  EXPECT_EQ(z->nlimbs, 0);
  EXPECT_EQ(z->alloced, 1);
  EXPECT_EQ(five->nlimbs, 1);
  EXPECT_EQ(five->d[0], 5u);

  mpi_ptr secret = mpi_from_text("-0x123456789ABCDEF01", true);
  // A marker that differs from the value's real length of 65 bits, so the check below shows that
  // the copy takes the field over and does not work it out again.
  secret->nbits = 77;
  mpi_ptr copy(mpi_copy(secret.get()));
  EXPECT_EQ(txt(copy.get()), "-0x123456789ABCDEF01");
  // The copy gets just as much room as the value uses, without spare limbs.
  EXPECT_EQ(copy->alloced, copy->nlimbs);
  EXPECT_EQ(copy->nbits, 77u);
  EXPECT_EQ(copy->flags, MPI_FLAG_SECURE);
  EXPECT_TRUE(secmem_contains(copy->d));
  // Same size and memory kind as the model, but no value: room for the model's used limbs, with
  // none in use.
  mpi_ptr like(mpi_alloc_like(secret.get()));
  EXPECT_EQ(like->nlimbs, 0);
  EXPECT_EQ(like->alloced, secret->nlimbs);
  EXPECT_TRUE(secmem_contains(like->d));
  EXPECT_EQ(mpi_copy(nullptr), nullptr);
  EXPECT_EQ(mpi_alloc_like(nullptr), nullptr);
  mpi_free(nullptr);

  mpi_ptr x = mpi_from_text("0x1111111122222222"), y = mpi_from_text("-3");
  // The values have different signs and limb counts (two limbs against one), so a swap that missed
  // a field would show in the text.
  mpi_swap(x.get(), y.get());
  EXPECT_EQ(txt(x.get()), "-0x3");
  EXPECT_EQ(txt(y.get()), "0x1111111122222222");

  // Growing keeps the value; a record without limbs gets zeroed ones.
  mpi_resize(y.get(), 40);
  EXPECT_EQ(y->alloced, 40);
  EXPECT_EQ(txt(y.get()), "0x1111111122222222");
  mpi_resize(empty.get(), 4);
  for (int i = 0; i < 4; i++) EXPECT_EQ(empty->d[i], 0u);

  mpi_ptr moved = mpi_from_text("0xABCDEF0123456789");
  mpi_move_to_secure(moved.get());
  EXPECT_EQ(moved->flags, MPI_FLAG_SECURE);
  EXPECT_TRUE(secmem_contains(moved->d));
  EXPECT_EQ(txt(moved.get()), "0xABCDEF0123456789");

  // The record takes over this very block rather than a copy, so the test must not free it, and
  // alloced has to be given the block's true size.
  mpi_limb_t* space = mpi_alloc_limb_space(6, 0);
  mpi_assign_limb_space(x.get(), space, 6);
  EXPECT_EQ(x->d, space);
  EXPECT_EQ(x->alloced, 6);
}

TEST_F(MpiCoderTest, ClearAndSetKeepTheMemoryKind) {
  mpi_ptr s = mpi_from_text("0x1234567812345678", true);
  mpi_clear(s.get());
  EXPECT_EQ(s->nlimbs, 0);
  EXPECT_EQ(s->flags, MPI_FLAG_SECURE);
  mpi_set_ui(s.get(), 9);
  EXPECT_EQ(s->flags, MPI_FLAG_SECURE);
  // A one and 200 zero digits make 801 bits, or 26 limbs of 32 bits, while s started with two.
  // Setting it forces new limbs, and these must come from the secure pool as well, although the
  // source is an ordinary value.
  mpi_ptr big = mpi_from_text("0x1" + std::string(200, '0'));
  mpi_set(s.get(), big.get());
  EXPECT_EQ(s->flags, MPI_FLAG_SECURE);
  EXPECT_TRUE(secmem_contains(s->d));
  EXPECT_EQ(txt(s.get()), txt(big.get()));
  // Setting a record from itself must leave the value whole.
  mpi_set(s.get(), s.get());
  EXPECT_EQ(txt(s.get()), txt(big.get()));

  mpi_ptr p = mpi_from_text("7");
  // A stated bit count would be stale once the value changes, so mpi_set_ui has to put it back to
  // 0.
  p->nbits = 3;
  mpi_set_ui(p.get(), 0x12345678);
  EXPECT_EQ(p->nbits, 0u);
  EXPECT_EQ(txt(p.get()), "0x12345678");
}

TEST_F(MpiCoderTest, OpaqueValues) {
  // The block must come from the heap, since the record takes it over and releases it at the end;
  // it is not copied, as the pointer checks below show.
  char* data = static_cast<char*>(xmalloc(5));
  std::memcpy(data, "abcde", 5);
  // A null first argument asks for a new record.
  mpi* a = mpi_set_opaque(nullptr, data, 5);
  EXPECT_EQ(a->flags, MPI_FLAG_OPAQUE);
  EXPECT_EQ(a->nlimbs, 0);
  unsigned len = 0;
  EXPECT_EQ(mpi_get_opaque(a, &len), data);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(mpi_get_opaque(a, nullptr), data);
  // Starts at a value no case yields, so that a length left unwritten would be noticed.
  unsigned bits = 99;
  // From here owner releases the record; a stays in use as a plain pointer to it.
  mpi_ptr owner(a);
  // An opaque value has no limbs, so as a number it is 0 bits long, whatever the length of its
  // data.
  EXPECT_EQ(mpi_bit_length(a), 0u);
  EXPECT_EQ(printed(a, 0).first, "[0 bits]");

  // Copies own their bytes; a secret record's copy stays in the pool.
  mpi_ptr c(mpi_copy(a)), l(mpi_alloc_like(a));
  // For opaque data mpi_alloc_like behaves like a copy: the bytes come along, whereas for a number
  // it gives only empty room.
  for (const mpi* x : {c.get(), l.get()}) {
    ASSERT_EQ(x->flags, MPI_FLAG_OPAQUE);
    EXPECT_NE(x->d, a->d);
    EXPECT_EQ(std::memcmp(x->d, "abcde", 5), 0);
  }
  void* sdata = xmalloc_secure(3);
  std::memcpy(sdata, "xyz", 3);
  mpi_ptr so(mpi_set_opaque(nullptr, sdata, 3));
  mpi_ptr sc(mpi_copy(so.get()));
  EXPECT_TRUE(secmem_contains(sc->d));

  // mpi_set from an opaque value takes a copy of the bytes, so that both
  // records can be released; setting a number afterwards drops the data.
  mpi_ptr w = mpi_from_text("0x1234567890");
  mpi_set(w.get(), a);
  // Only the opaque bit is tested here; the full flag word is compared after the number is set
  // below.
  EXPECT_EQ(w->flags & MPI_FLAG_OPAQUE, MPI_FLAG_OPAQUE);
  EXPECT_NE(w->d, a->d);
  void* wd = mpi_get_opaque(w.get(), &bits);
  EXPECT_EQ(bits, 5u);
  EXPECT_EQ(std::memcmp(wd, "abcde", 5), 0);
  // Writes to the source's block, which its record still holds. The copy must not change with it.
  data[0] = 'Z';
  EXPECT_EQ(std::memcmp(wd, "abcde", 5), 0);
  // Here the source is ordinary and the destination secret: the destination's kind decides, so the
  // copied bytes go to the pool.
  mpi_ptr secret_w(mpi_alloc_secure(2));
  mpi_set(secret_w.get(), a);
  EXPECT_TRUE(secmem_contains(secret_w->d));
  mpi_ptr n = mpi_from_text("0x99");
  mpi_set(w.get(), n.get());
  EXPECT_EQ(w->flags, 0u);
  EXPECT_EQ(txt(w.get()), "0x99");

  // Making a number opaque releases its limbs and drops the secure flag.
  mpi_ptr s = mpi_from_text("0x55", true);
  mpi_set_opaque(s.get(), xmalloc(1), 1);
  EXPECT_EQ(s->flags, MPI_FLAG_OPAQUE);
  // For opaque data nbits holds the length in bytes, not bits: 1 for the single byte given.
  EXPECT_EQ(s->nbits, 1u);
}

TEST(MpiCoderDeathTest, InternalErrors) {
  // The statement runs in a child process, so the abort and the record with the bad flag do not
  // touch this one. The second argument is a pattern searched for in the child's stderr.
  EXPECT_DEATH(
      {
        mpi* a = mpi_alloc(1);
        a->flags = 8;
        mpi_free(a);
      },
      "invalid flag value in mpi");
  EXPECT_DEATH(
      {
        mpi_ptr a(mpi_alloc(1));
        mpi_get_opaque(a.get(), nullptr);
      },
      "mpi_get_opaque on normal mpi");
}

TEST_F(MpiCoderTest, ByteStrings) {
  // nlimbs follows from the input's length, leading zero bytes included, at four bytes a limb: six
  // bytes 00 00 00 00 00 FF give two limbs although the value 0xFF needs one.
  struct from_case {
    bytes in;
    int nlimbs;
    const char* value;
  };
  for (const from_case& c :
       {from_case{{}, 0, "0x0"}, from_case{{0x01}, 1, "0x1"}, from_case{{0x00, 0x00, 0x7F}, 1, "0x7F"},
        from_case{{1, 2, 3, 4}, 1, "0x1020304"}, from_case{{1, 2, 3, 4, 5}, 2, "0x102030405"},
        from_case{{0, 0, 0, 0, 0, 0xFF}, 2, "0xFF"},
        from_case{{0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0x01}, 3,
                  "0xFEDCBA987654321001"}}) {
    SCOPED_TRACE(c.value);
    mpi_ptr a(mpi_alloc(0));
    // A marker: setting from bytes must leave nbits alone.
    a->nbits = 5;
    mpi_set_from_bytes(a.get(), c.in.data(), static_cast<unsigned>(c.in.size()), 1);
    EXPECT_EQ(a->nlimbs, c.nlimbs);
    EXPECT_EQ(a->nbits, 5u);
    EXPECT_EQ(a->sign, 1);
    // The sign is stored as passed, even for an empty input. It is cleared so that the text can be
    // compared without a minus.
    a->sign = 0;
    EXPECT_EQ(txt(a.get()), c.value);

    // Back to bytes: the magnitude without leading zero bytes.
    unsigned n = 99;
    int sign = 7;
    xptr<unsigned char> out(mpi_to_bytes(a.get(), &n, &sign));
    // Counts the input's leading zero bytes to get the expected output: 00 00 7F skips two and
    // leaves 7F, and an empty input leaves nothing.
    size_t skip = 0;
    while (skip < c.in.size() && c.in[skip] == 0) skip++;
    EXPECT_EQ(bytes(out.get(), out.get() + n), bytes(c.in.begin() + static_cast<long>(skip), c.in.end()));
    EXPECT_EQ(sign, 0);
    EXPECT_FALSE(secmem_contains(out.get()));
  }
  mpi_ptr s = mpi_from_text("-0x0102", true);
  unsigned n = 0;
  int sign = 0;
  xptr<unsigned char> out(mpi_to_bytes(s.get(), &n, &sign));
  EXPECT_TRUE(secmem_contains(out.get())) << "a secret value's bytes";
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(sign, 1);
  mpi_ptr p = mpi_from_text("0x0102");
  // The value is an ordinary one, so it is the function and not the record that puts these bytes
  // in the pool. The sign may be left out with a null pointer.
  xptr<unsigned char> forced(mpi_to_secure_bytes(p.get(), &n, nullptr));
  EXPECT_TRUE(secmem_contains(forced.get()));
  EXPECT_EQ(bytes(forced.get(), forced.get() + n), (bytes{1, 2}));
}

// Reading the wire form from a buffer: the bit count as stated, the limit,
// short buffers, and what is consumed.
TEST_F(MpiCoderTest, WireFormFromBuffers) {
  // The wire form is a bit count in two bytes, high byte first, then the magnitude in (bits + 7) /
  // 8 bytes: 00 09 states nine bits, so 01 FF follows. `consumed` is what length holds after the
  // call.
  struct wire_case {
    const char* what;
    bytes in;
    bool ok;
    unsigned nbits;
    const char* value;
    unsigned consumed;
    const char* log;
  };
  // 0x4000 states 16384 bits, the limit, in 2048 bytes; 0x4001 is one bit over and needs 2049. The
  // truncated input states 0x20 = 32 bits, or four bytes, and has three. For that one length comes
  // back as 2 + 4 = 6, more than the five bytes given, so after a failure it is no count of bytes
  // present.
  bytes max(2 + 2048, 0xAB), over(2 + 2049, 0xAB), truncated{0x00, 0x20, 1, 2, 3};
  max[0] = 0x40, max[1] = 0x00;
  over[0] = 0x40, over[1] = 0x01;
  for (const wire_case& c : std::vector<wire_case>{
           {"zero", {0, 0}, true, 0, "0x0", 2, ""},
           {"nine bits", {0x00, 0x09, 0x01, 0xFF}, true, 9, "0x1FF", 4, ""},
           {"overstated count", {0x00, 0x10, 0x00, 0xFF}, true, 16, "0xFF", 4, ""},
           {"bytes after it", {0x00, 0x08, 0x80, 0x01, 0x02}, true, 8, "0x80", 3, ""},
           {"largest", max, true, 16384, nullptr, 2050, ""},
           {"too large", over, false, 0, nullptr, 0, "ovk: mpi too large (16385 bits)\n"},
           {"no header", {0x00}, false, 0, nullptr, 0, ""},
           {"ends inside", truncated, false, 0, nullptr, 6, "ovk: mpi larger than buffer\n"}}) {
    SCOPED_TRACE(c.what);
    unsigned length = static_cast<unsigned>(c.in.size());
    test::fd_capture err(2);
    mpi_ptr a(mpi_decode_buffer(c.in.data(), &length, 0));
    EXPECT_EQ(err.release(), c.log);
    EXPECT_EQ(length, c.consumed);
    EXPECT_EQ(log_get_error_count(0), 0) << "informational only";
    ASSERT_EQ(a != nullptr, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a->nbits, c.nbits);
    EXPECT_EQ(a->sign, 0);
    // Room is counted from the stated length, so leading zero bytes can leave zero limbs on top.
    EXPECT_EQ(a->nlimbs, static_cast<int>(mpi_bytes_to_nlimbs((c.nbits + 7) / 8)));
    if (c.value) {
      EXPECT_EQ(txt(a.get()), c.value);
    }
  }
  // 0x0011 states 17 bits, which take three bytes.
  bytes key{0x00, 0x11, 0x01, 0x02, 0x03};
  unsigned length = 5;
  mpi_ptr s(mpi_decode_buffer(key.data(), &length, 1));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->flags, MPI_FLAG_SECURE);
  EXPECT_TRUE(secmem_contains(s->d));
  EXPECT_EQ(txt(s.get()), "0x10203");
}

// Reading the wire form from an I/O buffer within a byte budget: what is
// consumed, what is logged, and what is left for the next reader.
TEST_F(MpiCoderTest, WireFormFromStreams) {
  // `tail`: a byte follows the case's input and must be left unread.
  struct stream_case {
    const char* what;
    std::string in;
    bool tail;
    // Goes in through nread as the most bytes that may be read, header included; the same variable
    // comes back as the number read.
    unsigned budget;
    bool ok;
    unsigned nbits;
    const char* value;  // NULL: not compared
    unsigned nread;
    const char* log;
  };
  // The explicit length is needed because the header contains a zero byte, at which a plain C
  // string would end.
  std::string max = std::string("\x40\x00", 2) + std::string(2048, '\x5A');
  for (const stream_case& c : std::vector<stream_case>{
           {"zero", std::string("\0\0", 2), true, 10, true, 0, "0x0", 2, ""},
           {"nine bits", std::string("\x00\x09\x01\xFF", 4), true, 4, true, 9, "0x1FF", 4, ""},
           {"overstated count", std::string("\x00\x10\x00\xFF", 4), true, 100, true, 16, "0xFF",
            4, ""},
           {"largest", max, true, 5000, true, 16384, nullptr, 2050, ""},
           {"no budget", std::string("\x00\x01\x01", 3), true, 0, false, 0, nullptr, 0,
            "ovk: mpi larger than indicated length (0 bytes)\n"},
           {"budget of one", std::string("\x00\x01\x01", 3), true, 1, false, 0, nullptr, 1,
            "ovk: mpi larger than indicated length (1 bytes)\n"},
           {"no input", "", false, 10, false, 0, nullptr, 0, ""},
           {"one header byte", std::string("\x00", 1), false, 10, false, 0, nullptr, 1, ""},
           {"too large", std::string("\x40\x01\x01", 3), true, 10, false, 0, nullptr, 2,
            "ovk: mpi too large for this implementation (16385 bits)\n"},
           {"budget ends inside", std::string("\x00\x20\x01\x02\x03\x04", 6), true, 4, false, 0,
            nullptr, 4, "ovk: mpi larger than indicated length (4 bytes)\n"},
           {"input ends inside", std::string("\x00\x20\x01\x02", 4), false, 10, false, 0, nullptr,
            4, "ovk: mpi truncated (2 of 4 bytes)\n"}}) {
    SCOPED_TRACE(c.what);
    iobuf_ptr in(test::memory_input(c.tail ? c.in + "\x77" : c.in));
    unsigned nread = c.budget;
    // Clears the count left by the case before, since a failing case with a log line expects
    // exactly one.
    log_get_error_count(1);
    test::fd_capture err(2);
    mpi_ptr a(mpi_decode(in.get(), &nread, 0));
    EXPECT_EQ(err.release(), c.log);
    EXPECT_EQ(nread, c.nread);
    EXPECT_EQ(log_get_error_count(0), *c.log ? 1 : 0) << "failures are counted errors";
    ASSERT_EQ(a != nullptr, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a->nbits, c.nbits);
    if (c.value) {
      EXPECT_EQ(txt(a.get()), c.value);
    }
    // Reading past the number would swallow the 0x77 put after it and break whatever is parsed
    // next.
    EXPECT_EQ(iobuf_get(in.get()), 0x77) << "the next byte is left in the stream";
  }

  // Two integers in a row, the second one secret.
  iobuf_ptr in(test::memory_input(std::string("\x00\x03\x05\x00\x11\x01\x02\x03", 8)));
  unsigned nread = 8;
  mpi_ptr a(mpi_decode(in.get(), &nread, 0));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(nread, 3u);
  // The first call replaced the budget with the three bytes it read, so it must be set again: 8 -
  // 3 = 5 are left for the second number.
  nread = 5;
  mpi_ptr b(mpi_decode(in.get(), &nread, 1));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(txt(a.get()), "0x5");
  EXPECT_EQ(txt(b.get()), "0x10203");
  EXPECT_TRUE(secmem_contains(b->d));
}

// Writing states the real bit length, with no leading zero bytes, and
// reports a failed write of any of its parts.
TEST_F(MpiCoderTest, WireFormWritten) {
  // The input is decoded and written again. Decoding keeps leading zeros and the stated count, so
  // it is the writer that must work out the real length: 00 28 states 40 bits, but the value 0x80
  // goes out as 00 08 80. That case also has a top limb of zero.
  struct encode_case {
    std::string wire_in;
    std::string wire_out;
  };
  for (const encode_case& c : std::vector<encode_case>{
           {std::string("\0\0", 2), std::string("\0\0", 2)},
           {std::string("\x00\x09\x01\xFF", 4), std::string("\x00\x09\x01\xFF", 4)},
           {std::string("\x00\x10\x00\xFF", 4), std::string("\x00\x08\xFF", 3)},
           {std::string("\x00\x28\x00\x00\x00\x00\x80", 7), std::string("\x00\x08\x80", 3)},
           {std::string("\x00\x40", 2) + std::string(8, '\xEE'),
            std::string("\x00\x40", 2) + std::string(8, '\xEE')}}) {
    for (int secure = 0; secure < 2; secure++) {
      unsigned length = static_cast<unsigned>(c.wire_in.size());
      mpi_ptr a(mpi_decode_buffer(reinterpret_cast<const unsigned char*>(c.wire_in.data()),
                                  &length, secure));
      ASSERT_NE(a, nullptr);
      a->sign = 1;  // never written
      iobuf* out = iobuf_temp();
      EXPECT_EQ(mpi_encode(out, a.get()), 0);
      // The bytes are taken out before the stream is closed, as the close ends the use of its
      // buffer.
      std::string got(reinterpret_cast<char*>(out->d.data), out->d.len);
      EXPECT_EQ(iobuf_close(out), 0);
      EXPECT_EQ(got, c.wire_out);
    }
  }

  // A write that fails while flushing, at the first header byte, at the
  // second and at the magnitude.
  mpi_ptr v = mpi_from_text("0x123456");
  // The prefills leave 0, 1 and 2 free bytes in a buffer of 8192, so the flush comes due at the
  // first header byte, the second, or the first byte of the magnitude.
  for (unsigned prefill : {8192u, 8191u, 8190u}) {
    SCOPED_TRACE(prefill);
    // The stream's filter points to this local, so the stream has to be cancelled before the round
    // ends.
    test::script_filter f;
    f.fail_flush_at = 1;
    iobuf* out = iobuf_temp();
    ASSERT_EQ(iobuf_push_filter(out, test::script_filter_fn, &f), 0);
    ASSERT_EQ(iobuf_write(out, std::string(prefill, 'x').data(), prefill), 0);
    EXPECT_EQ(mpi_encode(out, v.get()), -1);
    (void)iobuf_cancel(out);  // abandoned; only the encoding's result counts
  }
}

TEST(MpiCoderDeathTest, EncodingMoreThanTheLimit) {
  mpi_ptr a(mpi_alloc(0));
  // Bits are numbered from 0, so setting bit 16384 makes a number of 16385 bits, one more than the
  // limit.
  mpi_set_bit(a.get(), MPI_MAX_WIRE_BITS);
  iobuf* out = iobuf_temp();
  EXPECT_DEATH((void)mpi_encode(out, a.get()), "mpi_encode: mpi too large \\(16385 bits\\)");
  // The abort happened in the child process, so the stream is still open here and has to be given
  // up.
  EXPECT_EQ(iobuf_cancel(out), 0);
}

TEST_F(MpiCoderTest, HexText) {
  // There are two kinds of failure. Text without a lower-case 0x, after an optional minus, is
  // refused before the record is touched, so it keeps 0x77; a bad digit after the prefix leaves
  // the record at zero, with no part of the number kept.
  struct parse_case {
    const char* text;
    int rc;
    const char* value;  // NULL: unchanged
  };
  for (const parse_case& c :
       {parse_case{"0x1", 0, "0x1"}, parse_case{"-0xABC", 0, "-0xABC"}, parse_case{"0x", 0, "0x0"},
        parse_case{"0x0123456789abcdefABCDEF", 0, "0x123456789ABCDEFABCDEF"},
        parse_case{"0x000000000001", 0, "0x1"}, parse_case{"12", 1, nullptr},
        parse_case{"0X1", 1, nullptr}, parse_case{"-12", 1, nullptr}, parse_case{"", 1, nullptr},
        parse_case{"0xZZ", 1, "0x0"}, parse_case{"0x12345g", 1, "0x0"}}) {
    SCOPED_TRACE(c.text);
    mpi_ptr a = mpi_from_text("0x77");
    EXPECT_EQ(mpi_parse_hex(a.get(), c.text), c.rc);
    EXPECT_EQ(txt(a.get()), c.value ? c.value : "0x77");
  }
  mpi_ptr odd(mpi_alloc(0));
  // Nine digits fill four and a half bytes; the odd leading digit needs a second limb.
  ASSERT_EQ(mpi_parse_hex(odd.get(), "0x123456789"), 0);
  EXPECT_EQ(odd->nlimbs, 2);

  // In mode 1 the count covers digits but neither the minus nor the lone 0 printed for zero: -A
  // counts 1 and 0 counts 0. In mode 0 it is the length of the whole bracketed text. Lower limbs
  // keep their leading zeros, as in 1 followed by 00000002.
  struct print_case {
    const char* value;
    int mode;
    const char* text;
    int count;
  };
  for (const print_case& c : {print_case{"0x100000002", 1, "100000002", 9},
                              print_case{"-0xA", 1, "-A", 1}, print_case{"0", 1, "0", 0},
                              print_case{"0xFFFFFFFF00000000", 1, "FFFFFFFF00000000", 16},
                              print_case{"0x100000002", 0, "[33 bits]", 9},
                              print_case{"0", 0, "[0 bits]", 8}}) {
    SCOPED_TRACE(c.value);
    mpi_ptr a = mpi_from_text(c.value);
    auto [text, count] = printed(a.get(), c.mode);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(count, c.count);
  }
  EXPECT_EQ(printed(nullptr, 1), (std::pair<std::string, int>{"[MPI_NULL]", 10}));

  test::fd_capture err(2);
  mpi_ptr v = mpi_from_text("-0x1234567890");
  // The dump has no 0x prefix and ends the line itself; a null value is printed as a marker.
  mpi_log_dump("rsa n: ", v.get());
  mpi_log_dump("none: ", nullptr);
  EXPECT_EQ(err.release(), "ovk: rsa n: -1234567890\novk: none: [MPI_NULL]\n");
}

TEST_F(MpiCoderTest, DebugLines) {
  mpi_debug_flag = 1;
  test::fd_capture err(2);
  // Plain pointers, because both releases have to happen while the flag is set and stderr is
  // captured.
  mpi* a = mpi_alloc(2);
  mpi* s = mpi_alloc_secure(1);
  mpi_free(a);
  mpi_free(s);
  mpi_debug_flag = 0;
  // Sizes are in bits, 32 to a limb, so two limbs show as 64. An allocation logs the record first
  // and then its limb space.
  EXPECT_EQ(err.release(),
            "ovk: DBG: mpi_alloc(64)\n"
            "ovk: DBG: mpi_alloc_limb_space(64)\n"
            "ovk: DBG: mpi_alloc_secure(32)\n"
            "ovk: DBG: mpi_alloc_limb_space(32)\n"
            "ovk: DBG: mpi_free\n"
            "ovk: DBG: dummy m_size called\n"
            "ovk: DBG: mpi_free_limb_space of size 0\n"
            "ovk: DBG: mpi_free\n"
            "ovk: DBG: dummy m_size called\n"
            "ovk: DBG: mpi_free_limb_space of size 0\n");
}

}  // namespace
}  // namespace ovk
