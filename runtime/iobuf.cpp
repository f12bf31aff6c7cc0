// The buffer machinery: memory records, push and pop, refills, reading,
// writing, flushing and closing. The bottom filters that reach the
// operating system live in iobuf-file.cpp, the partial-length filter in
// iobuf-block.cpp.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/iobuf-private.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

int iobuf_debug_mode = 0;

namespace {

// Numbers chains, not records: iobuf_alloc takes the next value for a bottom record, and a push
// copies it upward with the rest of the record.
int chain_counter = 0;

unsigned char* new_buffer(unsigned size) {
  // A size of 0 still gets one byte, so an empty memory record has a real buffer behind it while
  // its d.size stays 0.
  return static_cast<unsigned char*>(xmalloc(size ? size : 1));
}

void (*freed_watcher)(const unsigned char*, unsigned) = nullptr;

// Replaces the head by the record below it (the end of a pop).
void pull_up_lower(iobuf* a) {
  // Only the shell of b is freed at the end: its buffer, name, filter and context have moved into
  // a with the struct copy. The head's own buffer and name must go first, since the copy
  // overwrites the only pointers to them. Bytes still unread in the head are lost.
  iobuf* b = a->chain;
  iobuf_free_buffer(a->d.data, a->d.size);
  xfree(a->real_name);
  *a = *b;
  xfree(b);
}

int call_filter(iobuf* a, int control) {
  size_t dummy = 0;
  return a->filter(a->filter_ctx, control, a->chain, nullptr, &dummy);
}

void describe(iobuf* a) {
  // Cleared first, so a filter that answers 0 without storing a name leaves NULL, which iobuf_desc
  // shows as "?".
  a->description = nullptr;
  size_t dummy = 0;
  a->filter(a->filter_ctx, IOBUFCTRL_DESCRIBE, nullptr,
            reinterpret_cast<unsigned char*>(&a->description), &dummy);
}

// Releases a's filter after its IOBUFCTRL_FREE.
void drop_filter(iobuf* a) {
  if (a->ctx_owned) xfree(a->filter_ctx);
  a->filter = nullptr;
  a->filter_ctx = nullptr;
  a->ctx_owned = 0;
  a->description = nullptr;
}

bool limited(const iobuf* a) { return a->slow_path & 1; }

uint32_t limit_left(const iobuf* a) {
  // iobuf_set_limit restarts read_count at 0, so the difference is what remains: limit 10 with 4
  // bytes read leaves 6.
  uint32_t limit = static_cast<uint32_t>(a->limit);
  return a->read_count < limit ? limit - a->read_count : 0;
}

size_t refill(iobuf* a, unsigned char* target);

// Hands up to n bytes to `out` (NULL drops them), in whole stretches of the
// buffer; returns their count. Counts every byte in read_count before a
// refill can pop the record away.
uint64_t read_into(iobuf* a, unsigned char* out, uint64_t n) {
  if (limited(a)) n = std::min<uint64_t>(n, limit_left(a));
  uint64_t got = 0;
  while (got < n) {
    unsigned avail = a->d.len - a->d.start;
    if (avail) {
      unsigned k = static_cast<unsigned>(std::min<uint64_t>(avail, n - got));
      if (out) std::memcpy(out + got, a->d.data + a->d.start, k);
      a->d.start += k;
      a->read_count += k;
      got += k;
      continue;
    }
    // A refill may write up to d.size bytes, so the reader's own buffer is used only when at least
    // that much room is left. With a buffer size of 8192, an empty buffer and n = 20000, two full
    // refills go straight to `out` and the last 3616 bytes pass through the record's buffer.
    if (out && n - got >= a->d.size && a->d.size) {
      size_t k = refill(a, out + got);
      if (!k) break;
      // A refill that delivers bytes never pops the record, so this count lands on the record that
      // supplied them.
      a->read_count += static_cast<uint32_t>(k);
      got += k;
      continue;
    }
    // underflow already consumes the first new byte, so it is stored and counted here; the next
    // turn of the loop copies the rest of the buffer.
    int c = underflow(a);
    if (c == -1) break;
    if (out) out[got] = static_cast<unsigned char>(c);
    a->read_count++;
    got++;
  }
  return got;
}

}  // namespace

// ---- shared with the file layer ----

