// MPI decoding: wire-form integers read from a buffer and through an I/O
// buffer with a budget must agree, and a decoded value written back must
// decode to the same value; the hexadecimal parser takes the same bytes as
// text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/mpi/mpicoder.h"
#include "runtime/iobuf.h"
#include "runtime/memory.h"
#include "tests/fuzz/fuzz_input.h"

using namespace ovk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::secure_pool();
  fuzz::input in{data, size};
  int secure = in.byte() & 1;
  // The bytes left in the packet; 0 stands for all of the input.
  unsigned budget = in.u16();
  std::string wire = in.rest();
  if (!budget) budget = static_cast<unsigned>(wire.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(wire.data());

  iobuf_ptr src(iobuf_temp_with_content(wire.data(), wire.size()));
  size_t at = 0;
  while (at < wire.size()) {
    unsigned length = static_cast<unsigned>(wire.size() - at);
    mpi_ptr a(mpi_decode_buffer(bytes + at, &length, secure));
    unsigned nread = budget;
    mpi_ptr b(mpi_decode(src.get(), &nread, secure));
    if (!a) break;
    if (!b) {
      // Only the budget may stop the stream reader where the buffer one
      // succeeded.
      if (nread > budget || length <= budget) std::abort();
      break;
    }
    if (nread != length || mpi_cmp(a.get(), b.get()) != 0) std::abort();
    budget -= nread;

    iobuf_ptr out(iobuf_temp());
    if (mpi_encode(out.get(), a.get())) std::abort();
    // The written form is never longer than the one read.
    std::string back(length, '\0');
    back.resize(iobuf_temp_to_buffer(out.get(), back.data(), back.size()));
    unsigned blen = static_cast<unsigned>(back.size());
    mpi_ptr c(mpi_decode_buffer(reinterpret_cast<const unsigned char*>(back.data()), &blen, 0));
    if (!c || blen != back.size() || mpi_cmp(a.get(), c.get()) != 0) std::abort();

    unsigned n = 0;
    int sign = 0;
    xfree(mpi_get_bytes(a.get(), &n, &sign, 0));
    at += length;
  }

  fuzz::secure_pool_released();

  mpi_ptr h(mpi_alloc(1));
  (void)mpi_parse_hex(h.get(), wire.c_str());
  return 0;
}
