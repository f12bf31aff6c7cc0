// Life cycle of the mpi record: allocation, release, resizing and setting.
#include "crypto/mpi/mpiutil.h"

#include <cstring>

#include "crypto/mpi/mpi-internal.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"

namespace ovk {

// The debug lines it turns on give sizes in bits and never show a value.
int mpi_debug_flag = 0;

void mpi_deleter::operator()(mpi* a) const { mpi_free(a); }

namespace {

// The empty state set here, no space and alloced 0, is one that both mpi_free and mpi_resize
// accept.
mpi* new_record(unsigned flags) {
  mpi* a = static_cast<mpi*>(xmalloc(sizeof(mpi)));
  a->alloced = 0;
  a->nlimbs = 0;
  a->nbits = 0;
  a->sign = 0;
  a->flags = flags;
  a->d = nullptr;
  return a;
}

mpi* new_mpi(unsigned nlimbs, bool secure) {
  if (mpi_debug_flag)
    log_debug(secure ? "mpi_alloc_secure(%u)\n" : "mpi_alloc(%u)\n", nlimbs * BITS_PER_LIMB);
  mpi* a = new_record(secure ? MPI_FLAG_SECURE : 0);
  // The limbs are not cleared, but nlimbs stays 0, so they are not part of the value until a
  // caller fills them and raises the count. A request for 0 limbs leaves d NULL.
  if (nlimbs) a->d = mpi_alloc_limb_space(nlimbs, secure);
  a->alloced = static_cast<int>(nlimbs);
  return a;
}

void* copy_bytes(const void* data, unsigned n, bool secure) {
  void* p = secure ? xmalloc_secure(n) : xmalloc(n);
  // Empty opaque data may have a NULL pointer, which memcpy must not be given even for a length of
  // 0.
  if (n) std::memcpy(p, data, n);
  return p;
}

// A copy of opaque data, in the secure pool when the source lies there.
mpi* copy_opaque(const mpi* a) {
  // The pool is chosen by where the data lies, not by the flag, because mpi_set_opaque leaves only
  // the opaque flag on the new record.
  void* p = copy_bytes(a->d, a->nbits, secmem_contains(a->d));
  return mpi_set_opaque(nullptr, p, a->nbits);
}

// Releases whatever `d` holds (opaque data or limb space).
void release_d(mpi* a) {
  // The flag decides how d is freed, so it must still describe the current contents when this
  // runs. nlimbs, nbits and the flags are left for the caller to set.
  if (a->flags & MPI_FLAG_OPAQUE)
    xfree(a->d);
  else
    mpi_free_limb_space(a->d);
  a->d = nullptr;
  a->alloced = 0;
}

// An opaque record about to hold limbs again gives up its data first, so
// that the data is never taken for limb space.
void drop_opaque(mpi* a) {
  if (!(a->flags & MPI_FLAG_OPAQUE)) return;
  // This leaves alloced at 0, so the next mpi_resize allocates fresh limbs. The flag may only be
  // cleared after the release that depends on it.
  release_d(a);
  a->flags &= ~MPI_FLAG_OPAQUE;
}

}  // namespace

mpi* mpi_alloc(unsigned nlimbs) { return new_mpi(nlimbs, false); }

mpi* mpi_alloc_secure(unsigned nlimbs) { return new_mpi(nlimbs, true); }

// One limb is allocated even for 0, since d[0] is written either way; nlimbs = 0 then keeps zero
// in its normal form.
mpi* mpi_alloc_set_ui(mpi_limb_t value) {
  mpi* a = mpi_alloc(1);
  a->d[0] = value;
  a->nlimbs = value ? 1 : 0;
  return a;
}

mpi* mpi_alloc_like(const mpi* a) {
  if (!a) return nullptr;
  if (a->flags & MPI_FLAG_OPAQUE) return copy_opaque(a);
  mpi* b = new_mpi(static_cast<unsigned>(a->nlimbs), mpi_is_secure(a));
  b->flags = a->flags;
  return b;
}

// The copy has room for exactly the limbs in use; spare space of the source is not carried over,
// so growing the copy needs mpi_resize first.
mpi* mpi_copy(const mpi* a) {
  if (!a) return nullptr;
  if (a->flags & MPI_FLAG_OPAQUE) return copy_opaque(a);
  mpi* b = new_mpi(static_cast<unsigned>(a->nlimbs), mpi_is_secure(a));
  mpi_copy_limbs(b->d, a->d, a->nlimbs);
  b->nlimbs = a->nlimbs;
  b->sign = a->sign;
  b->nbits = a->nbits;
  b->flags = a->flags;
  return b;
}

void mpi_free(mpi* a) {
  if (!a) return;
  if (mpi_debug_flag) log_debug("mpi_free\n");
  // Checked before the release, which relies on the flags. The defined bits add up to at most 1 +
  // 4 = 5.
  if (a->flags >= 8) log_bug("invalid flag value in mpi\n");
  release_d(a);
  xfree(a);
}

mpi_limb_t* mpi_alloc_limb_space(unsigned nlimbs, int secure) {
  if (mpi_debug_flag) log_debug("mpi_alloc_limb_space(%u)\n", nlimbs * BITS_PER_LIMB);
  size_t n = static_cast<size_t>(nlimbs) * BYTES_PER_LIMB;
  return static_cast<mpi_limb_t*>(secure ? xmalloc_secure(n) : xmalloc(n));
}

void mpi_free_limb_space(mpi_limb_t* limbs) {
  if (!limbs) return;
  if (mpi_debug_flag)
    log_debug("mpi_free_limb_space of size %lu\n", static_cast<unsigned long>(m_size(limbs) * 8));
  xfree(limbs);
}

// Takes ownership of limbs and frees the old space. nlimbs is untouched, so count must cover the
// limbs in use.
void mpi_assign_limb_space(mpi* a, mpi_limb_t* limbs, unsigned count) {
  mpi_free_limb_space(a->d);
  a->d = limbs;
  a->alloced = static_cast<int>(count);
}

// Only ever grows: with 4 limbs held, a request for 3 changes nothing. nlimbs is left to the
// caller, and a pointer saved from d may be stale after a call.
void mpi_resize(mpi* a, unsigned nlimbs) {
  if (static_cast<unsigned>(a->alloced) >= nlimbs) return;
  size_t n = static_cast<size_t>(nlimbs) * BYTES_PER_LIMB;
  if (a->d)
    a->d = static_cast<mpi_limb_t*>(xrealloc(a->d, n));
  else
    a->d = static_cast<mpi_limb_t*>(mpi_is_secure(a) ? xmalloc_secure_zeroed(n) : xmalloc_zeroed(n));
  a->alloced = static_cast<int>(nlimbs);
}

void mpi_move_to_secure(mpi* a) {
  if (mpi_is_secure(a)) return;
  a->flags |= MPI_FLAG_SECURE;
  if (a->flags & MPI_FLAG_OPAQUE) return;
  // Every limb the record holds moves, so that nothing of the value stays
  // in plain memory and later growth happens inside the pool.
  if (a->d) {
    // A record in use moves with just its used limbs: 3 used of 8 held gives 3. An empty one keeps
    // its full capacity, with at least one limb.
    unsigned n = static_cast<unsigned>(a->nlimbs > 0 ? a->nlimbs : a->alloced);
    if (n == 0) n = 1;
    mpi_limb_t* p = mpi_alloc_limb_space(n, 1);
    mpi_copy_limbs(p, a->d, a->nlimbs);
    // The wipe must come before mpi_assign_limb_space, which frees the old block. It covers all
    // limbs held, since unused ones may carry remains of earlier values.
    wipememory(a->d, static_cast<size_t>(a->alloced) * BYTES_PER_LIMB);
    mpi_assign_limb_space(a, p, n);
  }
}

mpi* mpi_temp(unsigned nlimbs, bool secure) { return new_mpi(nlimbs, secure); }

mpi* mpi_temp_copy(const mpi* a, bool secure) {
  int n = mpi_limb_size(a);
  // The extra limb leaves room for a carry or a shift without another allocation.
  mpi* t = mpi_temp(static_cast<unsigned>(n + 1), secure);
  mpi_copy_limbs(t->d, a->d, n);
  t->nlimbs = n;
  t->sign = a->sign;
  return t;
}

// Copies limbs, count and sign only. Unlike mpi_set it leaves the flags and nbits of w alone and
// moves nothing to the secure pool, so w must already be of the right kind.
void mpi_set_value(mpi* w, const mpi* u) {
  if (w == u) return;
  int n = u->nlimbs;
  mpi_resize(w, static_cast<unsigned>(n));
  mpi_copy_limbs(w->d, u->d, n);
  w->nlimbs = n;
  w->sign = u->sign;
}

void mpi_set(mpi* w, const mpi* u) {
  if (w == u) return;
  // Worked out before w changes, because either record being secret makes the result secret.
  bool secure = mpi_is_secure(w) || mpi_is_secure(u);
  if (u->flags & MPI_FLAG_OPAQUE) {
    void* p = copy_bytes(u->d, u->nbits, secure || secmem_contains(u->d));
    release_d(w);
    w->d = static_cast<mpi_limb_t*>(p);
    w->nlimbs = 0;
    w->nbits = u->nbits;
    w->sign = u->sign;
    w->flags = u->flags | (secure ? MPI_FLAG_SECURE : 0);
    return;
  }
  drop_opaque(w);
  // The move comes before the resize and the copy, so that secret limbs are never written to plain
  // memory.
  if (secure && !mpi_is_secure(w)) mpi_move_to_secure(w);
  mpi_resize(w, static_cast<unsigned>(u->nlimbs));
  mpi_copy_limbs(w->d, u->d, u->nlimbs);
  w->nlimbs = u->nlimbs;
  w->nbits = u->nbits;
  w->sign = u->sign;
  w->flags = u->flags | (secure ? MPI_FLAG_SECURE : 0);
}

void mpi_set_ui(mpi* w, mpi_limb_t value) {
  drop_opaque(w);
  mpi_resize(w, 1);
  w->d[0] = value;
  w->nlimbs = value ? 1 : 0;
  w->sign = 0;
  w->nbits = 0;
  // Only the secure bit survives, which keeps the flag in step with the pool the limbs are in.
  w->flags &= MPI_FLAG_SECURE;
}

// The limb space and alloced are kept for reuse, and so is the sign; zero is expressed by nlimbs
// alone.
void mpi_clear(mpi* a) {
  drop_opaque(a);
  a->nlimbs = 0;
  a->nbits = 0;
  a->flags &= MPI_FLAG_SECURE;
}

void mpi_swap(mpi* a, mpi* b) {
  // Whole records are exchanged, so no limb is copied and each flag travels with the space it
  // describes.
  mpi t = *a;
  *a = *b;
  *b = t;
}

// The data is taken over, not copied, and is later released with xfree, so it must come from the
// matching allocator. Earlier contents of a are freed first, and its other flags are dropped.
mpi* mpi_set_opaque(mpi* a, void* data, unsigned length) {
  if (!a) a = mpi_alloc(0);
  release_d(a);
  a->nlimbs = 0;
  a->d = static_cast<mpi_limb_t*>(data);
  a->nbits = length;
  a->flags = MPI_FLAG_OPAQUE;
  return a;
}

// The pointer still belongs to the record: the caller must not free it, and it is good only until
// the record is changed or freed.
void* mpi_get_opaque(const mpi* a, unsigned* length) {
  if (!(a->flags & MPI_FLAG_OPAQUE)) log_bug("mpi_get_opaque on normal mpi\n");
  if (length) *length = a->nbits;
  return a->d;
}

void mpi_check(const mpi* a) {
  m_check_block(a);
  if (a->d) m_check_block(a->d);
}

}  // namespace ovk