void iobuf_free_buffer(unsigned char* data, unsigned size) {
  if (!data) return;
  // `size` must be the capacity, not the bytes held, because older data may remain beyond d.len.
  wipememory(data, size);
  if (freed_watcher) freed_watcher(data, size);
  xfree(data);
}

iobuf* iobuf_alloc(int use, unsigned size) {
  iobuf* a = xcalloc_array<iobuf>(1);
  a->use = use;
  a->d.size = size;
  a->d.data = new_buffer(size);
  a->serial = ++chain_counter;
  return a;
}

void iobuf_attach_bottom(iobuf* a, iobuf_filter_fn filter, void* ctx) {
  a->filter = filter;
  a->filter_ctx = ctx;
  describe(a);
  call_filter(a, IOBUFCTRL_INIT);
}

iobuf* iobuf_bottom(iobuf* a) {
  while (a->chain) a = a->chain;
  return a;
}

const char* iobuf_desc(const iobuf* a) {
  return a->description ? a->description : "?";
}

void iobuf_chain_test_reset() {
  chain_counter = 0;
  freed_watcher = nullptr;
}

void iobuf_test_watch_freed(void (*fn)(const unsigned char*, unsigned)) { freed_watcher = fn; }

// ---- memory records ----

iobuf* iobuf_temp() { return iobuf_alloc(IOBUF_USE_TEMP, IOBUF_BUFFER_SIZE); }

iobuf* iobuf_temp_with_content(const void* bytes, size_t n) {
  // The buffer is exactly as large as the content, so the first write to such a record makes
  // iobuf_flush grow it.
  iobuf* a = iobuf_alloc(IOBUF_USE_TEMP, static_cast<unsigned>(n));
  if (n) std::memcpy(a->d.data, bytes, n);
  a->d.len = static_cast<unsigned>(n);
  return a;
}

// ---- chain operations ----

int iobuf_push_filter(iobuf* a, iobuf_filter_fn filter, void* context) {
  return iobuf_push_filter2(a, filter, context, 0);
}

int iobuf_push_filter2(iobuf* a, iobuf_filter_fn filter, void* context, int owned) {
  if (a->use == IOBUF_USE_OUTPUT) {
    // Bytes written before the push must bypass the new filter, so they go down through the old
    // one while it is still at the head.
    int rc = iobuf_flush(a);
    if (rc) return rc;
  }
  iobuf* b = static_cast<iobuf*>(xmalloc(sizeof *b));
  *b = *a;
  // Both records free their own real_name later, so the struct copy must not leave them sharing
  // one string.
  b->real_name = a->real_name ? xstrdup(a->real_name) : nullptr;

  a->filter = nullptr;
  a->filter_ctx = nullptr;
  a->ctx_owned = 0;
  a->filter_eof = 0;
  if (a->use == IOBUF_USE_INPUT) {
    // The lower record keeps the unread bytes.
    a->d.data = new_buffer(a->d.size);
    a->d.len = a->d.start = 0;
  } else {
    // Output keeps its buffer in the head, so that bytes not yet flushed
    // (a temp record's content) pass through the new filter.
    if (a->use == IOBUF_USE_TEMP) a->use = IOBUF_USE_OUTPUT;
    // The lower record was copied before `use` changed, so under a temp record it is still
    // IOBUF_USE_TEMP. It collects the filtered bytes in this fresh buffer, and the pop brings it
    // back as the head.
    b->d.data = new_buffer(b->d.size);
    b->d.len = b->d.start = 0;
  }
  a->chain = b;
  // A read limit stays with the lower record and still bounds what the new filter can pull from
  // it; the head starts without one.
  a->slow_path &= ~1;
  a->read_count = 0;
  a->limit = 0;
  // Keeps iobuf_tell steady across the push: a lower record with read_total 100 and read_count 20
  // gives a head with 120 and 0.
  a->read_total = b->read_count + b->read_total;
  a->depth = b->depth + 1;
  a->filter = filter;
  a->filter_ctx = context;
  a->ctx_owned = owned;
  describe(a);
  if (iobuf_debug_mode) {
    log_debug("iobuf-%d.%d: push `%s'\n", a->serial, a->depth, iobuf_desc(a));
    iobuf_print_chain(a);
  }
  // INIT comes last, when the chain link and context are in place.
  int rc = call_filter(a, IOBUFCTRL_INIT);
  if (rc) log_error(_("IOBUFCTRL_INIT failed: %s\n"), error_code_text(rc));
  return rc;
}

int pop_filter(iobuf* a, iobuf_filter_fn filter) {
  if (iobuf_debug_mode)
    log_debug("iobuf-%d.%d: pop `%s'\n", a->serial, a->depth, iobuf_desc(a));
  if (!a->filter) {
    // The head filter already ended on input.
    if (!a->chain) log_bug_here();
    // refill released the filter when it reported its end, so only the record remains to be
    // removed; the `filter` argument is not checked on this path.
    pull_up_lower(a);
    return 0;
  }
  iobuf* b = a;
  while (b && b->filter != filter) b = b->chain;
  if (!b) log_bug("pop_filter(): filter function not found\n");
  if (b != a) {
    if (b->chain) log_bug("Ohh jeee, trying to remove an intermediate filter\n");
    log_bug("Ohh jeee, trying to remove a head filter\n");
  }
  if (!a->chain) log_bug("can't remove the last filter from the chain\n");

  if (a->use == IOBUF_USE_OUTPUT) {
    // Buffered bytes must pass through the filter before it is released. On failure the filter
    // stays at the head, still owning its context.
    int rc = iobuf_flush(a);
    if (rc) {
      log_error(_("iobuf_flush failed in pop_filter: %s\n"), error_code_text(rc));
      return rc;
    }
  }
  // A filter told to free itself is gone whatever it answers: keeping it
  // would hand its released context to a second IOBUFCTRL_FREE at close.
  int rc = call_filter(a, IOBUFCTRL_FREE);
  if (rc) log_error(_("IOBUFCTRL_FREE failed: %s\n"), error_code_text(rc));
  drop_filter(a);
  pull_up_lower(a);
  if (iobuf_debug_mode) log_debug("iobuf-%d.%d: popped filter\n", a->serial, a->depth);
  return rc;
}

int iobuf_pop_all_filters(iobuf* a) {
  while (a->chain) {
    // Passing the head's own filter satisfies pop_filter's head check; it is NULL when an input
    // filter has already ended, which takes the short path there.
    int rc = pop_filter(a, a->filter);
    if (rc) return rc;
  }
  return 0;
}

int iobuf_close(iobuf* a) {
  int result = 0;
  // Runs from head to bottom, because flushing or releasing one record may put bytes into the
  // record below, which is flushed in its own turn.
  while (a) {
    int flush_rc = 0;
    if (a->use == IOBUF_USE_OUTPUT) {
      flush_rc = iobuf_flush(a);
      if (flush_rc) log_error(_("iobuf_flush failed on close: %s\n"), error_code_text(flush_rc));
    }
    if (iobuf_debug_mode)
      log_debug("iobuf-%d.%d: close `%s'\n", a->serial, a->depth, iobuf_desc(a));
    int rc = flush_rc;
    if (a->filter) {
      rc = call_filter(a, IOBUFCTRL_FREE);
      if (rc) log_error(_("IOBUFCTRL_FREE failed on close: %s\n"), error_code_text(rc));
      drop_filter(a);
    }
    // Within a record a flush failure outranks a release failure, and the first failing record
    // outranks later ones. A flush failure alone does not stop the loop, since `rc` then holds the
    // answer to FREE.
    if (!result) result = flush_rc ? flush_rc : rc;
    iobuf* next = a->chain;
    xfree(a->real_name);
    iobuf_free_buffer(a->d.data, a->d.size);
    xfree(a);
    if (rc) break;
    a = next;
  }
  return result;
}

int iobuf_cancel(iobuf* a) {
  if (!a) return iobuf_close(nullptr);
  char* remove_name = nullptr;
  struct stat st;
  bool have_file = false;
  if (a->use == IOBUF_USE_OUTPUT) {
    iobuf* bottom = iobuf_bottom(a);
    file_filter_ctx* fc =
        bottom->filter == file_filter ? static_cast<file_filter_ctx*>(bottom->filter_ctx) : nullptr;
    // The name is copied because iobuf_close frees both the records and the filter context it
    // comes from.
    if (a->real_name && *a->real_name)
      remove_name = xstrdup(a->real_name);
    else if (fc && !fc->print_only_name && *fc->name)
      remove_name = xstrdup(fc->name);
    // Only a regular file that this chain created is removed; a device, a
    // FIFO, a file that existed before or one that has replaced it under
    // the same name stays.
    have_file = fc && fc->created && fstat(fc->handle, &st) == 0 && S_ISREG(st.st_mode);
  }
  // All filters hear of the cancellation before iobuf_close starts to flush and free them.
  for (iobuf* b = a; b; b = b->chain)
    if (b->filter) call_filter(b, IOBUFCTRL_CANCEL);
  int rc = iobuf_close(a);
  if (remove_name) {
    struct stat now;
    if (have_file && stat(remove_name, &now) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
      std::remove(remove_name);
    xfree(remove_name);
  }
  return rc;
}

// ---- reading ----

namespace {

// The refill of an empty buffer: asks a's filter for up to d.size bytes
// at `target` (the record's buffer, or a reader's own when it wants at
// least that much, which saves a copy per layer). Returns the bytes
// delivered; 0 is the end of data, after which a pushed filter that ended
// has been popped.
size_t refill(iobuf* a, unsigned char* target) {
  if (a->d.start < a->d.len) log_bug_here();
  if (a->use == IOBUF_USE_TEMP) return 0;
  if (iobuf_debug_mode) iobuf_print_chain(a);

  // The filter ended earlier while still delivering bytes, and those are now used up. This call
  // reports the end once and uncovers the record below, so the next read goes on there. At the
  // bottom, the missing filter makes later calls return 0.
  if (a->filter_eof) {
    if (a->chain) {
      if (iobuf_debug_mode)
        log_debug("iobuf-%d.%d: pop `%s' in underflow\n", a->serial, a->depth, iobuf_desc(a));
      pull_up_lower(a);
    } else {
      a->filter_eof = 0;
    }
    if (iobuf_debug_mode)
      log_debug("iobuf-%d.%d: underflow: eof (due to filter eof)\n", a->serial, a->depth);
    return 0;
  }
  if (a->error) {
    if (iobuf_debug_mode) log_debug("iobuf-%d.%d: error\n", a->serial, a->depth);
    return 0;
  }
  if (!a->filter) {
    if (iobuf_debug_mode)
      log_debug("iobuf-%d.%d: underflow: eof (no filter)\n", a->serial, a->depth);
    return 0;
  }

  size_t len = a->d.size;
  if (iobuf_debug_mode)
    log_debug("iobuf-%d.%d: underflow: req=%lu\n", a->serial, a->depth,
              static_cast<unsigned long>(len));
  int rc = a->filter(a->filter_ctx, IOBUFCTRL_UNDERFLOW, a->chain, target, &len);
  if (iobuf_debug_mode)
    log_debug("iobuf-%d.%d: underflow: got=%lu rc=%d\n", a->serial, a->depth,
              static_cast<unsigned long>(len), rc);
  // A larger count would mean the filter wrote past the space it was given.
  if (len > a->d.size) log_bug_here();

  // Leaves the record empty, which is right when the bytes went to a reader's own buffer;
  // underflow sets the range itself when they went into d.data.
  a->d.start = a->d.len = 0;
  // The filter is released at once, but the record stays while its last bytes are unread. If -1
  // comes with 10 bytes, those are returned and the next refill pops the record and gives 0; if it
  // comes with none, the pop happens now and this call gives the 0.
  if (rc == -1 && a->use == IOBUF_USE_INPUT) {
    int frc = call_filter(a, IOBUFCTRL_FREE);
    if (frc) log_error(_("IOBUFCTRL_FREE failed: %s\n"), error_code_text(frc));
    drop_filter(a);
    a->filter_eof = 1;
    if (!len && a->chain) {
      if (iobuf_debug_mode)
        log_debug("iobuf-%d.%d: pop in underflow (!len)\n", a->serial, a->depth);
      pull_up_lower(a);
    }
  } else if (rc) {
    // Bytes delivered together with an error are still returned; the flag stops the next refill.
    a->error = 1;
  }
  if (!len && iobuf_debug_mode) log_debug("iobuf-%d.%d: underflow: eof\n", a->serial, a->depth);
  return len;
}

}  // namespace

int underflow(iobuf* a) {
  size_t len = refill(a, a->d.data);
  if (!len) return -1;
  a->d.len = static_cast<unsigned>(len);
  // The first byte counts as consumed, but read_count is left to the caller.
  a->d.start = 1;
  return a->d.data[0];
}

int iobuf_readbyte(iobuf* a) {
  if (limited(a) && !limit_left(a)) return -1;
  int c;
  if (a->d.start < a->d.len) {
    c = a->d.data[a->d.start++];
  } else {
    c = underflow(a);
    if (c == -1) return -1;
  }
  a->read_count++;
  return c;
}

int iobuf_read(iobuf* a, void* buffer, unsigned n) {
  if (!n) return 0;
  uint64_t got = read_into(a, static_cast<unsigned char*>(buffer), n);
  // read_into gives 0 when nothing was left, which must differ from the 0 returned for n = 0.
  return got ? static_cast<int>(got) : -1;
}

int iobuf_peek(iobuf* a, unsigned char* buffer, unsigned n) {
  if (a->filter_eof) return -1;
  // The refill does not touch read_count, so after the byte is put back iobuf_tell is unchanged by
  // a peek.
  if (a->d.start == a->d.len) {
    if (underflow(a) == -1) return -1;
    if (a->d.start != 1) log_bug_here();
    a->d.start = 0;  // put the refill's first byte back
  }
  unsigned k = std::min(n, a->d.len - a->d.start);
  std::memcpy(buffer, a->d.data + a->d.start, k);
  return static_cast<int>(k);
}

void iobuf_skip(iobuf* a, unsigned n, int to_end) {
  // With `to_end` the count is out of reach, so the skip ends at the first end of data, which may
  // be that of a pushed filter, or at the read limit.
  read_into(a, nullptr, to_end ? UINT64_MAX : n);
}

namespace {

// Drops the rest of a line up to and including its newline.
void drop_rest_of_line(iobuf* a) {
  for (;;) {
    // Under a read limit the scan goes byte by byte, because only iobuf_readbyte checks the limit.
    if (!a->slow_path && a->d.start < a->d.len) {
      unsigned char* p = a->d.data + a->d.start;
      unsigned avail = a->d.len - a->d.start;
      auto* nl = static_cast<unsigned char*>(std::memchr(p, '\n', avail));
      unsigned k = nl ? static_cast<unsigned>(nl - p) + 1 : avail;
      a->d.start += k;
      a->read_count += k;
      if (nl) return;
      continue;
    }
    int c = iobuf_readbyte(a);
    if (c == -1 || c == '\n') return;
  }
}

}  // namespace

unsigned iobuf_read_line(iobuf* a, unsigned char** line, unsigned* line_size,
                         unsigned* max_length) {
  if (!*line) {
    *line = static_cast<unsigned char*>(xmalloc(256));
    *line_size = 256;
  }
  unsigned char* buf = *line;
  // The reserve leaves space for the newline of a cut line and the closing NUL: 256 bytes give
  // room for 253. A buffer passed in by the caller must have at least 3 bytes, or this wraps
  // around.
  unsigned room = *line_size - 3;
  unsigned n = 0;
  for (;;) {
    if (n < room && !a->slow_path && a->d.start < a->d.len) {
      // Whole stretches of the buffer, up to the newline or the room.
      unsigned char* p = a->d.data + a->d.start;
      unsigned k = std::min(a->d.len - a->d.start, room - n);
      auto* nl = static_cast<unsigned char*>(std::memchr(p, '\n', k));
      if (nl) k = static_cast<unsigned>(nl - p) + 1;
      std::memcpy(buf + n, p, k);
      n += k;
      a->d.start += k;
      a->read_count += k;
      if (nl) break;
      continue;
    }
    // Reached when the buffer is empty, a limit is active or the line buffer is full; in the last
    // case `c` is held until there is space for it.
    int c = iobuf_readbyte(a);
    if (c == -1) break;
    if (n == room) {
      // The length is tested only when the buffer is full. With *max_length 200 a 256-byte buffer
      // is cut at 253 bytes; with 300 it first grows to 512 and is cut at 509.
      if (n > *max_length) {
        if (c != '\n') drop_rest_of_line(a);
        buf[n++] = '\n';
        *max_length = 0;
        break;
      }
      unsigned size = n + 3;
      // n + 3 is the old size here, so the steps run 256, 512, 768, 1024, 2048.
      size += size < 1024 ? 256 : 1024;
      buf = static_cast<unsigned char*>(xrealloc(buf, size));
      *line = buf;
      *line_size = size;
      room = size - 3;
    }
    buf[n++] = static_cast<unsigned char>(c);
    if (c == '\n') break;
  }
  buf[n] = 0;
  return n;
}

void iobuf_set_limit(iobuf* a, int n) {
  if (n)
    a->slow_path |= 1;
  else
    a->slow_path &= ~1;
  a->limit = n;
  // Folding the count into the total before clearing it keeps iobuf_tell unchanged and lets the
  // limit count from zero.
  a->read_total += a->read_count;
  a->read_count = 0;
}

// ---- writing ----

int iobuf_flush(iobuf* a) {
  if (a->use == IOBUF_USE_TEMP) {
    // Doubling keeps filling a temp record linear in its final size.
    if (a->d.size == UINT_MAX) {
      log_error(_("temp iobuf of %lu bytes can't grow\n"), static_cast<unsigned long>(a->d.size));
      return ERR_FILE_WRITE;
    }
    // 8192 becomes 16384, while a small 100-byte record becomes 8292. Above half of UINT_MAX,
    // doubling would overflow, so the size goes to the maximum.
    unsigned size = a->d.size > UINT_MAX / 2 ? UINT_MAX
                    : std::max(a->d.size * 2, a->d.size + IOBUF_BUFFER_SIZE);
    if (iobuf_debug_mode)
      log_debug("increasing temp iobuf from %lu to %lu\n", static_cast<unsigned long>(a->d.size),
                static_cast<unsigned long>(size));
    unsigned char* data = new_buffer(size);
    std::memcpy(data, a->d.data, a->d.len);
    iobuf_free_buffer(a->d.data, a->d.size);
    a->d.data = data;
    a->d.size = size;
    return 0;
  }
  if (a->use != IOBUF_USE_OUTPUT) log_bug("flush on non-output iobuf\n");
  if (!a->filter) log_bug("iobuf_flush: no filter\n");
  size_t len = a->d.len;
  int rc = a->filter(a->filter_ctx, IOBUFCTRL_FLUSH, a->chain, a->d.data, &len);
  if (rc) {
    a->error = 1;
  } else if (len < a->d.len) {
    log_info(_("iobuf_flush did not write all!\n"));
    rc = ERR_FILE_WRITE;
  }
  // Emptied even after a failure, so a later flush, such as the one in iobuf_close, does not offer
  // the same bytes to the filter again.
  a->d.len = 0;
  return rc;
}

int iobuf_write(iobuf* a, const void* bytes, unsigned n) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  while (n) {
    unsigned k = std::min(n, a->d.size - a->d.len);
    if (k) {
      std::memcpy(a->d.data + a->d.len, p, k);
      a->d.len += k;
      p += k;
      n -= k;
    }
    // Flushes only while bytes remain, so an exactly full buffer waits for the next write. With
    // 8000 of 8192 bytes held, writing 500 copies 192, flushes, then copies 308.
    if (n && iobuf_flush(a)) return ERR_FILE_WRITE;
  }
  return 0;
}

int iobuf_writebyte(iobuf* a, unsigned c) {
  if (a->d.len == a->d.size && iobuf_flush(a)) return ERR_FILE_WRITE;
  // d.data must be read after the flush, which replaces the buffer of a temp record.
  a->d.data[a->d.len++] = static_cast<unsigned char>(c);
  return 0;
}

int iobuf_writestr(iobuf* a, const char* s) {
  return iobuf_write(a, s, static_cast<unsigned>(std::strlen(s)));
}

int iobuf_write_temp(iobuf* dest, iobuf* temp) {
  // The pops push buffered output through each filter, so the bottom record holds the finished
  // content before it is copied.
  if (iobuf_pop_all_filters(temp)) return ERR_FILE_WRITE;
  return iobuf_write(dest, temp->d.data, temp->d.len);
}

size_t iobuf_temp_to_buffer(iobuf* temp, void* buffer, size_t n) {
  size_t k = std::min<size_t>(n, temp->d.len);
  // Copies from the start of the buffer whatever the read position, and consumes nothing.
  std::memcpy(buffer, temp->d.data, k);
  return k;
}

// ---- queries ----

uint32_t iobuf_tell(iobuf* a) { return a->read_total + a->read_count; }

// A record whose filter has ended but whose last bytes are unread appears as "[none]" with
// filter_eof=1.
void iobuf_print_chain(iobuf* a) {
  if (!iobuf_debug_mode) return;
  for (; a; a = a->chain)
    log_debug("iobuf chain: %d.%d `%s' filter_eof=%d start=%d len=%d\n", a->serial, a->depth,
              a->filter ? iobuf_desc(a) : "[none]", a->filter_eof, static_cast<int>(a->d.start),
              static_cast<int>(a->d.len));
}

}  // namespace ovk
